#pragma once
// A local repository tracking "origin/main" of a bare repository, and a
// second clone of that origin that pushes new commits to it.

#include <filesystem>
#include <string>
#include <vector>

#include "git/fixture.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::git::testing {

// Runs git in `dir` with the fixture's environment; fails the test on a
// non-zero exit and returns standard output.
std::string git_in(const GitRepo& env_of, const std::filesystem::path& dir, const std::vector<std::string>& args);

class TrackedRepo {
 public:
  // `local` gets one commit ("a.txt", "base.nix") pushed to a fresh bare
  // origin with upstream set; `other` is a clone of the origin.
  TrackedRepo();

  GitRepo local;
  ravlin::testing::TempDir dir{"ravlin-git-remote"};
  std::filesystem::path origin;
  std::filesystem::path other;

  // Writes a file in the second clone, commits it there and pushes; returns
  // the new commit id.
  std::string push_from_other(const std::string& file, const std::string& contents, const std::string& message);
  std::string other_git(const std::vector<std::string>& args) const { return git_in(local, other, args); }
};

}  // namespace ravlin::git::testing
