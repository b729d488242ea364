#pragma once
// Whether the privileged helper daemon can be used: its registration with
// launchd through ServiceManagement and its socket (answer of the procedures
// `darwin.helperStatus`, `darwin.helperRegister` and
// `darwin.helperUnregister`). Written only.

#include <optional>
#include <string>
#include <string_view>

#include "wire/record.hpp"

namespace ravlin::shared_types {

// The daemon's launchd label.
inline constexpr std::string_view kHelperLabel = "com.halvenbrix.ravlin.helper";

struct HelperServiceStatus {
  std::string label{kHelperLabel};
  bool available = false;         // the framework answered with a status
  bool registered = false;        // any status but "notRegistered"
  bool authorized = false;        // the status is "enabled"
  bool socket_available = false;  // the daemon's socket exists
  // The status name, or the framework's error when it gave no status.
  std::optional<std::string> detail;
  bool operator==(const HelperServiceStatus&) const = default;
};

const wire::RecordInfo<HelperServiceStatus>& wire_info(wire::Tag<HelperServiceStatus>);

}  // namespace ravlin::shared_types
