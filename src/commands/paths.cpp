#include "commands/paths.hpp"

#include <algorithm>
#include <system_error>

namespace ravlin::commands::paths {

namespace fs = std::filesystem;

std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& part : path) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

bool lies_inside_lexically(const fs::path& inner, const fs::path& outer) {
  const auto in = components(inner);
  const auto out = components(outer);
  return in.size() >= out.size() && std::equal(out.begin(), out.end(), in.begin());
}

bool lies_inside(const fs::path& inner, const fs::path& outer) {
  return lies_inside_lexically(resolved(inner), resolved(outer));
}

bool same_directory(const fs::path& a, const fs::path& b) { return components(resolved(a)) == components(resolved(b)); }

}  // namespace ravlin::commands::paths
