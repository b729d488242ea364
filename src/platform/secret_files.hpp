#pragma once
// PLATFORM LAYER: secrets kept in files, where macOS has the Keychain.
//
// SecretFileStore keeps one secret per file in one folder: the folder is made
// (and kept) 0700, every file is written atomically with mode 0600. The values
// are in the clear on disk, protected only by these modes: this is the Linux
// stand-in for the Keychain, not an encrypted store.
//
// Keychain gives the Keychain's generic-password calls (service, account) on
// top of it, one folder per service under "keychain" in the app data folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::platform {

class SecretFileStore {
 public:
  explicit SecretFileStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& folder() const { return folder_; }

  // `name` is a plain file name: not empty, not "." or "..", no "/" and no NUL.
  // Nothing when there is no such secret. Text that is not UTF-8 is an error.
  Result<std::optional<std::string>> get(std::string_view name) const;
  Result<void> set(std::string_view name, std::string_view value) const;
  // A secret that does not exist is no error.
  Result<void> remove(std::string_view name) const;

 private:
  Result<std::filesystem::path> file_of(std::string_view name) const;

  std::filesystem::path folder_;
};

class Keychain {
 public:
  explicit Keychain(std::filesystem::path root) : root_(std::move(root)) {}

  Result<std::optional<std::string>> get_password(std::string_view service, std::string_view account) const;
  Result<void> set_password(std::string_view service, std::string_view account, std::string_view password) const;
  // Deleting an item that does not exist is no error.
  Result<void> delete_password(std::string_view service, std::string_view account) const;

  // The file name that holds an account's secret: letters, digits, '-' and
  // '_' stay, every other byte becomes "%XX", so different names never share
  // a file; the empty name becomes "%".
  static std::string encode_name(std::string_view name);

 private:
  SecretFileStore store_of(std::string_view service) const;

  std::filesystem::path root_;
};

}  // namespace ravlin::platform
