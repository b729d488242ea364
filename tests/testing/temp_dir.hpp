#pragma once
// A temporary folder removed with everything in it when the object goes.

#include <filesystem>
#include <string>
#include <string_view>

namespace ravlin::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "ravlin-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes a file (creating parent folders) and returns its path.
  std::filesystem::path write(std::string_view rel, std::string_view contents, int mode = 0644) const;
  std::string read(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view contents, int mode = 0644);

// The permission bits of a file or folder (links followed), or -1 (and a
// test failure) when it cannot be examined.
int file_mode(const std::filesystem::path& p);

}  // namespace ravlin::testing
