#pragma once
// Desktop notifications about drift: a system built outside the application,
// or uncommitted changes in the configuration. One notification is shown
// per distinct (count, HEAD) state of uncommitted changes, again only once
// the drift went away or changed; every external build is shown.

#include <optional>
#include <string>

#include "platform/app.hpp"
#include "shared_types/git_status.hpp"

namespace ravlin::state::drift_notifications {

inline constexpr std::string_view kExternalBuildId = "external-build";

struct DriftNotification {
  std::string id;
  std::string title;
  std::string body;
  bool operator==(const DriftNotification&) const = default;
};

// The notification a status and an external-build sighting call for.
std::optional<DriftNotification> choose(const std::optional<shared_types::GitStatus>& status, bool external_build_seen);

// Posts the notification to the application unless the same one was posted
// last (the application remembers it), or forgets the last one when there is
// nothing to tell.
void maybe_notify(const platform::AppHandle& app, const std::optional<shared_types::GitStatus>& status,
                  bool external_build_seen);

}  // namespace ravlin::state::drift_notifications
