#include "storage/credential_store.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/secret_files.hpp"

namespace ravlin::storage::credential_store {

namespace {

constexpr std::string_view kTarget = "ravlin::storage::credential_store";

std::unexpected<CredentialStoreError> keychain_error(const Error& e) {
  return std::unexpected(CredentialStoreError{CredentialStoreError::Kind::Keychain, e.full_message()});
}

std::unexpected<CredentialStoreError> storage_error(const Error& e) {
  return std::unexpected(CredentialStoreError{CredentialStoreError::Kind::Storage, e.full_message()});
}

platform::SecretFileStore folder_store(const std::filesystem::path& file) {
  return platform::SecretFileStore(file.parent_path());
}

}  // namespace

std::string CredentialStoreError::message() const {
  return kind == Kind::Keychain ? fmt::format("keychain operation failed: {}", detail)
                                : fmt::format("credential store operation failed: {}", detail);
}

StoreResult<std::optional<std::string>> KeychainStore::get() const {
  auto keychain = app_.keychain();
  if (!keychain) return keychain_error(keychain.error());
  auto value = keychain->get_password(service_, account_);
  if (!value) return keychain_error(value.error());
  if (*value) logging::debug(kTarget, "credential accessed from keychain: {}", account_);
  return std::move(*value);
}

StoreResult<void> KeychainStore::set(std::string_view value) const {
  auto keychain = app_.keychain();
  if (!keychain) return keychain_error(keychain.error());
  if (auto stored = keychain->set_password(service_, account_, value); !stored) return keychain_error(stored.error());
  return {};
}

bool KeychainStore::is_no_entry_message(std::string_view message) {
  std::string lower(message);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("no matching entry") != std::string::npos || lower.find("not found") != std::string::npos;
}

StoreResult<void> KeychainStore::remove() const {
  auto keychain = app_.keychain();
  if (!keychain) return keychain_error(keychain.error());
  if (auto removed = keychain->delete_password(service_, account_); !removed) {
    if (is_no_entry_message(removed.error().full_message())) return {};  // already gone
    return keychain_error(removed.error());
  }
  return {};
}

StoreResult<std::optional<std::string>> FileStore::get() const {
  auto value = folder_store(path_).get(path_.filename().string());
  if (!value) return storage_error(value.error());
  return std::move(*value);
}

StoreResult<void> FileStore::set(std::string_view value) const {
  // Written to a new private file and renamed into place, so the secret is
  // never readable by others, not even while it is written, and a link at
  // the path is replaced rather than followed.
  if (auto stored = folder_store(path_).set(path_.filename().string(), value); !stored) {
    return storage_error(stored.error());
  }
  return {};
}

StoreResult<void> FileStore::remove() const {
  if (auto removed = folder_store(path_).remove(path_.filename().string()); !removed) {
    return storage_error(removed.error());
  }
  return {};
}

}  // namespace ravlin::storage::credential_store
