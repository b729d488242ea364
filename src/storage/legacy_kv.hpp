#pragma once
// The application's key-value file "settings.json": account identities, the
// prompt history, model lists fetched from providers, usage counters, the
// record of the last agent run, and preference values of earlier releases.
// This module is the only way into it.
//
// The file lies in RAVLIN_APP_DATA_DIR when that is set (and not blank),
// otherwise in the shell's data folder of the application. Every change is
// followed by a save of the whole file; a failed save is the setter's error
// (the change stays in memory).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/kv_store.hpp"
#include "utils/error.hpp"
#include "wire/codec.hpp"

namespace ravlin::storage::legacy_kv {

inline constexpr std::string_view kStoreFile = "settings.json";

// Opens (or reuses) the store. Its error is the error of every call below.
Result<std::shared_ptr<platform::KvStore>> get_store(const platform::AppHandle& app);

// The value when it is a JSON string; nothing when absent or of another type.
Result<std::optional<std::string>> get_legacy_string(const platform::AppHandle& app, std::string_view key);
Result<void> set_legacy_string(const platform::AppHandle& app, std::string_view key, std::string_view value);

// The raw JSON value of a key.
Result<std::optional<wire::Value>> get_value(const platform::AppHandle& app, std::string_view key);

// The value converted to T; nothing when absent or when it does not convert.
template <wire::Encodable T>
Result<std::optional<T>> get_json(const platform::AppHandle& app, std::string_view key) {
  auto raw = TRY(get_value(app, key));
  if (!raw) return std::optional<T>{};
  auto converted = wire::from_value<T>(*raw);
  if (!converted) return std::optional<T>{};
  return std::optional<T>(std::move(*converted));
}

// Stores the JSON form of the value, then saves.
Result<void> set_json_value(const platform::AppHandle& app, std::string_view key, wire::Value value);
template <wire::Encodable T>
Result<void> set_json(const platform::AppHandle& app, std::string_view key, const T& value) {
  return set_json_value(app, key, wire::to_value(value));
}

// Removes the key (absent is no error), then saves.
Result<void> delete_legacy_key(const platform::AppHandle& app, std::string_view key);

// Held across a read, change and write of one key (prompt history, usage
// counters) so that two callers never lose each other's change. One lock per
// application.
[[nodiscard]] std::unique_lock<std::mutex> lock_for_update(const platform::AppHandle& app);

}  // namespace ravlin::storage::legacy_kv
