#pragma once
// The back end's record of the user's journey through onboarding
// ("onboarding-state.json", event "onboarding_state_changed"). Whether the
// front end shows the onboarding flow is decided by the completion latch
// `completedAt`, not re-derived from preferences: finishing onboarding is a
// fact about the past, while current state (a cleared host, a revoked
// permission) can regress.
//
// Every key may be missing (an empty object is the initial state); stored
// files refuse a repeated key (refuses_repeated_keys below): read them with
// wire::from_input_text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/record.hpp"

namespace ravlin::shared_types {

struct OnboardingState {
  std::optional<std::int64_t> completed_at;  // Unix seconds, as the other two times
  std::optional<std::int64_t> mac_scanned_at;
  bool login_decided = false;
  std::optional<std::int64_t> last_build_at;
  std::optional<std::string> provisional_config_dir;
  bool operator==(const OnboardingState&) const = default;
};

const wire::RecordInfo<OnboardingState>& wire_info(wire::Tag<OnboardingState>);
constexpr bool refuses_repeated_keys(wire::Tag<OnboardingState>) { return true; }

// What the import that waits for its flake choice put into a folder that
// was there before (empty): the folder, links resolved, and the names of the
// entries the import made in it.
struct PendingImportFill {
  std::string dir;
  std::vector<std::string> entries;
  bool operator==(const PendingImportFill&) const = default;
};

const wire::RecordInfo<PendingImportFill>& wire_info(wire::Tag<PendingImportFill>);

// The folders this application made for an import or a new configuration,
// kept in "created-config-dirs.json" in the application data folder, each
// with links resolved as it stood when it was made. Only these folders are
// ever deleted by the configuration bookkeeping; in a folder that was there
// before, discarding the pending import removes only what it put there.
struct CreatedConfigDirs {
  std::vector<std::string> dirs;
  std::optional<PendingImportFill> pending_fill;
  bool operator==(const CreatedConfigDirs&) const = default;
};

const wire::RecordInfo<CreatedConfigDirs>& wire_info(wire::Tag<CreatedConfigDirs>);

}  // namespace ravlin::shared_types
