#pragma once
// A git repository in a temporary folder, built and inspected with the real
// `git` program. Both `git` and libgit2 see an empty configuration (a
// temporary HOME, no system file), so the machine's settings never leak in.

#include <filesystem>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::git::testing {

class GitRepo {
 public:
  // Creates the folder and runs `git init -b main` in it.
  GitRepo();
  // The same in a folder of the caller's (made when missing); only the
  // temporary home is removed with the object.
  explicit GitRepo(const std::filesystem::path& root);

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(std::string_view rel) const { return root_ / rel; }
  const std::filesystem::path& home() const { return home_; }

  // Runs git in the repository; fails the test on a non-zero exit.
  std::string git(const std::vector<std::string>& args) const;
  // Runs git and returns the whole output, whatever the exit status; `extra`
  // adds to (or replaces in) the environment.
  process::Output git_output(const std::vector<std::string>& args, const process::Environment& extra = {}) const;

  void write(std::string_view rel, std::string_view contents, int mode = 0644) const;
  std::string read(std::string_view rel) const;
  bool exists(std::string_view rel) const;
  void remove(std::string_view rel) const;

  // `git add -A` and a commit; returns the new commit id.
  std::string commit_all(const std::string& message) const;
  std::string head() const;
  // `git status --porcelain` lines (untracked files listed one by one).
  std::vector<std::string> porcelain() const;

  // The environment git runs with.
  process::Environment environment() const;

 private:
  ravlin::testing::TempDir dir_;
  std::filesystem::path home_;
  std::filesystem::path root_;
};

// Lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// Text of `count` numbered lines "line 1\n" ... .
std::string numbered_lines(int count, int first = 1);

// What the process holds, in KB: its resident memory, or under
// AddressSanitizer (which keeps freed memory in quarantine, so residence
// grows anyway) the bytes its allocator has handed out and not had back.
std::size_t resident_kb();

}  // namespace ravlin::git::testing
