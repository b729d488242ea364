#pragma once
// The four limits of an agent run, kept with the configuration itself:
// "settings.json" in the ".ravlin" folder of the configuration directory
// (config_dir::ConfiguredRepoScopedJson), so that they travel with the
// repository. Held in an observable that sends "user_preferences_changed"
// and writes the file on every change; listed in the developer settings
// panel as "UserPreferences".
//
// The declared bounds are published in the panel description and the JSON
// Schema only: any value that fits a field's width is kept as it is.

#include <cstdint>
#include <optional>
#include <string_view>

#include "observable/observable.hpp"
#include "platform/app.hpp"
#include "utils/error.hpp"
#include "wire/record.hpp"

namespace ravlin::state::agent_limits {

inline constexpr std::string_view kChangedEvent = "user_preferences_changed";

struct UserPreferences {
  std::uint64_t max_iterations = 25;        // legacy iteration cap
  std::uint32_t max_token_budget = 750000;  // provider-reported tokens before the run stops
  std::uint64_t max_build_attempts = 5;     // failed builds before the run gives up
  std::uint64_t max_output_tokens = 32768;  // completion tokens requested per model call
  bool operator==(const UserPreferences&) const = default;
};

const wire::RecordInfo<UserPreferences>& wire_info(wire::Tag<UserPreferences>);

using UserPreferencesObservable = observable::Observable<UserPreferences>;

// Loads the record from the configuration directory's settings file
// (defaults when nothing is stored; a file that is not usable is moved aside
// first) and attaches the event, then that file as persister.
Result<UserPreferencesObservable> load_observable(const platform::AppHandle& app);

// A copy of the record; nothing when its observable is not managed.
std::optional<UserPreferences> try_read(const platform::AppHandle& app);

// A change of some limits; an absent one keeps its value.
struct Update {
  std::optional<std::uint64_t> max_iterations;
  std::optional<std::uint32_t> max_token_budget;
  std::optional<std::uint64_t> max_build_attempts;
  std::optional<std::uint64_t> max_output_tokens;

  static Update iterations(std::uint64_t v) {
    Update u;
    u.max_iterations = v;
    return u;
  }
  static Update output_tokens(std::uint64_t v) {
    Update u;
    u.max_output_tokens = v;
    return u;
  }
  static Update token_budget(std::uint32_t v) {
    Update u;
    u.max_token_budget = v;
    return u;
  }
};

// Stores, announces and persists only when the record changes. Fails with
// "UserPreferences observable is not managed".
Result<void> write(const platform::AppHandle& app, const Update& update);

}  // namespace ravlin::state::agent_limits
