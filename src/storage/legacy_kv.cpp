#include "storage/legacy_kv.hpp"

#include <filesystem>

#include "e2e_runtime/e2e_runtime.hpp"
#include "env/env.hpp"

namespace ravlin::storage::legacy_kv {

Result<std::shared_ptr<platform::KvStore>> get_store(const platform::AppHandle& app) {
  if (auto dir = e2e_runtime::value(env::kAppDataDirVar)) {
    return app.store(std::filesystem::path(*dir) / kStoreFile);
  }
  return app.store(std::filesystem::path(kStoreFile));
}

Result<std::optional<std::string>> get_legacy_string(const platform::AppHandle& app, std::string_view key) {
  auto value = TRY(get_value(app, key));
  if (!value || !value->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>(value->get<std::string>());
}

Result<void> set_legacy_string(const platform::AppHandle& app, std::string_view key, std::string_view value) {
  return set_json_value(app, key, wire::Value(wire::valid_utf8(value)));
}

Result<std::optional<wire::Value>> get_value(const platform::AppHandle& app, std::string_view key) {
  auto store = TRY(get_store(app));
  return store->get(key);
}

Result<void> set_json_value(const platform::AppHandle& app, std::string_view key, wire::Value value) {
  auto store = TRY(get_store(app));
  store->set(key, std::move(value));
  return store->save();
}

Result<void> delete_legacy_key(const platform::AppHandle& app, std::string_view key) {
  auto store = TRY(get_store(app));
  store->erase(key);
  return store->save();
}

std::unique_lock<std::mutex> lock_for_update() {
  static std::mutex mu;
  return std::unique_lock<std::mutex>(mu);
}

}  // namespace ravlin::storage::legacy_kv
