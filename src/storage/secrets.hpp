#pragma once
// API keys and account secrets. They never go into the JSON files of the
// application: each lives in the Keychain or, when RAVLIN_APP_DATA_DIR is set
// (the hermetic mode), in its own private file under "secrets" there. The
// store is chosen afresh on every call. Values are trimmed; a blank value is
// no value, and storing one deletes the secret.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::storage::secrets {

// Secret keys (Keychain account names and file-name bases).
inline constexpr std::string_view kOpenaiApiKey = "openaiApiKey";
inline constexpr std::string_view kOpenrouterApiKey = "openrouterApiKey";
inline constexpr std::string_view kOpenaiCompatibleApiKey = "openaiCompatibleApiKey";
inline constexpr std::string_view kRavlinSyncSecret = "ravlinSyncSecret";
inline constexpr std::string_view kRavlinDeviceApiKey = "ravlinDeviceApiKey";

// Public API roots of the two hosted providers.
inline constexpr std::string_view kOpenaiApiBase = "https://api.openai.com/v1";
inline constexpr std::string_view kOpenrouterApiBase = "https://openrouter.ai/api/v1";

// The secret's file in the hermetic mode: RAVLIN_APP_DATA_DIR (trimmed) /
// "secrets" / the key with every byte other than an ASCII letter, digit or
// "-" replaced by "_" ("unknown" for the empty key). Nothing otherwise.
std::optional<std::filesystem::path> hermetic_secret_store(std::string_view key);

// Trimmed; nothing when blank.
std::optional<std::string> normalize_secret(std::optional<std::string_view> value);

Result<std::optional<std::string>> get_secret_pref(const platform::AppHandle& app, std::string_view key);
// A blank value deletes the secret.
Result<void> set_secret_pref(const platform::AppHandle& app, std::string_view key, std::string_view value);
// A secret that does not exist is no error.
Result<void> delete_secret_pref(const platform::AppHandle& app, std::string_view key);

// The environment setting when it is not blank, otherwise the stored secret.
Result<std::optional<std::string>> get_effective_openai_api_key(const platform::AppHandle& app);
Result<std::optional<std::string>> get_effective_openrouter_api_key(const platform::AppHandle& app);
Result<std::optional<std::string>> get_effective_openai_compatible_api_key(const platform::AppHandle& app);

// A provider's effective key with its public API root.
struct ProviderCredential {
  std::optional<std::string> api_key;
  std::string base_url;
  bool operator==(const ProviderCredential&) const = default;
};
Result<ProviderCredential> get_effective_openai_provider_credential(const platform::AppHandle& app);
Result<ProviderCredential> get_effective_openrouter_provider_credential(const platform::AppHandle& app);

}  // namespace ravlin::storage::secrets
