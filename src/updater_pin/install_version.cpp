/*
 * Runs the install as one straight sequence in which each step needs the result of the one before
 * and the first failure ends it with its own message. The version is checked before it becomes
 * part of an address, the signature is fetched before the manifest that contains it is built, and
 * the manifest is being served before the updater is asked to check. The pin is written last,
 * after the install has succeeded. The stop token is handed to the signature request, the update
 * check and the download.
 */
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

Result<void> check_version_text(std::string_view version) {
  // Compares plain ASCII ranges, so the result does not depend on the locale and bytes of
  // non-ASCII characters are refused. "1.2.0-beta+5" passes; "1/2" and "1..2" do not. Empty text
  // passes too, which is why install_version_impl tests for blank text first.
  const bool allowed = std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
           c == '-';
  });
  if (!allowed || version.starts_with('.') || version.find("..") != std::string_view::npos) {
    return fail(
        "invalid version \"{}\": a release version has only letters, digits, '.', '+' and '-' (no leading '.', "
        "no '..')",
        utils::truncate_with_ellipsis(version, 80));
  }
  return {};
}

Result<void> install_version_impl(const platform::AppHandle& app, const std::string& version, std::stop_token stop) {
  if (utils::trim_unicode(version).empty()) return fail("version cannot be empty");
  if (auto checked = check_version_text(version); !checked) return checked;
  const auto facility = platform::updater::UpdaterFacility::of(app);
  if (!facility) return fail(std::string(kUpdaterUnavailable));
  logging::info(kServerLogTarget, "[developer] install_version requested: {}", version);

  const std::string& base = facility->config().release_base_url;
  auto request = http_client::Request::get(signature_url(base, version));
  request.stop = stop;
  auto response = http_client::logged().open(std::move(request));
  if (!response) return fail(restated(response.error(), "failed to fetch signature: {}", response.error()));
  // An answer with an error status is still a response, so it needs its own test; otherwise the
  // error page would be taken for the signature.
  if (!response->is_success()) {
    return fail("signature fetch returned HTTP {} for version {} (does that release exist?)",
                http_client::status_text(response->status()), version);
  }
  auto signature = response->read_to_string();
  if (!signature) return fail(restated(signature.error(), "failed to read signature body: {}", signature.error()));

  auto manifest = std::make_shared<const std::string>(build_manifest_json(base, version, *signature));
  auto listener = Listener::bind_loopback();
  if (!listener) return fail(restated(listener.error(), "failed to bind manifest server: {}", listener.error()));
  // The port is chosen by the time the listener is bound, and it must be read before the listener
  // is moved into serve_manifest below.
  auto port = listener->port();
  if (!port) return fail(restated(port.error(), "failed to read manifest server port: {}", port.error()));
  const auto limits = app.try_state<ManifestServerLimits>();
  // The result stays in scope until the function returns, which covers both the check and the
  // download.
  auto server = serve_manifest(app, std::move(*listener), manifest, limits ? *limits : ManifestServerLimits{});
  if (!server) return fail(restated(server.error(), "failed to bind manifest server: {}", server.error()));

  const std::string manifest_url = fmt::format("http://127.0.0.1:{}/manifest.json", *port);
  if (auto parsed = http_client::url::origin(manifest_url); !parsed) {
    return fail(restated(parsed.error(), "invalid manifest URL: {}", parsed.error()));
  }
  auto builder = facility->with_manifest_urls({manifest_url});
  if (!builder) return fail(restated(builder.error(), "updater endpoints rejected: {}", builder.error()));
  auto updater = builder->build();
  if (!updater) return fail(restated(updater.error(), "updater build failed: {}", updater.error()));
  auto update = updater->check(stop);
  if (!update) return fail(restated(update.error(), "updater check failed: {}", update.error()));
  // A successful check can still hold no update; this test must come before the value is
  // dereferenced below.
  if (!*update) return fail("updater returned no update (unexpected)");
  if (auto installed = updater->download_and_install(**update, stop); !installed) {
    return fail(restated(installed.error(), "download_and_install failed: {}", installed.error()));
  }
  // Writing the pin only now keeps a failed download from leaving a pin to a version that was not
  // installed. If the write itself fails, the call reports failure although the install step has
  // already finished.
  if (auto stored = state::preferences::write(app, state::preferences::changes::pinned_version(version)); !stored) {
    return fail(restated(stored.error(), "failed to persist pinned version: {}", stored.error()));
  }
  logging::info(kServerLogTarget, "[developer] install_version({}) succeeded", version);
  return {};
}

}  // namespace ravlin::updater_pin
