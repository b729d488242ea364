#include "storage/store.hpp"

#include "storage/legacy_kv.hpp"

namespace ravlin::storage::store {

Result<std::optional<std::string>> get_config_dir_if_set(const platform::AppHandle& app) {
  return legacy_kv::get_legacy_string(app, "configDir");
}

Result<std::string> get_config_dir(const platform::AppHandle& app) {
  auto dir = TRY(get_config_dir_if_set(app));
  return dir ? std::move(*dir) : std::string(kDefaultConfigDir);
}

}  // namespace ravlin::storage::store
