#pragma once
// The manifest of a pinned install: it offers one released version under the
// version number "9999.0.0", which is newer than any running version, so the
// self-updater always takes it; the real version is carried by the notes and
// the archive address.

#include <string>
#include <string_view>

namespace ravlin::updater_pin {

inline constexpr std::string_view kPinnedManifestVersion = "9999.0.0";
inline constexpr std::string_view kPinnedPubDate = "2020-01-01T00:00:00Z";

// "<base>/<version>/ravlin.app.tar.gz", the archive of a release.
std::string archive_url(std::string_view base_url, std::string_view version);
// The archive's signature file: the archive's address followed by ".sig".
std::string signature_url(std::string_view base_url, std::string_view version);

// The manifest as compact JSON with the keys of every object in ascending
// order: notes "Pinned to v<version> (developer install)", the platform
// "darwin-aarch64" with the signature as given and the archive address of
// the version on the release server `base_url`, pub_date and version. The
// version is used as given; nothing is checked.
std::string build_manifest_json(std::string_view base_url, std::string_view version, std::string_view signature);

}  // namespace ravlin::updater_pin
