#pragma once
// Records that tell the front end the state of the configuration repository:
// the watcher's live `GitState`, one `GitStatus` snapshot of the working tree
// with its changed files, the two versions of a file for a side-by-side diff,
// and the answer to a commit. Written only; never read from JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared_types/history_rows.hpp"
#include "wire/record.hpp"

namespace ravlin::shared_types {

enum class ChangeType { New, Edited, Removed, Renamed };

struct GitFileStatus {
  std::string path;
  ChangeType change_type = ChangeType::Edited;
  bool operator==(const GitFileStatus&) const = default;
};

struct GitStatus {
  std::vector<GitFileStatus> files;
  std::optional<std::string> branch;
  std::string diff;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  std::optional<std::string> head_commit_hash;
  bool clean_head = false;
  std::vector<Change> changes;
  bool operator==(const GitStatus&) const = default;
};

// Payload of "git_state_changed". `git_status` is absent when reading the
// status failed.
struct GitState {
  std::optional<GitStatus> git_status;
  bool external_build_detected = false;
  bool upstream_update_available = false;
  bool rebuild_needed = false;
  bool operator==(const GitState&) const = default;
};

// HEAD content and working-tree content of one file.
struct FileDiffContents {
  std::string original;
  std::string modified;
  bool operator==(const FileDiffContents&) const = default;
};

struct CommitResult {
  std::string hash;
  bool operator==(const CommitResult&) const = default;
};

const wire::EnumInfo<ChangeType>& wire_info(wire::Tag<ChangeType>);
const wire::RecordInfo<GitFileStatus>& wire_info(wire::Tag<GitFileStatus>);
const wire::RecordInfo<GitStatus>& wire_info(wire::Tag<GitStatus>);
const wire::RecordInfo<GitState>& wire_info(wire::Tag<GitState>);
const wire::RecordInfo<FileDiffContents>& wire_info(wire::Tag<FileDiffContents>);
const wire::RecordInfo<CommitResult>& wire_info(wire::Tag<CommitResult>);

}  // namespace ravlin::shared_types
