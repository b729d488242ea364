#include "updater_pin/install_version.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "http_client/client.hpp"
#include "http_client/status.hpp"
#include "http_client/url.hpp"
#include "logging/log.hpp"
#include "platform/updater/updater.hpp"
#include "state/preferences.hpp"
#include "updater_pin/manifest.hpp"
#include "updater_pin/server.hpp"
#include "utils/text.hpp"

namespace ravlin::updater_pin {

namespace {

std::unexpected<std::string> failed(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::expected<void, std::string> check_version_text(std::string_view version) {
  const bool allowed = std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
           c == '-';
  });
  if (!allowed || version.starts_with('.') || version.find("..") != std::string_view::npos) {
    return failed(fmt::format(
        "invalid version \"{}\": a release version has only letters, digits, '.', '+' and '-' (no leading '.', "
        "no '..')",
        utils::truncate_with_ellipsis(version, 80)));
  }
  return {};
}

std::expected<void, std::string> install_version_impl(const platform::AppHandle& app, const std::string& version,
                                                      std::stop_token stop) {
  if (utils::trim_unicode(version).empty()) return failed("version cannot be empty");
  if (auto checked = check_version_text(version); !checked) return checked;
  const auto facility = platform::updater::UpdaterFacility::of(app);
  if (!facility) return failed(std::string(kUpdaterUnavailable));
  logging::info(kServerLogTarget, "[developer] install_version requested: {}", version);

  const std::string& base = facility->config().release_base_url;
  auto request = http_client::Request::get(signature_url(base, version));
  request.stop = stop;
  auto response = http_client::logged().open(std::move(request));
  if (!response) return failed(fmt::format("failed to fetch signature: {}", response.error()));
  if (!response->is_success()) {
    return failed(fmt::format("signature fetch returned HTTP {} for version {} (does that release exist?)",
                              http_client::status_text(response->status()), version));
  }
  auto signature = response->read_to_string();
  if (!signature) return failed(fmt::format("failed to read signature body: {}", signature.error()));

  auto manifest = std::make_shared<const std::string>(build_manifest_json(base, version, *signature));
  auto listener = Listener::bind_loopback();
  if (!listener) return failed(fmt::format("failed to bind manifest server: {}", listener.error()));
  auto port = listener->port();
  if (!port) return failed(fmt::format("failed to read manifest server port: {}", port.error()));
  const auto limits = app.try_state<ManifestServerLimits>();
  auto server = serve_manifest(app, std::move(*listener), manifest, limits ? *limits : ManifestServerLimits{});
  if (!server) return failed(fmt::format("failed to bind manifest server: {}", server.error()));

  const std::string manifest_url = fmt::format("http://127.0.0.1:{}/manifest.json", *port);
  if (auto parsed = http_client::url::origin(manifest_url); !parsed) {
    return failed(fmt::format("invalid manifest URL: {}", parsed.error()));
  }
  auto builder = facility->with_manifest_urls({manifest_url});
  if (!builder) return failed(fmt::format("updater endpoints rejected: {}", builder.error()));
  auto updater = builder->build();
  if (!updater) return failed(fmt::format("updater build failed: {}", updater.error()));
  auto update = updater->check(stop);
  if (!update) return failed(fmt::format("updater check failed: {}", update.error()));
  if (!*update) return failed("updater returned no update (unexpected)");
  if (auto installed = updater->download_and_install(**update, stop); !installed) {
    return failed(fmt::format("download_and_install failed: {}", installed.error()));
  }
  if (auto stored = state::preferences::write(app, state::preferences::changes::pinned_version(version)); !stored) {
    return failed(fmt::format("failed to persist pinned version: {}", stored.error()));
  }
  logging::info(kServerLogTarget, "[developer] install_version({}) succeeded", version);
  return {};
}

}  // namespace ravlin::updater_pin
