#pragma once
// A release server on loopback for updater tests: a minisign key pair made
// for the test with Debian's `minisign`, update archives packed with `tar`
// from folders the test describes, their signatures, and files served by
// path (anything else answers 404).

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/updater/updater.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::testing {

// A minisign key pair in a folder of its own.
struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_text;    // the public key file
  std::string public_base64;  // how the updater is configured with it
};

class ReleaseServer {
 public:
  ReleaseServer();

  // A new key pair (the first one is made by the constructor: key()).
  MinisignKey make_key(std::string_view name);
  const MinisignKey& key() const { return key_; }

  // A gzip-compressed tar of one folder `top` holding the files (relative
  // path -> contents; a path ending in "*" is made executable without it).
  std::string pack(const std::map<std::string, std::string>& files, std::string_view top = "ravlin.app");
  // Packs whatever `tar` is given: arguments after "czf <archive> -C <dir>".
  std::string pack_raw(const std::filesystem::path& dir, const std::vector<std::string>& members);

  // The signature file of the bytes made with the key; `legacy` signs the
  // bytes themselves instead of their digest.
  std::string sign(std::string_view bytes, const MinisignKey& key, bool legacy = false);
  std::string sign(std::string_view bytes) { return sign(bytes, key_); }
  static std::string base64(std::string_view bytes);

  // Serves `body` at `path` with the status.
  void serve(std::string path, std::string body, int status = 200);
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<std::string> paths() const;

  // A manifest offering `version` with the archive at `archive_path` and the
  // signature text (base64 of the file) given.
  std::string manifest(std::string_view version, std::string_view archive_path, std::string_view signature,
                       std::optional<std::string> notes = std::string("Fixes"));

  // An updater configuration for this server and key, installing into
  // `install_root`, running `current_version`.
  platform::updater::UpdaterConfig config(const std::filesystem::path& install_root,
                                          std::string current_version = "0.33.1") const;

  const TempDir& tmp() const { return tmp_; }

 private:
  TempDir tmp_{"ravlin-release"};
  int counter_ = 0;
  MinisignKey key_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> files_;
  LoopbackServer server_;
};

// Every file below the folder (relative path -> contents), links shown as
// "-> target".
std::map<std::string, std::string> tree_of(const std::filesystem::path& dir);

}  // namespace ravlin::testing
