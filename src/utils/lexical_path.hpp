#pragma once
// Paths judged by their text alone, nothing looked up on disk: the one place
// that decides whether a path given from outside (the model, the front end,
// an archive) stays inside the folder it is relative to, and whether it
// reaches into a repository's own folders.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace ravlin::utils {

// What a lexical reading does with a ".." component.
enum class DotDot {
  Keep,  // kept like a name: through a symbolic link it may lead anywhere
  Fold,  // removes the name before it
};

// A path split at "/": empty and "." components are dropped.
struct LexicalPath {
  bool absolute = false;     // the text began with "/"
  bool leading_dot = false;  // a relative text whose first component was "."
  // Folding only: the ".." that found no name to remove. A relative path
  // climbs above its start by that many; an absolute one stays at "/".
  std::size_t climbs = 0;
  std::vector<std::string_view> components;  // views into the text read

  // The components joined by "/" (no leading "/").
  std::string joined() const;
};

LexicalPath read_lexically(std::string_view text, DotDot dotdot);

// What a path holding a NUL is told: no system call sees the part after it.
inline constexpr std::string_view kNulInPath = "Path holds a NUL character, which no file name can hold";

// Checks that a path given from outside stays inside the folder it is
// relative to and returns it with "." and ".." applied (an empty path when
// nothing remains). Errors: "Absolute paths are not allowed", "Path escapes
// the config directory", kNulInPath.
Result<std::filesystem::path> normalize_relative_path(const std::filesystem::path& path);

// The components of a path as they count when two paths are compared:
// repeated separators, "." segments and a trailing separator are dropped;
// ".." is kept; an absolute path begins with "/".
std::vector<std::filesystem::path> path_components(const std::filesystem::path& path);

// `inner` is `outer` or lies below it, both read with ".." folded (a sibling
// whose name merely begins with the other's name lies outside).
bool lies_inside_lexically(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The components of `path` (as `path_components` gives them, ".." a name
// like any other) begin with those of `prefix`: "/h/../x" begins with "/h".
// For a rule that then judges the components below the prefix itself.
bool begins_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The last component of a path, as a file name: empty and "." components are
// passed over ("a/b/." names "b"); a path with none, or whose last is "..",
// names nothing.
std::optional<std::string_view> last_name(std::string_view text);

// The folders of a repository that a path from outside must not reach: git's
// own ".git" and the app's ".ravlin".
enum class RepositoryFolder { Git, Ravlin };

// Whether one path component names the folder on some file system the
// repository may live on or be checked out to, as git's own checks of
// core.protectHFS and core.protectNTFS judge it: letters in any case, the
// code points HFS+ leaves out when it compares names (zero-width joiners and
// non-joiners, directional marks, U+FEFF and the like) left out, and on
// NTFS any trailing dots and spaces, an alternate data stream after ":" and
// the short name ("GIT~1", "RAVLIN~1").
bool names_repository_folder(std::string_view component, RepositoryFolder folder);

// Whether a component of the path names a ".git" folder (a nested
// repository's too). Here and below a backslash separates components as it
// does on NTFS.
bool reaches_git_folder(const std::filesystem::path& path);

// Whether the path's first component names the ".ravlin" folder.
bool reaches_ravlin_folder(const std::filesystem::path& path);

}  // namespace ravlin::utils
