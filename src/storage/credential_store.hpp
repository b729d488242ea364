#pragma once
// Where one secret is kept: the Keychain (a generic-password item of the
// service "com.halvenbrix.ravlin", account = the secret's key) or, in the
// hermetic mode, one private file. A store object serves one secret.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::storage::credential_store {

inline constexpr std::string_view kKeychainService = "com.halvenbrix.ravlin";

// The kind of a store's failure, the payload of its errors. The error reads
// "keychain operation failed: {}" or "credential store operation failed: {}"
// with the whole chain of the Keychain service's or the file system's error,
// which stays under it.
struct CredentialStoreError {
  enum class Kind { Keychain, Storage };
  Kind kind = Kind::Storage;
  bool operator==(const CredentialStoreError&) const = default;

  static Error keychain(const Error& cause);
  static Error storage(const Error& cause);
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Result<std::optional<std::string>> get() const = 0;
  virtual Result<void> set(std::string_view value) const = 0;
  // A secret that does not exist is no error.
  virtual Result<void> remove() const = 0;
};

class KeychainStore final : public CredentialStore {
 public:
  KeychainStore(platform::AppHandle app, std::string service, std::string account)
      : app_(std::move(app)), service_(std::move(service)), account_(std::move(account)) {}

  Result<std::optional<std::string>> get() const override;
  Result<void> set(std::string_view value) const override;
  Result<void> remove() const override;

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

  Result<std::optional<std::string>> get() const override;
  Result<void> set(std::string_view value) const override;
  Result<void> remove() const override;

 private:
  std::filesystem::path path_;
};

}  // namespace ravlin::storage::credential_store
