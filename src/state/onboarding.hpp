#pragma once
// The onboarding lifecycle record while the application runs: loaded at
// start-up from "onboarding-state.json" (after the preferences loader, whose
// file may still hold the onboarding facts of earlier releases, which move
// here), held in an observable that sends "onboarding_state_changed" and
// rewrites the file on every change.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "observable/observable.hpp"
#include "platform/app.hpp"
#include "shared_types/onboarding.hpp"
#include "utils/error.hpp"

namespace ravlin::state::onboarding {

inline constexpr std::string_view kFileName = "onboarding-state.json";
inline constexpr std::string_view kChangedEvent = "onboarding_state_changed";

using shared_types::OnboardingState;
using OnboardingObservable = observable::Observable<OnboardingState>;

Result<OnboardingObservable> load_observable(const platform::AppHandle& app);

using Change = std::function<void(OnboardingState&)>;

namespace changes {
// The provisional configuration directory was replaced by another one.
Change provisional_replaced();
// The user set or picked a configuration directory.
Change clear_provisional_config_dir();
// A finalised apply: `lastBuildAt` := now (whole seconds; 0 before 1970).
Change record_build(const utils::Clock& clock);
// Every field back to its default.
Change reset();
// A directory created or imported during onboarding is provisional.
Change provisional_config_dir(std::string dir);
}  // namespace changes

// Applies the change under the write lock; stores, announces and persists
// only when the record changed. Fails with "OnboardingState observable is
// not managed".
Result<void> write(const platform::AppHandle& app, const Change& change);

std::optional<OnboardingState> try_read(const platform::AppHandle& app);

}  // namespace ravlin::state::onboarding
