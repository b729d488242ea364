/*
 * Builds the release addresses and the update manifest that carries one of them. The signature
 * address is derived from the archive address, so a change to the path layout reaches both.
 */
#include "updater_pin/manifest.hpp"

#include <fmt/format.h>

#include "platform/updater/updater.hpp"
#include "wire/json.hpp"

namespace ravlin::updater_pin {

std::string archive_url(std::string_view base_url, std::string_view version) {
  return fmt::format("{}/{}/ravlin.app.tar.gz", base_url, version);
}

std::string signature_url(std::string_view base_url, std::string_view version) {
  return archive_url(base_url, version) + ".sig";
}

std::string build_manifest_json(std::string_view base_url, std::string_view version, std::string_view signature) {
  wire::Value platform = wire::Value::object();
  platform["signature"] = std::string(signature);
  platform["url"] = archive_url(base_url, version);
  wire::Value manifest = wire::Value::object();
  manifest["notes"] = fmt::format("Pinned to v{} (developer install)", version);
  manifest["platforms"] = wire::Value::object();
  // The local variable platform does not hide the namespace here, because a name before :: is
  // looked up among namespaces, types and templates only. The move empties the variable, so its
  // keys are set beforehand.
  manifest["platforms"][std::string(platform::updater::kPlatformKey)] = std::move(platform);
  manifest["pub_date"] = std::string(kPinnedPubDate);
  manifest["version"] = std::string(kPinnedManifestVersion);
  return wire::dump(manifest, wire::Style::Compact);
}

}  // namespace ravlin::updater_pin
