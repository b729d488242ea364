/*
 * Describes the payloads of three Nix events: progress during the installation, its end, and the
 * end of a darwin-rebuild prefetch. Members marked with `skip_if_absent` are left out when they
 * have no value, so listeners must cope with missing keys.
 */
#include "shared_types/nix_events.hpp"

namespace ravlin::shared_types {

using wire::field;

const wire::RecordInfo<NixInstallProgress>& wire_info(wire::Tag<NixInstallProgress>) {
  using T = NixInstallProgress;
  // `downloaded` and `total` are skipped independently, so a step may carry its phase alone, and a
  // share can be worked out only when both are there.
  static const auto info = wire::record<T>("NixInstallProgress",
                                           "One step of the Nix installation (event \"nix:install:progress\").",
                                           {
                                               field<&T::phase>("phase"),
                                               field<&T::downloaded>("downloaded").skip_if_absent().marked_optional(),
                                               field<&T::total>("total").skip_if_absent().marked_optional(),
                                           });
  return info;
}

const wire::RecordInfo<NixInstallEnd>& wire_info(wire::Tag<NixInstallEnd>) {
  using T = NixInstallEnd;
  // The keys of several words keep their snake case here, as in `nix_version`, where the history
  // and launchd records use camel case; listeners depend on that spelling. `ok` and `code` are not
  // marked to be skipped.
  static const auto info = wire::record<T>(
      "NixInstallEnd", "The end of the Nix installation (event \"nix:install:end\").",
      {
          field<&T::ok>("ok"),
          field<&T::code>("code"),
          field<&T::nix_version>("nix_version").skip_if_absent().marked_optional(),
          field<&T::darwin_rebuild_available>("darwin_rebuild_available").skip_if_absent().marked_optional(),
          field<&T::error_type>("error_type").skip_if_absent().marked_optional(),
          field<&T::error>("error").skip_if_absent().marked_optional(),
      });
  return info;
}

const wire::RecordInfo<DarwinRebuildPrefetchEnd>& wire_info(wire::Tag<DarwinRebuildPrefetchEnd>) {
  using T = DarwinRebuildPrefetchEnd;
  // `ok` tells the outcome in every event, and `error` appears only when it holds a text.
  static const auto info = wire::record<T>("DarwinRebuildPrefetchEnd",
                                           "The end of a darwin-rebuild prefetch (event \"nix:darwin-rebuild:end\").",
                                           {
                                               field<&T::ok>("ok"),
                                               field<&T::error>("error").skip_if_absent().marked_optional(),
                                           });
  return info;
}

}  // namespace ravlin::shared_types
