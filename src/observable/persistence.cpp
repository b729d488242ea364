#include "observable/persistence.hpp"

#include "env/env.hpp"
#include "logging/log.hpp"
#include "observable/json_io.hpp"
#include "storage/configurable_scope.hpp"
#include "storage/store.hpp"

namespace ravlin::observable::persistence {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "ravlin::observable";
}

Result<std::shared_ptr<AppDataJson>> AppDataJson::in_app_data(const platform::AppHandle& app,
                                                               std::string_view file_name) {
  const fs::path dir = TRY(env::app_data_dir(app));
  return std::make_shared<AppDataJson>(dir / file_name);
}

Result<std::optional<wire::Value>> AppDataJson::load() { return json_io::read_json_file(path_); }

Result<void> AppDataJson::flush(const wire::Value& value) { return json_io::write_json_file(path_, value); }

Result<std::optional<fs::path>> AppDataJson::set_aside() { return json_io::set_aside(path_); }

Result<std::optional<fs::path>> ConfiguredRepoScopedJson::path() const {
  auto dir = TRY(storage::store::get_config_dir_if_set(app_));
  if (!dir) return std::optional<fs::path>{};
  return std::optional<fs::path>(storage::configurable_scope::repo_store_path_for_config_dir(*dir));
}

Result<std::optional<wire::Value>> ConfiguredRepoScopedJson::load() {
  auto file = TRY(path());
  if (!file) return std::optional<wire::Value>{};
  return json_io::read_json_file(*file);
}

Result<void> ConfiguredRepoScopedJson::flush(const wire::Value& value) {
  auto file = TRY(path());
  if (!file) return {};
  TRY_VOID(storage::configurable_scope::ensure_repo_store_dir_for_path(*file));
  // The file lives in the user's repository, next to their own files.
  return json_io::write_json_file(*file, value, 0644);
}

Result<std::optional<fs::path>> ConfiguredRepoScopedJson::set_aside() {
  auto file = TRY(path());
  if (!file) return std::optional<fs::path>{};
  return json_io::set_aside(*file);
}

Result<std::optional<wire::Value>> load_usable(Persistence& backend) {
  auto loaded = backend.load();
  if (loaded) return loaded;
  if (!json_io::is_unusable_contents(loaded.error())) return loaded;
  // Starting from defaults is only safe once the file is out of the way;
  // otherwise the next write would destroy it, so the load fails instead.
  auto moved = backend.set_aside();
  if (!moved) return fail(std::move(moved.error()));
  if (*moved) {
    logging::warn(kTarget, "state file could not be used ({}); moved it to {} and using defaults",
                  loaded.error().full_message(), (*moved)->string());
  }
  return std::optional<wire::Value>{};
}

namespace detail {

void report_set_aside(Persistence& backend, std::string_view reason) {
  auto moved = backend.set_aside();
  if (!moved) {
    logging::warn(kTarget, "state file could not be used ({}) and could not be moved aside: {}; using defaults",
                  reason, moved.error().full_message());
  } else if (*moved) {
    logging::warn(kTarget, "state file could not be used ({}); moved it to {} and using defaults", reason,
                  (*moved)->string());
  }
}

}  // namespace detail

}  // namespace ravlin::observable::persistence
