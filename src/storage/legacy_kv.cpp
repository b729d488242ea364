/*
 * Reads and changes single keys of the application's JSON store, which each call obtains through
 * get_store. Setters change the value in memory and then save, without taking the update lock
 * themselves; a caller doing a read-change-write must hold it around both calls.
 */
#include "storage/legacy_kv.hpp"

#include <filesystem>

#include "env/env.hpp"

namespace ravlin::storage::legacy_kv {

Result<std::shared_ptr<platform::KvStore>> get_store(const platform::AppHandle& app) {
  return app.store(TRY(env::app_data_file(app, kStoreFile)));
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

namespace {
struct UpdateLock {
  std::mutex mu;
};
}  // namespace

// The mutex lives in the application's state and is created on first use. It is not recursive, so
// a thread already holding it must not ask again; destroying the returned lock releases it.
std::unique_lock<std::mutex> lock_for_update(const platform::AppHandle& app) {
  return std::unique_lock<std::mutex>(app.state_or_emplace<UpdateLock>()->mu);
}

}  // namespace ravlin::storage::legacy_kv
