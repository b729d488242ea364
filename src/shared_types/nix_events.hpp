#pragma once
// Payloads of the events that report the installation of Nix
// ("nix:install:progress", "nix:install:end") and the standalone prefetch of
// darwin-rebuild ("nix:darwin-rebuild:end"). Written only; absent members are
// left out of the object.

#include <cstdint>
#include <optional>
#include <string>

#include "wire/record.hpp"

namespace ravlin::shared_types {

// One step of the installation. `downloaded` and `total` (the Content-Length,
// 0 when the server sent none) are present while downloading only.
struct NixInstallProgress {
  std::string phase;  // "downloading", "waiting-for-installer" or "prefetching"
  std::optional<std::uint64_t> downloaded;
  std::optional<std::uint64_t> total;
  bool operator==(const NixInstallProgress&) const = default;
};

// The one end of an installation: success carries the Nix version and
// darwin-rebuild's availability, failure the error class and its text.
struct NixInstallEnd {
  bool ok = false;
  std::int32_t code = 0;  // 0 on success, -1 on failure
  std::optional<std::string> nix_version;
  std::optional<bool> darwin_rebuild_available;
  // "download_failed", "installer_failed", "timeout", "darwin_rebuild" or "internal".
  std::optional<std::string> error_type;
  std::optional<std::string> error;
  bool operator==(const NixInstallEnd&) const = default;
};

// The end of a standalone darwin-rebuild prefetch.
struct DarwinRebuildPrefetchEnd {
  bool ok = false;
  std::optional<std::string> error;  // present only when `ok` is false
  bool operator==(const DarwinRebuildPrefetchEnd&) const = default;
};

const wire::RecordInfo<NixInstallProgress>& wire_info(wire::Tag<NixInstallProgress>);
const wire::RecordInfo<NixInstallEnd>& wire_info(wire::Tag<NixInstallEnd>);
const wire::RecordInfo<DarwinRebuildPrefetchEnd>& wire_info(wire::Tag<DarwinRebuildPrefetchEnd>);

}  // namespace ravlin::shared_types
