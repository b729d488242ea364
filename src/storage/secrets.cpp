/*
 * Resolves secrets by picking a store for each call, trimming values on the way in and out, and
 * letting an environment setting win over the stored secret. Reads, writes and deletes share the
 * same store choice, so a key reaches the same place as long as the data directory override stays
 * unchanged. An absent secret is an empty optional, while store errors are passed up to the
 * caller.
 */
#include "storage/secrets.hpp"

#include <memory>

#include "env/env.hpp"
#include "storage/credential_store.hpp"
#include "utils/text.hpp"

namespace ravlin::storage::secrets {

namespace {

using credential_store::CredentialStore;

std::unique_ptr<CredentialStore> store_for(const platform::AppHandle& app, std::string_view key) {
  if (auto file = hermetic_secret_store(key)) return std::make_unique<credential_store::FileStore>(std::move(*file));
  return std::make_unique<credential_store::KeychainStore>(app, std::string(credential_store::kKeychainService),
                                                           std::string(key));
}

Result<std::optional<std::string>> effective(const platform::AppHandle& app, std::optional<std::string> from_env,
                                             std::string_view key) {
  // A nonblank environment value returns here before a store is opened, so a Keychain failure
  // cannot affect it.
  if (auto value = normalize_secret(from_env)) return value;
  return get_secret_pref(app, key);
}

}  // namespace

std::optional<std::filesystem::path> hermetic_secret_store(std::string_view key) {
  auto dir = env::app_data_dir_override();
  if (!dir) return std::nullopt;
  std::string name;
  // Each byte is judged alone, so a two-byte UTF-8 character becomes two underscores and "../x"
  // becomes "___x". With separators and dots replaced, the name stays one component inside the
  // folder.
  for (unsigned char c : key) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name.push_back(keep ? static_cast<char>(c) : '_');
  }
  if (name.empty()) name = "unknown";
  return std::filesystem::path(*dir) / "secrets" / name;
}

std::optional<std::string> normalize_secret(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = utils::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::optional<std::string>> get_secret_pref(const platform::AppHandle& app, std::string_view key) {
  auto value = store_for(app, key)->get();
  if (!value) return fail(std::move(value.error()));
  if (!*value) return std::optional<std::string>{};
  // Values are trimmed on reading too, because an item written by other means than set_secret_pref
  // may carry whitespace or be blank.
  return normalize_secret(**value);
}

Result<void> set_secret_pref(const platform::AppHandle& app, std::string_view key, std::string_view value) {
  auto normalized = normalize_secret(value);
  // Input of only spaces ends up here as a delete, so this path does not store a blank secret.
  if (!normalized) return delete_secret_pref(app, key);
  if (auto stored = store_for(app, key)->set(*normalized); !stored) return fail(std::move(stored.error()));
  return {};
}

Result<void> delete_secret_pref(const platform::AppHandle& app, std::string_view key) {
  if (auto removed = store_for(app, key)->remove(); !removed) return fail(std::move(removed.error()));
  return {};
}

Result<std::optional<std::string>> get_effective_openai_api_key(const platform::AppHandle& app) {
  return effective(app, env::openai_api_key_for_app(app), kOpenaiApiKey);
}

Result<std::optional<std::string>> get_effective_openrouter_api_key(const platform::AppHandle& app) {
  return effective(app, env::openrouter_api_key_for_app(app), kOpenrouterApiKey);
}

Result<std::optional<std::string>> get_effective_openai_compatible_api_key(const platform::AppHandle& app) {
  return effective(app, env::openai_compatible_api_key_for_app(app), kOpenaiCompatibleApiKey);
}

// A missing key is no error: the credential comes back with an empty api_key beside the base
// address, and the caller must check for it.
Result<ProviderCredential> get_effective_openai_provider_credential(const platform::AppHandle& app) {
  auto key = TRY(get_effective_openai_api_key(app));
  return ProviderCredential{std::move(key), std::string(kOpenaiApiBase)};
}

Result<ProviderCredential> get_effective_openrouter_provider_credential(const platform::AppHandle& app) {
  auto key = TRY(get_effective_openrouter_api_key(app));
  return ProviderCredential{std::move(key), std::string(kOpenrouterApiBase)};
}

}  // namespace ravlin::storage::secrets
