#include "commands/paths.hpp"

#include <algorithm>
#include <system_error>

#include "utils/text.hpp"

namespace ravlin::commands::paths {

namespace fs = std::filesystem;

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

bool lies_inside_lexically(const fs::path& inner, const fs::path& outer) {
  const auto in = utils::path_components(inner);
  const auto out = utils::path_components(outer);
  return in.size() >= out.size() && std::equal(out.begin(), out.end(), in.begin());
}

bool lies_inside(const fs::path& inner, const fs::path& outer) {
  return lies_inside_lexically(resolved(inner), resolved(outer));
}

bool same_directory(const fs::path& a, const fs::path& b) { return utils::path_components(resolved(a)) == utils::path_components(resolved(b)); }

}  // namespace ravlin::commands::paths
