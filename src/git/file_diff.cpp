/*
 * Decides which file changes may be recorded and turns a file's patch text into a change row. The
 * filter tests the binary flag and the path before it scans the text, and the conversion hashes
 * the text before repairing or shortening it. Conversion doesn't consult the filter, so a caller
 * has to ask it first.
 */
#include "git/file_diff.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "utils/lines.hpp"
#include "utils/text.hpp"

namespace ravlin::git {

namespace {

constexpr std::size_t kDisplayLines = 60;
constexpr std::size_t kOpaqueTokenBytes = 200;

// Diff text is read in lines that "\n" or "\r\n" ends.
utils::Lines diff_lines(std::string_view text) { return utils::lines(text, utils::CarriageReturn::BeforeLineFeed); }

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '\r';
}

// Measures each line twice, before and after its leading spaces and diff signs go: "+" and 200
// token characters pass the first test at 201 bytes but fail the second at 200. One character
// outside the token set, such as a space or a quote, clears the whole line.
bool has_long_opaque_line(std::string_view text) {
  for (std::string_view line : diff_lines(text)) {
    if (line.size() <= kOpaqueTokenBytes) continue;  // too short to hold a long token
    const std::size_t begin = line.find_first_not_of(" +-");
    if (begin == std::string_view::npos) continue;
    line.remove_prefix(begin);
    if (line.size() <= kOpaqueTokenBytes) continue;
    if (std::all_of(line.begin(), line.end(), is_token_char)) return true;
  }
  return false;
}

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  for (auto suffix : suffixes) {
    if (s.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

std::string FileDiff::key() const {
  if (new_path) return *new_path;
  if (old_path) return *old_path;
  return {};
}

bool is_sensitive_or_opaque(std::string_view path, std::string_view text, bool binary) {
  if (binary) return true;
  if (ends_with_any(path, {".lock", ".lockb"})) return true;
  const std::size_t slash = path.rfind('/');
  // Lock files named here match by whole file name in any folder, so "web/package-lock.json" is
  // caught and "my-package-lock.json" is not.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "pnpm-lock.yaml" || name == "npm-shrinkwrap.json" || name == "package-lock.json") return true;
  if (ends_with_any(path, {".token", ".age"})) return true;
  if (path.starts_with("secrets/") || path.find("/secrets/") != std::string_view::npos) return true;
  if (ends_with_any(path, {".js.map", ".ts.map", ".min.js", ".min.css"})) return true;
  if (path.find("/raycast/extensions/") != std::string_view::npos) return true;
  if (text.find("-----BEGIN ") != std::string_view::npos || text.find("ENC[") != std::string_view::npos) return true;
  return has_long_opaque_line(text);
}

std::string change_hash(std::string_view filename, std::string_view diff) {
  // The zero byte keeps name and text apart, so "ab" with "c" and "a" with "bc" hash differently.
  // Its length is given because a view made from the bare literal would be empty.
  return utils::sha256_hex({filename, std::string_view("\0", 1), utils::trim_end_unicode(diff)});
}

shared_types::Change file_diff_to_change(FileDiff file_diff, std::int64_t created_at, bool truncate) {
  shared_types::Change change;
  change.filename = file_diff.key();
  change.hash = change_hash(change.filename, file_diff.diff);
  // Stored and shown as text: bytes that are not UTF-8 become replacement
  // characters here, after the hash has seen them as they are.
  if (!utils::is_valid_utf8(file_diff.diff)) file_diff.diff = utils::to_valid_utf8(file_diff.diff);
  change.diff = truncate ? truncate_diff_text(file_diff.diff) : std::move(file_diff.diff);
  // Counts the whole patch, even when the stored text was cut.
  change.line_count = static_cast<std::int64_t>(file_diff.line_count);
  change.created_at = created_at;
  return change;
}

std::string truncate_diff_text(std::string_view diff) {
  std::string out;
  std::size_t count = 0;
  for (const std::string_view line : diff_lines(diff)) {
    // Tested before appending, so exactly 60 lines come back unmarked and only a 61st adds the
    // marker.
    if (count == kDisplayLines) {
      out.append("\n... [truncated]");
      break;
    }
    if (count++ > 0) out.push_back('\n');
    out.append(line);
  }
  return out;
}

}  // namespace ravlin::git
