// PLATFORM LAYER: secret files (see secret_files.hpp).
#include "platform/secret_files.hpp"

#include "os/files.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace ravlin::platform {

namespace fs = std::filesystem;

// Keeps each secret in a file of its own, reached only through a name check that holds it inside
// its folder. Keychain escapes service and account into names that pass this check, the service
// choosing the folder and the account the file. Reads and removals go straight to the file, while
// writes first make the folders private.
Result<fs::path> SecretFileStore::file_of(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail("invalid secret name `{}`", utils::to_valid_utf8(name));
  }
  return folder_ / std::string(name);
}

Result<std::optional<std::string>> SecretFileStore::get(std::string_view name) const {
  const fs::path file = TRY(file_of(name));
  auto bytes = TRY(utils::read_file_if_exists(file));
  if (!bytes) return std::optional<std::string>{};
  // If conversion changes the bytes they were not valid UTF-8; failing here keeps altered text
  // from being returned as the secret.
  if (utils::to_valid_utf8(*bytes) != *bytes) return fail("{}: stream did not contain valid UTF-8", file.string());
  return bytes;
}

Result<void> SecretFileStore::set(std::string_view name, std::string_view value) const {
  const fs::path file = TRY(file_of(name));
  TRY_VOID(utils::create_private_dirs(folder_));
  // The folder may predate us with a wider mode.
  if (auto set = os::chmod(folder_.c_str(), 0700); !set) return fail(Error::from_errno(folder_.string(), set.error()));
  // Written last, so the value reaches the disk only after the folder has been closed to other
  // users.
  return utils::write_file_atomic(file, value, 0600);
}

Result<void> SecretFileStore::remove(std::string_view name) const {
  const fs::path file = TRY(file_of(name));
  // ENOENT also covers a folder that was never made, so removing before the first set succeeds.
  if (auto removed = os::unlink(file.c_str()); !removed && removed.error().code != ENOENT)
    return fail(Error::from_errno(file.string(), removed.error()));
  return {};
}

std::string Keychain::encode_name(std::string_view name) {
  // A lone "%" cannot clash with an escaped byte, which has two hex digits after it.
  if (name.empty()) return "%";
  std::string out;
  // Unsigned, so bytes above 0x7F format as 80 to FF instead of as negative numbers. "a.b/c"
  // becomes "a%2Eb%2Fc": with dots and slashes escaped, the result passes file_of.
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

SecretFileStore Keychain::store_of(std::string_view service) const {
  return SecretFileStore(root_ / encode_name(service));
}

Result<std::optional<std::string>> Keychain::get_password(std::string_view service, std::string_view account) const {
  return store_of(service).get(encode_name(account));
}

Result<void> Keychain::set_password(std::string_view service, std::string_view account,
                                    std::string_view password) const {
  // The keychain folder itself is private too, not only each service folder.
  TRY_VOID(utils::create_private_dirs(root_));
  return store_of(service).set(encode_name(account), password);
}

Result<void> Keychain::delete_password(std::string_view service, std::string_view account) const {
  return store_of(service).remove(encode_name(account));
}

}  // namespace ravlin::platform
