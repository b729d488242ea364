#pragma once
// PLATFORM LAYER: the self-updater's manifest (see updater.hpp).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::platform::updater {

struct ManifestDownload {
  std::string url;
  std::string signature;
};

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, ManifestDownload, std::less<>> platforms;
};

// Reads a manifest: "version" (text) is required, "notes" and "pub_date"
// are text or null, "platforms" maps platform keys to objects with the texts
// "url" and "signature"; other keys are ignored. Fails with "invalid
// manifest: <reason>".
Result<Manifest> parse_manifest(std::string_view text);

}  // namespace ravlin::platform::updater
