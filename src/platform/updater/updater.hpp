#pragma once
// PLATFORM LAYER: the desktop shell's self-updater.
//
// Registered at start-up (unless left out) with its configuration: the
// release server's address, the manifest endpoints (the stable channel's
// manifest by default), the update-signing public key and the installed
// application bundle. An update is found through a manifest:
//
//   {"version": "1.2.3", "notes": "...", "pub_date": "...",
//    "platforms": {"darwin-aarch64": {"url": "<archive>", "signature": "<sig>"}}}
//
// where "signature" is the base64 of the archive's minisign signature file,
// made with the key whose public half is configured. The archive is a
// gzip-compressed tar holding one folder: the new bundle.
//
// Manifests and archives come over https; plain http only from this
// machine's loopback address (a pinned install serves its manifest there).
// An archive is installed only when both of its signatures hold; the
// installed bundle is then swapped with the new one in one step, so it is
// either the old bundle or the new one, never a mixture.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/updater/minisign.hpp"
#include "platform/updater/version.hpp"
#include "utils/error.hpp"

namespace ravlin::platform::updater {

// The platform key under which manifests list this machine's download.
inline constexpr std::string_view kPlatformKey = "darwin-aarch64";

struct UpdaterConfig {
  // The release server: https (plain http only to loopback), without a path.
  std::string release_base_url;
  // The manifest endpoints used unless replaced (with_manifest_urls).
  std::vector<std::string> endpoints;
  // The base64 text of the update-signing minisign public key file.
  std::string public_key;
  // The running application's version; only newer versions are offered.
  std::string current_version;
  std::string platform_key = std::string(kPlatformKey);
  // The installed application bundle that an install replaces.
  std::filesystem::path install_root;
  // Whole-request limit of a manifest fetch; downloads end when they stall.
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::seconds download_stall_window{60};
};

// The build's release server address ("https://..." without a path).
std::string_view built_in_release_base_url();
// The build's update-signing public key (base64 of the key file; may be empty
// in builds that ship no updates).
std::string_view built_in_public_key();

// "<base>/latest.json", the stable channel's manifest.
std::string stable_manifest_url(std::string_view base_url);

// The configuration of this build for the running application: the built-in
// release server and key, the stable manifest as endpoint, the application's
// version, and the bundle three levels above the running executable.
Result<UpdaterConfig> built_in_config(const AppHandle& app);

// An update that a manifest offers.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;  // base64 of the signature file
};

class Updater {
 public:
  // Fetches the manifest from the endpoints in turn (the first that answers
  // with a usable manifest counts) and answers the update it offers when its
  // version is newer than the running one, nothing otherwise.
  Result<std::optional<Update>> check(std::stop_token stop = {}) const;

  // Downloads the update's archive, checks it against the update's signature
  // and the configured key, unpacks it beside the installed bundle and swaps
  // the two. The installed bundle is unchanged unless everything succeeded.
  // A download answered outside 200-299 fails with "Download request failed
  // with status: <status>" ("404 Not Found").
  Result<void> download_and_install(const Update& update, std::stop_token stop = {}) const;

 private:
  friend class UpdaterBuilder;
  Updater(std::shared_ptr<const UpdaterConfig> config, std::vector<std::string> endpoints, minisign::PublicKey key,
          Version current);
  std::shared_ptr<const UpdaterConfig> config_;
  std::vector<std::string> endpoints_;
  minisign::PublicKey key_;
  Version current_;
};

class UpdaterBuilder {
 public:
  // Fails when the configured public key or the running version cannot be
  // read.
  Result<Updater> build() const;

 private:
  friend class UpdaterFacility;
  UpdaterBuilder(std::shared_ptr<const UpdaterConfig> config, std::vector<std::string> endpoints)
      : config_(std::move(config)), endpoints_(std::move(endpoints)) {}
  std::shared_ptr<const UpdaterConfig> config_;
  std::vector<std::string> endpoints_;
};

// The facility, kept in the application's managed state when registered.
class UpdaterFacility {
 public:
  explicit UpdaterFacility(UpdaterConfig config);

  // Registers the facility with the application (once; a second call
  // changes nothing). Fails when the release server address is not https or
  // loopback http.
  static Result<void> register_with(const AppHandle& app, UpdaterConfig config);
  // The registered facility; null when it was left out.
  static std::shared_ptr<UpdaterFacility> of(const AppHandle& app);

  const UpdaterConfig& config() const { return *config_; }

  // An updater of the configuration with these manifest URLs in place of the
  // configured endpoints. Fails for an empty list, a URL that does not parse
  // and one that is neither https nor http to loopback.
  Result<UpdaterBuilder> with_manifest_urls(std::vector<std::string> urls) const;
  // One with the configured endpoints.
  UpdaterBuilder builder() const { return UpdaterBuilder(config_, config_->endpoints); }

 private:
  std::shared_ptr<const UpdaterConfig> config_;
};

}  // namespace ravlin::platform::updater
