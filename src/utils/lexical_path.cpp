/*
 * Breaks path text into components and decides from them alone whether one path stays within
 * another or touches a reserved folder. The path checks share one reader, read_lexically, and
 * differ in whether it folds ".." or keeps it. Folding suits questions of containment; keeping it
 * suits component-by-component comparison and the search for reserved names. The components are
 * views, so the path that was read must outlive them.
 */
#include "utils/lexical_path.hpp"

#include <algorithm>
#include <utility>

#include "utils/text.hpp"

namespace ravlin::utils {

namespace fs = std::filesystem;

namespace {

// The code points HFS+ leaves out when it compares two names, so that a name
// holding them is another spelling of the name without them.
bool hfs_ignorable(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x206A && c <= 0x206F) || c == 0xFEFF;
}

// The name as the strictest of those file systems compares it: ignorable
// code points left out, ASCII letters lower-cased, an alternate data stream
// and trailing dots and spaces cut off.
std::string folded_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = 0;
    const std::size_t len = decode_utf8(name, i, c);
    // A byte that does not decode is kept as it is, and the index still advances, so malformed
    // text cannot stall the loop.
    if (len == 0) {
      out.push_back(name[i++]);
      continue;
    }
    if (!hfs_ignorable(c)) {
      if (c >= 'A' && c <= 'Z') {
        out.push_back(static_cast<char>(c - 'A' + 'a'));
      } else {
        out.append(name.substr(i, len));
      }
    }
    i += len;
  }
  // The cut at the colon comes before the trimming: ".git. :x" becomes ".git. " and then ".git".
  // In the other order the dot and space would survive.
  if (const std::size_t colon = out.find(':'); colon != std::string::npos) out.resize(colon);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

// The pieces of one component that NTFS would take for components.
std::vector<std::string_view> ntfs_pieces(std::string_view component) { return split(component, '\\'); }

}  // namespace

std::string LexicalPath::joined() const {
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(components[i]);
  }
  return out;
}

LexicalPath read_lexically(std::string_view text, DotDot dotdot) {
  LexicalPath path;
  path.absolute = text.starts_with('/');
  bool first = true;
  for (std::string_view part : split(text, '/')) {
    if (part.empty()) continue;
    // Cleared by the first non-empty component whatever it is, so "./a" sets leading_dot and
    // "a/./b" does not.
    const bool was_first = std::exchange(first, false);
    if (part == ".") {
      if (was_first && !path.absolute) path.leading_dot = true;
      continue;
    }
    if (part == ".." && dotdot == DotDot::Fold) {
      // With "a/../../b" the first ".." removes "a", the second finds nothing and counts one
      // climb, and "b" is left as the only component.
      if (!path.components.empty()) {
        path.components.pop_back();
      } else if (!path.absolute) {
        ++path.climbs;
      }
      continue;
    }
    path.components.push_back(part);
  }
  return path;
}

Result<fs::path> normalize_relative_path(const fs::path& path) {
  // The system takes a path up to its first NUL: whatever follows would be
  // judged, and what comes before it written.
  if (path.native().find('\0') != std::string::npos) return fail(Error(std::string(kNulInPath)));
  // Folding comes before the verdict, so "a/../b" is accepted as "b", while "a/../../b" keeps a
  // climb and is refused.
  const LexicalPath lexical = read_lexically(path.native(), DotDot::Fold);
  if (lexical.absolute) return fail("Absolute paths are not allowed");
  if (lexical.climbs > 0) return fail("Path escapes the config directory");
  return fs::path(lexical.joined());
}

std::vector<fs::path> path_components(const fs::path& path) {
  const LexicalPath lexical = read_lexically(path.native(), DotDot::Keep);
  std::vector<fs::path> out;
  out.reserve(lexical.components.size() + 1);
  // The root is a component of its own, so "/a" and "a" never compare equal.
  if (lexical.absolute) out.emplace_back("/");
  for (std::string_view part : lexical.components) out.emplace_back(part);
  return out;
}

bool lies_inside_lexically(const fs::path& inner, const fs::path& outer) {
  const LexicalPath in = read_lexically(inner.native(), DotDot::Fold);
  const LexicalPath out = read_lexically(outer.native(), DotDot::Fold);
  // Paths with different climbs start from different folders, so their names cannot be compared.
  // The size test must precede std::equal, which reads as many components of the inner path as the
  // outer one has.
  return in.absolute == out.absolute && in.climbs == out.climbs && in.components.size() >= out.components.size() &&
         std::equal(out.components.begin(), out.components.end(), in.components.begin());
}

bool begins_with_components(const fs::path& path, const fs::path& prefix) {
  const std::vector<fs::path> all = path_components(path);
  const std::vector<fs::path> head = path_components(prefix);
  return all.size() >= head.size() && std::equal(head.begin(), head.end(), all.begin());
}

std::optional<std::string_view> last_name(std::string_view text) {
  while (!text.empty()) {
    const std::size_t slash = text.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    // The text is shortened before the tests below, so each pass looks one component further left:
    // "x/y//" gives two empty parts and then "y".
    text = slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
    if (last.empty() || last == ".") continue;
    if (last == "..") return std::nullopt;
    return last;
  }
  return std::nullopt;
}

bool names_repository_folder(std::string_view component, RepositoryFolder folder) {
  // The folded name has its ASCII letters in lower case, so the literals compared here must be
  // lower case too: "GIT~1." arrives as "git~1".
  const std::string name = folded_name(component);
  if (folder == RepositoryFolder::Git) return name == ".git" || name == "git~1";
  return name == ".ravlin" || name == "ravlin~1";
}

bool reaches_git_folder(const fs::path& path) {
  for (std::string_view component : read_lexically(path.native(), DotDot::Keep).components) {
    // A component such as "a\.git" holds no slash and would pass as one harmless name, so each
    // piece of it is tested.
    for (std::string_view piece : ntfs_pieces(component)) {
      if (names_repository_folder(piece, RepositoryFolder::Git)) return true;
    }
  }
  return false;
}

bool reaches_ravlin_folder(const fs::path& path) {
  const LexicalPath lexical = read_lexically(path.native(), DotDot::Keep);
  // Paths like "." and "/" have no components, and front() on an empty vector is undefined.
  if (lexical.components.empty()) return false;
  return names_repository_folder(ntfs_pieces(lexical.components.front()).front(), RepositoryFolder::Ravlin);
}

}  // namespace ravlin::utils
