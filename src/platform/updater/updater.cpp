// PLATFORM LAYER: the self-updater (see updater.hpp).
#include "platform/updater/updater.hpp"

#include <algorithm>

#include "http_client/client.hpp"
#include "http_client/log_url.hpp"
#include "http_client/status.hpp"
#include "http_client/url.hpp"
#include "logging/log.hpp"
#include "os/files.hpp"
#include "platform/executable.hpp"
#include "platform/updater/archive.hpp"
#include "platform/updater/build_config.hpp"
#include "platform/updater/manifest.hpp"
#include "utils/random.hpp"

namespace ravlin::platform::updater {

namespace {

// Finds a newer release through a manifest and puts its bundle in place of the installed one.
// UpdaterFacility owns one constant configuration, shared by pointer with the UpdaterBuilder and
// then the Updater it leads to; build() decodes the key and the running version once, so a bad
// setting shows up before any request. check() turns a manifest into an Update, and
// download_and_install() takes that Update through download, signature check, unpacking and swap,
// in that order. The files in between live in a Staging folder, which is removed on success and
// failure alike.
constexpr std::string_view kLog = "ravlin::platform::updater";

Result<void> require_secure(std::string_view url, std::string_view what) {
  if (http_client::url::is_https_or_loopback(url)) return {};
  return fail("refusing the {} address {}: only https, or plain http to this machine, is allowed", what,
              http_client::url_for_log(url));
}

// A folder beside the installed bundle (so the new bundle can be swapped in
// with a rename) that goes with everything in it when dropped.
class Staging {
 public:
  // For a bundle "/Apps/X.app" this makes "/Apps/.X.app.update-" plus eight characters of a fresh
  // UUID. The parent must already exist; it is never created here, so a wrong install root fails
  // before anything is downloaded.
  static Result<Staging> create(const std::filesystem::path& installed) {
    const std::filesystem::path parent = installed.parent_path();
    const std::filesystem::path dir = parent / ("." + installed.filename().string() + ".update-" +
                                                utils::uuid_v4().substr(0, 8));
    std::error_code ec;
    if (!std::filesystem::is_directory(parent, ec)) {
      return fail("the folder of the installed bundle '{}' does not exist", parent.string());
    }
    // create_directory answers false without an error when the folder is already there. That
    // counts as a failure too, because the destructor would otherwise delete a folder this object
    // did not make.
    if (!std::filesystem::create_directory(dir, ec) || ec) {
      return fail("cannot create '{}': {}", dir.string(), ec ? ec.message() : "it exists");
    }
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    return Staging(dir);
  }
  // The source is left with an empty path, which its destructor takes as nothing to remove.
  // Without that, the temporary in create() could delete the folder the new owner still uses.
  Staging(Staging&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    if (dir_.empty()) return;
    // A destructor has no way to return an error, so a failed removal is only logged.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (ec) logging::warn(kLog, "could not remove '{}': {}", dir_.string(), ec.message());
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit Staging(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// Downloads into `file`, feeding every piece to the verifier.
Result<void> download(const UpdaterConfig& config, const std::string& url, const std::filesystem::path& file,
                      minisign::Verifier& verifier, std::stop_token stop) {
  const auto client = http_client::logged_with_builder(
      http_client::ClientBuilder{}.stall_limit(1, config.download_stall_window));
  auto request = http_client::Request::get(url);
  request.stop = stop;
  auto stream = TRY(client.open(std::move(request)));
  // Checked before the file is created, so an error page is neither written to disk nor fed to the
  // verifier.
  if (!stream.is_success()) {
    return fail("Download request failed with status: {}", http_client::status_text(stream.status()));
  }
  // O_EXCL makes the open fail if the name is taken, so the file holds only the bytes of this
  // download.
  const auto fd = os::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fail("cannot create '{}': {}", file.string(), os_error_text(fd.error()));
  while (true) {
    // A failed read leaves through TRY; an empty chunk pointer or optional means the body has
    // ended.
    auto chunk = TRY(stream.next_chunk());
    if (!chunk) break;
    // The verifier gets the same bytes as the file, which saves reading the archive again. The
    // file counts for nothing until the caller's finish() has succeeded.
    verifier.update(*chunk);
    TRY_VOID(os::write_all(fd->get(), *chunk));
  }
  return {};
}

}  // namespace

std::string_view built_in_release_base_url() { return build_config::kReleaseBaseUrl; }
std::string_view built_in_public_key() { return build_config::kPublicKey; }

// The base must not end in a slash, or the result would hold two in a row.
std::string stable_manifest_url(std::string_view base_url) { return std::string(base_url) + "/latest.json"; }

Result<UpdaterConfig> built_in_config(const AppHandle& app) {
  UpdaterConfig config;
  config.release_base_url = std::string(built_in_release_base_url());
  config.endpoints = {stable_manifest_url(config.release_base_url)};
  config.public_key = std::string(built_in_public_key());
  config.current_version = app.context().version;
  const auto executable = TRY_CTX(current_executable(), "cannot find the running executable");
  // In a macOS bundle, "X.app/Contents/MacOS/x" goes up to "MacOS", then "Contents", then "X.app".
  // An executable run from another layout gives a folder that is not a bundle.
  config.install_root = executable.parent_path().parent_path().parent_path();
  return config;
}

// Updater ---------------------------------------------------------------------

Updater::Updater(std::shared_ptr<const UpdaterConfig> config, std::vector<std::string> endpoints,
                 minisign::PublicKey key, Version current)
    : config_(std::move(config)), endpoints_(std::move(endpoints)), key_(key), current_(std::move(current)) {}

// Endpoints are tried in order, and only a failed fetch or an unreadable manifest moves on to the
// next. Once a manifest parses, its answer is final, whether that is an update, none, or an error.
Result<std::optional<Update>> Updater::check(std::stop_token stop) const {
  const auto client = http_client::logged();
  std::optional<Error> last;
  for (const std::string& endpoint : endpoints_) {
    // The lambda gives TRY and fail a function of their own to return from, so one endpoint's
    // error lands in `fetched` instead of ending check().
    auto fetched = [&]() -> Result<Manifest> {
      auto request = http_client::Request::get(endpoint);
      request.timeout = config_->manifest_timeout;
      request.stop = stop;
      request.headers.add("Accept", "application/json");
      const auto response = TRY(client.send(std::move(request)));
      if (!response.is_success()) {
        return fail("the manifest request to {} returned {}", http_client::url_for_log(endpoint),
                    http_client::status_text(response.status));
      }
      return parse_manifest(response.body);
    }();
    if (!fetched) {
      logging::warn(kLog, "update manifest at {} not usable: {}", http_client::url_for_log(endpoint), fetched.error());
      last = std::move(fetched.error());
      continue;
    }
    const Manifest& manifest = *fetched;
    const Version offered = TRY_CTX(parse_version(manifest.version), "invalid manifest");
    // An equal version is no update either. With 1.2.0 running, offers of 1.2.0 and 1.2.0-rc.1
    // both give an empty optional, which is a success and not an error.
    if (offered <= current_) return std::optional<Update>{};
    const auto entry = manifest.platforms.find(config_->platform_key);
    // A newer version without a download for this platform is reported as an error, so it cannot
    // be mistaken for being up to date.
    if (entry == manifest.platforms.end()) {
      return fail("the manifest offers version {} but no download for the platform \"{}\"", manifest.version,
                  config_->platform_key);
    }
    return std::optional<Update>(Update{.version = manifest.version,
                                        .notes = manifest.notes,
                                        .pub_date = manifest.pub_date,
                                        .download_url = entry->second.url,
                                        .signature = entry->second.signature});
  }
  // With every endpoint failed, the caller gets the last one's error; the earlier ones are only in
  // the log. The message below is reached only when the endpoint list is empty.
  if (last) return std::unexpected(std::move(*last));
  return fail("no manifest endpoint is configured");
}

// Each early return drops `staging` and with it the partial download or unpacked files. The cheap
// checks come first, so a bad address, signature text or key id costs no download.
Result<void> Updater::download_and_install(const Update& update, std::stop_token stop) const {
  TRY_VOID(require_secure(update.download_url, "download"));
  const auto signature = TRY_CTX(minisign::decode_signature(update.signature), "invalid update signature");
  auto verifier = TRY(minisign::Verifier::start(key_, signature));
  if (config_->install_root.empty()) return fail("no installed bundle is configured");
  const Staging staging = TRY(Staging::create(config_->install_root));
  const std::filesystem::path archive = staging.dir() / "update.tar.gz";
  TRY_VOID(download(*config_, update.download_url, archive, verifier, stop));
  // Must stay ahead of unpack_bundle(), so that no archive is unpacked before its signatures have
  // held for all bytes received.
  TRY_VOID(verifier.finish());
  const std::filesystem::path unpacked = staging.dir() / "bundle";
  std::error_code ec;
  std::filesystem::create_directory(unpacked, ec);
  if (ec) return fail("cannot create '{}': {}", unpacked.string(), ec.message());
  const std::filesystem::path bundle = TRY(unpack_bundle(archive, unpacked));
  // The last point at which a stop request counts: swap_in() is not given the token.
  if (stop.stop_requested()) return fail("update cancelled");
  TRY_VOID(swap_in(bundle, config_->install_root));
  logging::info(kLog, "installed version {} into {}", update.version, config_->install_root.string());
  return {};
}

// UpdaterBuilder ----------------------------------------------------------------

Result<Updater> UpdaterBuilder::build() const {
  // Tested apart from decoding, so a build that ships no key gets its own message.
  if (config_->public_key.empty()) return fail("no update public key is configured");
  auto key = TRY_CTX(minisign::decode_public_key(config_->public_key), "invalid update public key");
  auto current = TRY_CTX(parse_version(config_->current_version), "invalid running version");
  return Updater(config_, endpoints_, key, std::move(current));
}

// UpdaterFacility -----------------------------------------------------------------

UpdaterFacility::UpdaterFacility(UpdaterConfig config)
    : config_(std::make_shared<const UpdaterConfig>(std::move(config))) {}

Result<void> UpdaterFacility::register_with(const AppHandle& app, UpdaterConfig config) {
  TRY_VOID(require_secure(config.release_base_url, "release server"));
  app.manage(std::make_shared<UpdaterFacility>(std::move(config)));
  return {};
}

std::shared_ptr<UpdaterFacility> UpdaterFacility::of(const AppHandle& app) { return app.try_state<UpdaterFacility>(); }

Result<UpdaterBuilder> UpdaterFacility::with_manifest_urls(std::vector<std::string> urls) const {
  // An empty list is refused here rather than later in check(). One bad URL rejects the whole
  // list, so no builder is made with only part of it.
  if (urls.empty()) return fail("no manifest URL given");
  for (const std::string& url : urls) {
    if (auto parsed = http_client::url::origin(url); !parsed) {
      return fail(
          restated(parsed.error(), "invalid manifest URL {}: {}", http_client::url_for_log(url), parsed.error()));
    }
    TRY_VOID(require_secure(url, "manifest"));
  }
  return UpdaterBuilder(config_, std::move(urls));
}

}  // namespace ravlin::platform::updater
