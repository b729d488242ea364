/*
 * Gives the repository status records and the change type enum their JSON keys, enum words and
 * descriptions. The payloads nest: GitState carries an optional GitStatus, which carries a list of
 * GitFileStatus, each with a ChangeType. Every overload builds its table once, on first use, and
 * returns a reference to it. Nothing here runs git or computes a value.
 */
#include "shared_types/git_status.hpp"

namespace ravlin::shared_types {

using wire::field;

// Links each enumerator to the word used in JSON, so the order in the enum does not matter to the
// front end. A new enumerator needs its own row to get a word.
const wire::EnumInfo<ChangeType>& wire_info(wire::Tag<ChangeType>) {
  static const auto info = wire::enumeration<ChangeType>(
      "ChangeType", "Type of change for a file in git status.",
      {
          {ChangeType::New, "new", "File was added."},
          {ChangeType::Edited, "edited", "File contents changed."},
          {ChangeType::Removed, "removed", "File was deleted."},
          {ChangeType::Renamed, "renamed", "File was renamed or moved."},
      });
  return info;
}

// An edited flake.nix is written with path "flake.nix" and changeType "edited", the word coming
// from the ChangeType table above.
const wire::RecordInfo<GitFileStatus>& wire_info(wire::Tag<GitFileStatus>) {
  static const auto info = wire::record<GitFileStatus>(
      "GitFileStatus", "Individual file status parsed from diff headers.",
      {
          field<&GitFileStatus::path>("path", "Repository-relative file path."),
          field<&GitFileStatus::change_type>("changeType", "Parsed status category for this file."),
      });
  return info;
}

// The line counts are stored beside the diff and not derived from it here, so whoever fills the
// record must keep them in step: one added and two removed lines mean additions 1 and deletions 2.
// With a detached HEAD there is no branch name to give.
const wire::RecordInfo<GitStatus>& wire_info(wire::Tag<GitStatus>) {
  static const auto info = wire::record<GitStatus>(
      "GitStatus", "Comprehensive git repository status.",
      {
          field<&GitStatus::files>("files", "Changed files parsed from git status/diff output."),
          field<&GitStatus::branch>("branch", "Current branch name, when the repository has one checked out."),
          field<&GitStatus::diff>("diff", "Unified diff for the current working tree/index changes."),
          field<&GitStatus::additions>("additions", "Total added lines in `diff`."),
          field<&GitStatus::deletions>("deletions", "Total removed lines in `diff`."),
          field<&GitStatus::head_commit_hash>("headCommitHash", "Current HEAD commit hash, when available."),
          field<&GitStatus::clean_head>("cleanHead", "Whether HEAD is known to be clean relative to tracked changes."),
          field<&GitStatus::changes>("changes", "Raw change rows associated with the current diff."),
      });
  return info;
}

// A null gitStatus means the read failed, which differs from a status with an empty file list. The
// three flags are plain booleans and are written in both cases.
const wire::RecordInfo<GitState>& wire_info(wire::Tag<GitState>) {
  static const auto info = wire::record<GitState>(
      "GitState", "Payload emitted on `git_state_changed` by the git status watcher.",
      {
          field<&GitState::git_status>("gitStatus", "Latest git status snapshot, if it could be read."),
          field<&GitState::external_build_detected>("externalBuildDetected",
                                                    "True when a build outside ravlin was detected."),
          field<&GitState::upstream_update_available>(
              "upstreamUpdateAvailable", "True when the configured upstream contains a fast-forward update."),
          field<&GitState::rebuild_needed>(
              "rebuildNeeded",
              "True when a rebuild is needed to bring the system up to date with the current working tree."),
      });
  return info;
}

// Both sides are plain strings, so the record has no null to mark a side that does not exist.
const wire::RecordInfo<FileDiffContents>& wire_info(wire::Tag<FileDiffContents>) {
  static const auto info = wire::record<FileDiffContents>(
      "FileDiffContents", "HEAD content vs working-tree content for a file, used by the diff tab Monaco DiffEditor.",
      {
          field<&FileDiffContents::original>("original"),
          field<&FileDiffContents::modified>("modified"),
      });
  return info;
}

// Describes success only; a failed commit has no field here to report itself in.
const wire::RecordInfo<CommitResult>& wire_info(wire::Tag<CommitResult>) {
  static const auto info = wire::record<CommitResult>(
      "CommitResult",
      "Result of a successful `git_commit` command. State mirrors (git, evolve,\n"
      "change map) flow through the `*_changed` events.",
      {
          field<&CommitResult::hash>("hash", "Hash of the commit that was created."),
      });
  return info;
}

}  // namespace ravlin::shared_types
