#pragma once
// The installation-wide preferences while the application runs: loaded at
// start-up from "global-preferences.json" in the application data folder
// (with the one-time copy from the key-value file of earlier releases and two
// upgrades), held in an observable that sends "global_preferences_changed"
// and rewrites the file on every change.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "observable/observable.hpp"
#include "observable/persistence.hpp"
#include "platform/app.hpp"
#include "shared_types/prefs.hpp"
#include "utils/error.hpp"

namespace ravlin::state::preferences {

inline constexpr std::string_view kFileName = "global-preferences.json";
inline constexpr std::string_view kChangedEvent = "global_preferences_changed";
// Marks, in the key-value file, that the one-time copy of its preference keys is done.
inline constexpr std::string_view kMigratedFlag = "globalPreferencesMigratedV1";
// Onboarding facts that earlier releases kept in "global-preferences.json".
inline constexpr std::string_view kLegacyOnboardingKeys[] = {"onboardingMacScannedAt", "onboardingLoginDecided",
                                                             "onboardingLastBuildAt", "onboardingProvisionalConfigDir"};

using shared_types::GlobalPreferences;
using PreferencesObservable = observable::Observable<GlobalPreferences>;

// Builds the observable from the file (see the steps in preferences.cpp).
// Fails when the data folder cannot be resolved, the file exists but cannot
// be read, the key-value file cannot be saved after the copy, or the
// upgraded record cannot be written.
Result<PreferencesObservable> load_global_observable(const platform::AppHandle& app);

// Moves a deprecated model scalar into its provider's map entry (an existing
// entry wins; an empty scalar is only cleared); without a provider the
// scalar stays. Answers whether anything changed.
bool migrate_model_scalars_to_maps(GlobalPreferences& prefs);

// A change of the record, made on a copy.
using Change = std::function<void(GlobalPreferences&)>;

namespace changes {
Change repo_root(std::string root);
Change config_dir(std::string dir, std::string root);
Change pending_import_dir(std::optional<std::string> dir);
Change pinned_version(std::optional<std::string> version);
// Every field back to its default.
Change reset();
}  // namespace changes

// Applies the change under the write lock; stores, announces and persists
// only when the record changed. Fails with "GlobalPreferences observable is
// not managed".
Result<void> write(const platform::AppHandle& app, const Change& change);

// A copy of the current record; nothing when the observable is not managed.
std::optional<GlobalPreferences> try_read(const platform::AppHandle& app);

// A record loaded through a back-end: its defaults when nothing usable is
// stored (an unusable file is moved aside first).
template <wire::Encodable T>
Result<T> load_or_default(observable::persistence::Persistence& backend) {
  return observable::persistence::load_or_default<T>(backend);
}

}  // namespace ravlin::state::preferences
