/*
 * Finds the configuration directory and its repository root, creates them on demand and keeps a
 * JSON file inside the repository. The directory comes from the preferences, then from the legacy
 * key-value store, then from a built-in default. The root is derived from the directory by the git
 * query and remembered in the preferences. ConfiguredRepoScopedJson uses the same lookup to place
 * its file, so it follows the directory when that is changed.
 */
#include "state/config_dir.hpp"

#include <system_error>

#include "git/query.hpp"
#include "observable/json_io.hpp"
#include "state/preferences.hpp"
#include "storage/configurable_scope.hpp"
#include "storage/legacy_kv.hpp"
#include "utils/text.hpp"

namespace ravlin::state::config_dir {

namespace fs = std::filesystem;
namespace legacy_kv = storage::legacy_kv;
namespace canonical_config = storage::canonical_config;

namespace {

std::string repo_root_of(const std::string& dir) { return utils::to_valid_utf8(git::query::repo_root(dir).string()); }

Result<void> create_dirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(dir, ec.value()));
  return {};
}

}  // namespace

Result<std::optional<std::string>> get_config_dir_if_set(const platform::AppHandle& app) {
  if (auto prefs = preferences::try_read(app); prefs && prefs->config_dir) return prefs->config_dir;
  // Reached also when the preferences are loaded but hold no directory, so a value from the legacy
  // store keeps working until one is set.
  return legacy_kv::get_legacy_string(app, "configDir");
}

Result<std::string> get_config_dir(const platform::AppHandle& app) {
  auto dir = TRY(get_config_dir_if_set(app));
  return dir ? std::move(*dir) : std::string(os::paths::kConfigDir);
}

Result<void> set_config_dir(const platform::AppHandle& app, const std::string& directory) {
  std::string dir = directory;
  // A relative path is fixed against the working directory of this moment, as it would mean
  // another place after that changes: "nix" under /work becomes /work/nix. An empty text skips
  // this step.
  if (!dir.empty() && fs::path(dir).is_relative()) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(dir, ec);
    if (ec) return fail(Error::from_errno(dir, ec.value()));
    dir = utils::to_valid_utf8(absolute.string());
  }
  const std::string root = repo_root_of(dir);
  // Directory and root go into one write, because get_repo_root trusts a stored root without
  // checking it; a root left from the previous directory would be used for the new one.
  return preferences::write(app, preferences::changes::config_dir(dir, root));
}

Result<std::string> get_repo_root(const platform::AppHandle& app) {
  if (auto prefs = preferences::try_read(app); prefs && prefs->repo_root) return *prefs->repo_root;
  const std::string root = repo_root_of(TRY(get_config_dir(app)));
  // Stored so that the next call can skip the git query. A failed write fails the whole call, even
  // though the root is known.
  TRY_VOID(preferences::write(app, preferences::changes::repo_root(root)));
  return root;
}

Result<std::string> ensure_git_repo_folder(const platform::AppHandle& app) {
  std::string root = TRY(get_repo_root(app));
  TRY_VOID(create_dirs(root));
  return root;
}

// Options registered with the application replace the default ones for the overload that takes no
// options.
canonical_config::Options canonical_options(const platform::AppHandle& app) {
  if (auto given = app.try_state<canonical_config::Options>()) return *given;
  return {};
}

Result<std::string> ensure_config_dir_exists(const platform::AppHandle& app) {
  return ensure_config_dir_exists(app, canonical_options(app));
}

Result<std::string> ensure_config_dir_exists(const platform::AppHandle& app,
                                             const canonical_config::Options& canonical) {
  auto configured = TRY(get_config_dir_if_set(app));
  // With nothing set, the fallback is the directory of the given options, so options that point
  // elsewhere also move the folder created here.
  std::string dir = configured ? std::move(*configured) : canonical.dir.string();
  // The canonical directory has a preparation step of its own; other directories are simply
  // created, and one that exists already is no error.
  if (canonical_config::is_canonical_config_path(dir, canonical.dir)) {
    TRY_VOID(canonical_config::ensure_canonical_dir_ready(canonical));
  } else {
    TRY_VOID(create_dirs(dir));
  }
  return dir;
}

// Worked out anew on each call, so a changed directory takes effect at the next load or flush. No
// path, rather than an error, is the answer when the application is gone or no directory is set;
// the built-in default is not used here.
Result<std::optional<fs::path>> ConfiguredRepoScopedJson::path() const {
  auto app = app_.lock();
  if (!app) return std::optional<fs::path>{};
  auto dir = TRY(get_config_dir_if_set(*app));
  if (!dir) return std::optional<fs::path>{};
  return std::optional<fs::path>(storage::configurable_scope::repo_store_path_for_config_dir(*dir));
}

Result<std::optional<wire::Value>> ConfiguredRepoScopedJson::load() {
  auto file = TRY(path());
  if (!file) return std::optional<wire::Value>{};
  return observable::json_io::read_json_file(*file);
}

Result<void> ConfiguredRepoScopedJson::flush(const wire::Value& value) {
  auto file = TRY(path());
  // Without a file the flush succeeds and writes nothing, so success does not prove that the value
  // was stored.
  if (!file) return {};
  TRY_VOID(storage::configurable_scope::ensure_repo_store_dir_for_path(*file));
  // The file lives in the user's repository, next to their own files.
  return observable::json_io::write_json_file(*file, value, 0644);
}

Result<std::optional<fs::path>> ConfiguredRepoScopedJson::set_aside() {
  // Nothing to move when there is no path; the caller gets an empty result, not an error.
  auto file = TRY(path());
  if (!file) return std::optional<fs::path>{};
  return observable::json_io::set_aside(*file);
}

}  // namespace ravlin::state::config_dir
