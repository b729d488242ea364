#pragma once
// Where one secret is kept: the Keychain (a generic-password item of the
// service "com.halvenbrix.ravlin", account = the secret's key) or, in the
// hermetic mode, one private file. A store object serves one secret.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace ravlin::storage::credential_store {

inline constexpr std::string_view kKeychainService = "com.halvenbrix.ravlin";

struct CredentialStoreError {
  enum class Kind { Keychain, Storage };
  Kind kind = Kind::Storage;
  std::string detail;  // the Keychain service's or the file system's message

  // "keychain operation failed: {}" or "credential store operation failed: {}".
  std::string message() const;
  bool operator==(const CredentialStoreError&) const = default;
};

template <typename T>
using StoreResult = std::expected<T, CredentialStoreError>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual StoreResult<std::optional<std::string>> get() const = 0;
  virtual StoreResult<void> set(std::string_view value) const = 0;
  // A secret that does not exist is no error.
  virtual StoreResult<void> remove() const = 0;
};

class KeychainStore final : public CredentialStore {
 public:
  KeychainStore(platform::AppHandle app, std::string service, std::string account)
      : app_(std::move(app)), service_(std::move(service)), account_(std::move(account)) {}

  StoreResult<std::optional<std::string>> get() const override;
  StoreResult<void> set(std::string_view value) const override;
  StoreResult<void> remove() const override;

  // Whether a failed delete only says that there was no such item.
  static bool is_no_entry_message(std::string_view message);

 private:
  platform::AppHandle app_;
  std::string service_;
  std::string account_;
};

// One secret per file: written atomically, 0600, in a folder kept 0700.
class FileStore final : public CredentialStore {
 public:
  explicit FileStore(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  StoreResult<std::optional<std::string>> get() const override;
  StoreResult<void> set(std::string_view value) const override;
  StoreResult<void> remove() const override;

 private:
  std::filesystem::path path_;
};

}  // namespace ravlin::storage::credential_store
