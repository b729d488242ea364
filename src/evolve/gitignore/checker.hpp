#pragma once
// Whether the configuration repository's ignore rules hide a path. The agent
// must not read or edit what git ignores (build results, local secrets);
// a file git tracks is never treated as ignored, whatever the patterns say.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "utils/error.hpp"

namespace ravlin::evolve::gitignore {

// What git shows of the working tree, as paths relative to the root with "/"
// separators: every file of the index plus every untracked file that is not
// ignored, and every folder that holds one of them.
struct VisibleFiles {
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> directories;  // proper ancestors of the files ("a/b" and "a" for a/b/c.nix)
};

class StartRules;

// The repository root, as the caller gave it. Holds the repository itself
// not open: every query opens it afresh, so it sees the current index and
// ignore files.
//
// The checker of an agent run also holds the ignore rules as they stood
// when the run started (in a copy that stays open while the run lasts),
// since the agent may change ".gitignore" itself: for the whole run a path
// counts as ignored when those rules ignored it (unless it was tracked then)
// or when the rules of the moment do.
class GitignoreChecker {
 public:
  // No checker (and no error) when the root's ".git" entry cannot be
  // inspected; fails with "failed to open git repository at <root> for
  // gitignore checks" when it exists but does not open as a repository.
  static Result<std::optional<GitignoreChecker>> create(const std::filesystem::path& root);

  // The checker of one agent run: `create`, then the rules of this moment
  // kept for its lifetime (the ".gitignore" files of the working tree, the
  // repository's exclude file and configured excludes file, and what the
  // index tracks). Fails with "failed to keep the ignore rules of <root>"
  // when they cannot be kept.
  static Result<std::optional<GitignoreChecker>> create_for_run(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }

  // Reads the index and the working-tree status afresh.
  Result<VisibleFiles> visible_files() const;

  // Whether the rules kept at the start ignore the path, relative to the
  // root with "/" separators (false when none were kept). What else puts
  // files where the model sees them during a run (the build check's
  // intent-to-add) asks this too.
  Result<bool> ignored_at_start(const std::string& relative) const;

 private:
  explicit GitignoreChecker(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
  std::shared_ptr<const StartRules> start_;
};

// Whether git ignores the normalised relative path: false without a checker
// and for any path in the index; otherwise git's ignore rules (the
// ".gitignore" files along the path, ".git/info/exclude", the global excludes
// file); with a run's checker, also the rules as they stood at its start.
Result<bool> is_path_ignored(const GitignoreChecker* checker, const std::filesystem::path& relative);

}  // namespace ravlin::evolve::gitignore
