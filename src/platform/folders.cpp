// PLATFORM LAYER: the user's folders (see folders.hpp).
#include "platform/folders.hpp"

#include "e2e_runtime/e2e_runtime.hpp"
#include "utils/text.hpp"

namespace ravlin::platform {

namespace fs = std::filesystem;

namespace {

// An unset, empty or relative value gives the fallback: with "data" the default stays, with
// "/srv/data" that path is used.
fs::path xdg_dir(std::string_view variable, const fs::path& fallback) {
  if (auto value = e2e_runtime::value(variable)) {
    fs::path p(*value);
    if (p.is_absolute()) return p;
  }
  return fallback;
}

}  // namespace

Result<UserFolders> UserFolders::from_environment() {
  auto home = utils::home_dir();
  // An empty home would turn every folder below into a path relative to the working directory.
  if (!home || home->empty()) return fail("Unable to resolve home directory");
  // Starts from the defaults, so each variable replaces its own folder and leaves the others:
  // XDG_STATE_HOME alone does not move data_home.
  UserFolders folders = under(*home);
  folders.data_home = xdg_dir("XDG_DATA_HOME", folders.data_home);
  folders.state_home = xdg_dir("XDG_STATE_HOME", folders.state_home);
  folders.config_home = xdg_dir("XDG_CONFIG_HOME", folders.config_home);
  return folders;
}

UserFolders UserFolders::under(const fs::path& root) {
  return UserFolders{root, root / ".local" / "share", root / ".local" / "state", root / ".config"};
}

fs::path app_data_dir(const UserFolders& folders, std::string_view identifier) {
  return folders.data_home / std::string(identifier);
}

fs::path application_support_dir(const UserFolders& folders) { return folders.data_home; }

fs::path logs_dir(const UserFolders& folders) { return folders.state_home; }

fs::path ravlin_support_dir(const Result<UserFolders>& folders) {
  return (folders ? application_support_dir(*folders) : fs::path(".")) / "ravlin";
}

}  // namespace ravlin::platform
