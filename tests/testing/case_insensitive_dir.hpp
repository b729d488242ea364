#pragma once
// A folder whose file system finds a name under any letter case, as a Mac's
// does by default, where this machine can make one: an empty folder marked
// case-insensitive on an ext4 file system that has the feature, or, for root,
// a small ext4 (case folding on) or vfat image mounted through a loop device.
// Tests that need it skip when none can be made.

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "testing/temp_dir.hpp"

namespace ravlin::testing {

class CaseInsensitiveDir {
 public:
  // The folder, or why none could be made.
  static std::variant<std::unique_ptr<CaseInsensitiveDir>, std::string> make();

  ~CaseInsensitiveDir();
  CaseInsensitiveDir(const CaseInsensitiveDir&) = delete;
  CaseInsensitiveDir& operator=(const CaseInsensitiveDir&) = delete;

  // An empty folder on that file system.
  const std::filesystem::path& path() const { return path_; }

 private:
  CaseInsensitiveDir() = default;

  TempDir tmp_{"ravlin-nocase"};
  std::filesystem::path mount_;  // empty when nothing was mounted
  std::filesystem::path path_;
};

}  // namespace ravlin::testing
