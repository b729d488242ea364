#pragma once
// Helpers for walker tests: building trees and collecting walk results.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.hpp"
#include "tovik/walker/native.hpp"
#include "tovik/walker/types.hpp"

namespace ravlin::tovik::walker::test {

// Creates files (a trailing "/" makes a directory) below the root.
void make_tree(const std::filesystem::path& root, const std::vector<std::string>& paths);

void symlink(const std::filesystem::path& target, const std::filesystem::path& link);

// "relative_path" for files, "relative_path/" for directories,
// "relative_path@" for links.
std::string describe(const CollectedEntry& e);
std::vector<std::string> describe(const std::vector<CollectedEntry>& entries);

// Collects a native walk and describes it; an error is returned as its text.
std::vector<std::string> walk(const std::filesystem::path& root, const WalkOptions& options);
std::string walk_error(const std::filesystem::path& root, const WalkOptions& options);

// A visitor recording what it saw, in order.
class RecordingVisitor final : public EntryVisitor {
 public:
  Result<WalkDecision> visit_pre_decided(const WalkEntry& entry) override;
  Result<WalkDecision> visit_directory_error(std::string_view path, const Error& error) override;

  std::vector<std::string> visited;  // relative paths
  std::vector<std::string> raw_paths;
  std::vector<std::string> names;
  std::vector<std::uint64_t> depths;
  std::vector<std::string> errors;  // "path: message"
};

// Options that list everything: hidden names, no skips, unbounded.
WalkOptions everything();

}  // namespace ravlin::tovik::walker::test
