/*
 * Compares directories by their path components after following links, so that different spellings
 * of one place match.
 */
#include "commands/paths.hpp"

#include <system_error>

#include "utils/lexical_path.hpp"

namespace ravlin::commands::paths {

namespace fs = std::filesystem;

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  // canonical needs the whole path to exist and yields an empty path on error, so the input is
  // returned instead.
  return ec ? path : canonical;
}

bool lies_inside(const fs::path& inner, const fs::path& outer) {
  return lies_inside_lexically(resolved(inner), resolved(outer));
}

bool same_directory(const fs::path& a, const fs::path& b) {
  // Where /tmp links to /private/tmp, an existing /tmp/x equals /private/tmp/x.
  return utils::path_components(resolved(a)) == utils::path_components(resolved(b));
}

}  // namespace ravlin::commands::paths
