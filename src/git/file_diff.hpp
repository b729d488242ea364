#pragma once
// One changed file of a repository diff with its own patch text, and the
// rules that keep secrets and unreadable files out of change records.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared_types/history_rows.hpp"

namespace ravlin::git {

struct FileDiff {
  // The file's patch text, rebuilt hunk by hunk with our own hunk headers,
  // with git's "\ No newline at end of file" markers. Line contents are the
  // file's bytes as they are (not necessarily UTF-8).
  std::string diff;
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  // Added plus deleted lines of `diff`.
  std::size_t line_count = 0;

  // `new_path`, else `old_path`, else an empty text.
  std::string key() const;

  bool operator==(const FileDiff&) const = default;
};

// True for files whose changes never become change records: binaries, lock
// files, secrets and encrypted values, minified or generated files, and
// texts holding a long base64-like token.
bool is_sensitive_or_opaque(std::string_view path, std::string_view text, bool binary);

// The change row of a file diff: id 0, the hash of the full text (its bytes
// as they are), the text with bytes that are not UTF-8 replaced, or (with
// `truncate`) its display form, the full line count, the given creation time
// (Unix seconds) and no summary.
shared_types::Change file_diff_to_change(FileDiff file_diff, std::int64_t created_at, bool truncate);

// The change hash: SHA-256 over the file name, one zero byte and the patch
// text without trailing white space, as 64 lowercase hexadecimal digits.
std::string change_hash(std::string_view filename, std::string_view diff);

// The display form of a patch text: its first 60 lines joined by "\n", with
// "\n... [truncated]" when it had more; never ends with a line end.
std::string truncate_diff_text(std::string_view diff);

}  // namespace ravlin::git
