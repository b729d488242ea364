#pragma once
// Bringing the configuration repository up to date with the branch it tracks
// on a remote: a check that fetches and decides, and a pull that only ever
// fast-forwards a clean working tree. Nothing here merges or rebases.

#include <git2.h>

#include <filesystem>
#include <string>
#include <variant>

#include "git/libgit2.hpp"
#include "utils/error.hpp"

namespace ravlin::git::auto_update {

enum class BranchRelation { UpToDate, Behind, Ahead, Diverged };

struct AutoUpdateGitStatus {
  std::string branch;    // the checked-out local branch
  std::string upstream;  // its upstream's short name, such as "origin/main"
  Oid local_oid;
  Oid upstream_oid;
  BranchRelation relation = BranchRelation::UpToDate;
};

struct UpToDate {
  std::string message;
  bool operator==(const UpToDate&) const = default;
};
struct FastForward {
  std::string upstream;
  Oid from;  // the local commit
  Oid to;    // the upstream commit
  bool operator==(const FastForward&) const = default;
};
struct Skip {
  std::string reason;
  bool operator==(const Skip&) const = default;
};

struct AutoUpdateDecision {
  std::variant<UpToDate, FastForward, Skip> value = UpToDate{};

  bool is_fast_forward() const { return std::holds_alternative<FastForward>(value); }
  bool operator==(const AutoUpdateDecision&) const = default;
};

// `UpToDate { message: "..." }`, `FastForward { upstream: "origin/main", from:
// <id>, to: <id> }` or `Skip { reason: "..." }`, for log lines.
std::string debug_text(const AutoUpdateDecision& decision);

// True when the working tree (through the index) has no change against HEAD,
// untracked files counting as changes and ignored files not.
Result<bool> is_worktree_clean_for_auto_update(const std::filesystem::path& repo_path);

// Branch, upstream, both commits and how they relate.
Result<AutoUpdateGitStatus> inspect_git_status(git_repository* repo);

AutoUpdateDecision decide_auto_update(const AutoUpdateGitStatus& status);

// Fetches the upstream's remote and decides. Only a missing repository is an
// error; every other problem is a `Skip` with its reason. Only
// remote-tracking references change.
Result<AutoUpdateDecision> check_auto_update(const std::filesystem::path& repo_path);

// Checks again and, for a fast-forward, applies it (`apply_fast_forward`).
Result<AutoUpdateDecision> pull_from_upstream(const std::filesystem::path& repo_path);

// Applies a fast-forward decision to a clean working tree: checks out the
// upstream commit, and only once that succeeded moves the branch to it.
// Errors carry the context "failed to fast-forward branch from {} to {} ({})".
Result<void> apply_fast_forward(const std::filesystem::path& repo_path, const FastForward& fast_forward);

}  // namespace ravlin::git::auto_update
