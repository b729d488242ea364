/*
 * Describes the answer about where the application runs from, in which a missing key carries
 * meaning of its own.
 */
#include "shared_types/install_location.hpp"

namespace ravlin::shared_types {

using wire::field;

const wire::RecordInfo<InstallLocationState>& wire_info(wire::Tag<InstallLocationState>) {
  using S = InstallLocationState;
  // `inApplicationsDir` is false both for a misplaced bundle and for a process without any bundle,
  // so a reader has to look at `bundlePath` to tell them apart. For that reason the path is left
  // out when absent: a development run yields `inApplicationsDir` alone, while a misplaced
  // application yields false together with its path.
  static const auto info = wire::record<S>(
      "InstallLocationState",
      "Result of inspecting the running app's install location.\n"
      "\n"
      "The frontend shows a \"move to /Applications\" warning when the app runs from a `.app`\n"
      "bundle that is not in `/Applications` (for instance still on the mounted disk image). A\n"
      "missing `bundlePath` means the process is not running from a bundle at all (development and\n"
      "test runs), which the frontend treats as \"check not applicable\" rather than \"misplaced\",\n"
      "so such runs show no false warning.",
      {
          field<&S::in_applications_dir>("inApplicationsDir",
                                         "True when the `.app` bundle's parent directory is `/Applications`."),
          field<&S::bundle_path>("bundlePath",
                                 "Absolute path to the detected `.app` bundle; absent when the process is not\n"
                                 "running from inside a bundle.")
              .skip_if_absent()
              .marked_optional(),
      });
  return info;
}

}  // namespace ravlin::shared_types
