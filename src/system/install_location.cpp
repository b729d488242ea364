/*
 * Walks up from the executable's path to the enclosing app bundle and compares the bundle's parent
 * with the Applications folder.
 */
#include "system/install_location.hpp"

#include <system_error>

#include "utils/text.hpp"

namespace ravlin::system::install_location {

namespace {

// canonical fails for a path that does not exist, hence the fallback to the path as given.
std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

}  // namespace

shared_types::InstallLocationState check_install_location(const LocationHost& host) {
  shared_types::InstallLocationState state;
  const auto executable = host.executable();
  if (!executable) return state;

  std::optional<std::filesystem::path> bundle;
  // "/Applications/X.app/Contents/MacOS/x" reaches "X.app" after three steps up.
  for (std::filesystem::path p = *executable; !p.empty(); p = p.parent_path()) {
    if (p.extension() == ".app") {
      bundle = p;
      break;
    }
    // The parent of "/" is "/" itself, so without this test the loop would never end.
    if (p == p.parent_path()) break;  // the root
  }
  if (!bundle) return state;

  const std::filesystem::path parent = bundle->parent_path();
  state.in_applications_dir = !parent.empty() && canonical_or_same(parent) == canonical_or_same(host.applications);
  state.bundle_path = utils::to_valid_utf8(bundle->string());
  return state;
}

}  // namespace ravlin::system::install_location
