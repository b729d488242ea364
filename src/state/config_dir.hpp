#pragma once
// The configuration directory and the root of its git repository, as the
// global preferences keep them (with the key-value file of earlier releases
// as the fallback), and the repository-scoped settings file that lives in
// that directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "observable/persistence.hpp"
#include "os/paths.hpp"
#include "platform/app.hpp"
#include "storage/canonical_config.hpp"
#include "utils/error.hpp"

namespace ravlin::state::config_dir {

// The configured configuration directory: `configDir` of the global
// preferences when they are managed and it is set, otherwise the "configDir"
// of earlier releases in the key-value file.
Result<std::optional<std::string>> get_config_dir_if_set(const platform::AppHandle& app);

// The configured directory, or "/etc/nix-darwin".
Result<std::string> get_config_dir(const platform::AppHandle& app);

// Makes `directory` the configuration directory and caches the root of the
// git repository that holds it (the directory itself outside any
// repository) in one write of the preferences. A relative directory is
// stored as an absolute path (against the working directory), so that it
// means the same later from anywhere. Fails with "GlobalPreferences
// observable is not managed".
Result<void> set_config_dir(const platform::AppHandle& app, const std::string& directory);

// The cached repository root, or (filling the cache) the root of the
// repository holding the configuration directory.
Result<std::string> get_repo_root(const platform::AppHandle& app);

// get_repo_root, created with its missing parents.
Result<std::string> ensure_git_repo_folder(const platform::AppHandle& app);

// Where the canonical directory is and how it is prepared, for this
// application: the options registered in its managed state (tests register
// their own, so that nothing reaches the real "/etc/nix-darwin"), else the
// defaults.
storage::canonical_config::Options canonical_options(const platform::AppHandle& app);

// The configuration directory (or the canonical one when none is set), made
// to exist: the canonical directory through the administrator prompt, any
// other with its missing parents. The first form uses canonical_options(app).
Result<std::string> ensure_config_dir_exists(const platform::AppHandle& app);
Result<std::string> ensure_config_dir_exists(const platform::AppHandle& app,
                                             const storage::canonical_config::Options& canonical);

// Persistence of a record in "settings.json" of the ".ravlin" folder of the
// configured configuration directory, with a "README.md" beside it; the
// directory is looked up afresh on every call, and the file is inert while
// no directory is configured.
//
// It holds the application weakly: the application's observables hold it.
// Once the application is gone it is inert as well.
class ConfiguredRepoScopedJson final : public observable::persistence::Persistence {
 public:
  explicit ConfiguredRepoScopedJson(const platform::AppHandle& app) : app_(app.weak()) {}

  // The settings file of the configured configuration directory; nothing
  // while none is configured; the error of looking the directory up.
  Result<std::optional<std::filesystem::path>> path() const;

  Result<std::optional<wire::Value>> load() override;
  // Writes nothing while no directory is configured. Creates the ".ravlin"
  // folder and its README first.
  Result<void> flush(const wire::Value& value) override;
  Result<std::optional<std::filesystem::path>> set_aside() override;

 private:
  platform::WeakAppHandle app_;
};

}  // namespace ravlin::state::config_dir
