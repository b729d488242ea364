#pragma once
// The configuration repository as the front end reads and commits it: the
// bodies of git_status, git_status_and_cache, get_git_state,
// git_file_diff_contents and git_commit, shared with the procedures of the
// "git" group, and the steps the one-file commit and discard share.
//
// Every commit made here gets the lightweight tag "ravlin-commit-" plus the
// first 8 characters of its hash, which marks it as the application's own.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "shared_types/git_status.hpp"

namespace ravlin::commands::git {

inline constexpr std::string_view kLogTarget = "ravlin::commands::git";
inline constexpr std::string_view kCommitTagPrefix = "ravlin-commit-";

// "ravlin-commit-" and the first 8 characters of the hash.
std::string commit_tag_name(std::string_view hash);

// The status of the repository that holds the configuration directory
// (created when missing); the second form also publishes it in GitState.
Result<shared_types::GitStatus> git_status(const platform::AppHandle& app);
Result<shared_types::GitStatus> git_status_and_cache(const platform::AppHandle& app);

// The published state; a status is read (and published) only when none is
// held. Never fails.
shared_types::GitState get_git_state(const platform::AppHandle& app);

// Both sides (HEAD, working tree) of each named file, by name; a side that
// cannot be read is empty. Fails only without a repository root.
Result<std::map<std::string, shared_types::FileDiffContents>> fetch_file_diff_contents(
    const platform::AppHandle& app, const std::vector<std::string>& filenames);

// Commits everything with the message, then (each step only logging its
// failure) tags it, records its row, points the build state at it, clears
// the session, publishes the new status and clears the change map. Only the
// root and the commit fail it, through capture_err under "git_commit".
Result<shared_types::CommitResult> create_commit(const platform::AppHandle& app, const std::string& message);

// Commits the one file (other changes stay uncommitted), with the same
// follow-ups as create_commit except that the session is refreshed rather
// than cleared. Failures through capture_err under "git_commit_file".
Result<shared_types::CommitResult> commit_single_file(const platform::AppHandle& app, const std::string& filename,
                                                      const std::string& message);

// Discards the one file's changes and refreshes the state. Failures through
// capture_err under "git_discard_file".
Result<void> discard_single_file(const platform::AppHandle& app, const std::string& filename);

// After one file was committed or discarded: the status published, the
// session refreshed with its changes, the change map cleared. A status that
// cannot be read is only logged (and the session left alone).
void refresh_after_single_file_change(const platform::AppHandle& app, const std::filesystem::path& root);

}  // namespace ravlin::commands::git
