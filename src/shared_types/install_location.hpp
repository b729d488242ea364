#pragma once
// Whether the running application was started from an app bundle inside
// /Applications (answer of the procedure `system.installLocation`). Written
// only.

#include <optional>
#include <string>

#include "wire/record.hpp"

namespace ravlin::shared_types {

struct InstallLocationState {
  bool in_applications_dir = false;
  // Left out of the object when the process does not run from a bundle.
  std::optional<std::string> bundle_path;
  bool operator==(const InstallLocationState&) const = default;
};

const wire::RecordInfo<InstallLocationState>& wire_info(wire::Tag<InstallLocationState>);

}  // namespace ravlin::shared_types
