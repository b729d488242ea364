/*
 * Reads, writes and deletes one secret in either the Keychain or a private file, behind the same
 * three operations. Each operation obtains its backend anew and wraps a backend failure with a
 * message and a kind. An empty optional from the backend passes through get as a success, so
 * callers can tell a missing secret from a failed read.
 */
#include "storage/credential_store.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "platform/secret_files.hpp"

namespace ravlin::storage::credential_store {

namespace {

constexpr std::string_view kTarget = "ravlin::storage::credential_store";

std::unexpected<Error> keychain_error(const Error& e) { return fail(CredentialStoreError::keychain(e)); }

std::unexpected<Error> storage_error(const Error& e) { return fail(CredentialStoreError::storage(e)); }

// The file's folder becomes the store and its file name the entry, so get, set and remove must
// split the path the same way to reach the same secret.
platform::SecretFileStore folder_store(const std::filesystem::path& file) {
  return platform::SecretFileStore(file.parent_path());
}

}  // namespace

// The payload records the kind, so code can tell the two stores' failures apart without parsing
// the message.
Error CredentialStoreError::keychain(const Error& cause) {
  return restated(cause, "keychain operation failed: {}", cause).with_payload(CredentialStoreError{Kind::Keychain});
}

Error CredentialStoreError::storage(const Error& cause) {
  return restated(cause, "credential store operation failed: {}", cause)
      .with_payload(CredentialStoreError{Kind::Storage});
}

Result<std::optional<std::string>> KeychainStore::get() const {
  auto keychain = app_.keychain();
  if (!keychain) return keychain_error(keychain.error());
  auto value = keychain->get_password(service_, account_);
  if (!value) return keychain_error(value.error());
  // The log line carries the account name and leaves the value out.
  if (*value) logging::debug(kTarget, "credential accessed from keychain: {}", account_);
  return std::move(*value);
}

Result<void> KeychainStore::set(std::string_view value) const {
  auto keychain = app_.keychain();
  if (!keychain) return keychain_error(keychain.error());
  if (auto stored = keychain->set_password(service_, account_, value); !stored) return keychain_error(stored.error());
  return {};
}

// Matching is by substring after lowercasing, so "No matching entry found" and "Item not found"
// both count.
bool KeychainStore::is_no_entry_message(std::string_view message) {
  std::string lower(message);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("no matching entry") != std::string::npos || lower.find("not found") != std::string::npos;
}

Result<void> KeychainStore::remove() const {
  auto keychain = app_.keychain();
  if (!keychain) return keychain_error(keychain.error());
  if (auto removed = keychain->delete_password(service_, account_); !removed) {
    // The match runs on the formatted error, so a change in how errors print can turn an absent
    // item into a reported failure.
    if (is_no_entry_message(fmt::format("{}", removed.error()))) return {};  // already gone
    return keychain_error(removed.error());
  }
  return {};
}

Result<std::optional<std::string>> FileStore::get() const {
  auto value = folder_store(path_).get(path_.filename().string());
  if (!value) return storage_error(value.error());
  return std::move(*value);
}

Result<void> FileStore::set(std::string_view value) const {
  // Written to a new private file and renamed into place, so the secret is
  // never readable by others, not even while it is written, and a link at
  // the path is replaced rather than followed.
  if (auto stored = folder_store(path_).set(path_.filename().string(), value); !stored) {
    return storage_error(stored.error());
  }
  return {};
}

Result<void> FileStore::remove() const {
  if (auto removed = folder_store(path_).remove(path_.filename().string()); !removed) {
    return storage_error(removed.error());
  }
  return {};
}

}  // namespace ravlin::storage::credential_store
