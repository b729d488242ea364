#include "state/onboarding.hpp"

#include <limits>

#include "env/env.hpp"
#include "observable/json_io.hpp"
#include "observable/persistence.hpp"
#include "state/preferences.hpp"
#include "utils/text.hpp"

namespace ravlin::state::onboarding {

namespace {

using observable::persistence::JsonFile;

// A JSON integer that fits a signed 64-bit value; floating-point numbers and
// everything else are not taken.
std::optional<std::int64_t> legacy_time(const wire::Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  return std::nullopt;
}

// Takes the onboarding facts that earlier releases kept in the preferences
// file into fields that are still unset, and removes those keys from that
// file. Answers whether a value was taken.
Result<bool> move_legacy_values(const platform::AppHandle& app, OnboardingState& state) {
  auto file = env::app_data_file(app, preferences::kFileName);
  if (!file) return false;
  const std::filesystem::path prefs_file = std::move(*file);
  auto stored = TRY(observable::json_io::read_json_file(prefs_file));
  if (!stored || !stored->is_object()) return false;
  wire::Value& object = *stored;
  bool took = false;
  auto find = [&](std::string_view key) -> const wire::Value* {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  if (const auto* v = find("onboardingMacScannedAt"); v && !state.mac_scanned_at) {
    if (auto t = legacy_time(*v)) state.mac_scanned_at = *t, took = true;
  }
  if (const auto* v = find("onboardingLoginDecided"); v && !state.login_decided) {
    if (*v == wire::Value(true)) state.login_decided = true, took = true;
  }
  if (const auto* v = find("onboardingLastBuildAt"); v && !state.last_build_at) {
    if (auto t = legacy_time(*v)) state.last_build_at = *t, took = true;
  }
  if (const auto* v = find("onboardingProvisionalConfigDir"); v && !state.provisional_config_dir) {
    if (v->is_string()) state.provisional_config_dir = v->get<std::string>(), took = true;
  }
  bool removed = false;
  for (std::string_view key : preferences::kLegacyOnboardingKeys) removed |= object.erase(std::string(key)) > 0;
  if (removed) TRY_VOID(observable::json_io::write_json_file(prefs_file, object));
  return took;
}

}  // namespace

// 1. The file in the data folder; 2. read it (nothing, or an unusable file
// moved aside, gives the defaults); 3. move the facts of earlier releases
// out of the preferences file; 4. fill the completion latch of installations
// that finished onboarding before it existed; 5. write the file when 3 or 4
// changed the record; 6. the observable, announcing nothing.
Result<OnboardingObservable> load_observable(const platform::AppHandle& app) {
  auto backend = std::make_shared<JsonFile>(TRY(env::app_data_file(app, kFileName)));
  OnboardingState state = TRY(observable::persistence::load_or_default<OnboardingState>(*backend));
  const bool took = TRY(move_legacy_values(app, state));
  bool latched = false;
  if (!state.completed_at && state.last_build_at) {
    state.completed_at = state.last_build_at;
    latched = true;
  }
  if (took || latched) TRY_VOID(backend->flush(wire::to_value(state)));
  return OnboardingObservable(std::move(state)).emit_to(app, std::string(kChangedEvent)).persist_to(backend);
}

namespace changes {

Change provisional_replaced() {
  return [](OnboardingState& s) {
    s.mac_scanned_at.reset();
    s.provisional_config_dir.reset();
  };
}

Change clear_provisional_config_dir() {
  return [](OnboardingState& s) { s.provisional_config_dir.reset(); };
}

Change record_build(const utils::Clock& clock) {
  const auto now = static_cast<std::int64_t>(
      std::min<std::uint64_t>(utils::unix_now(clock), std::uint64_t(std::numeric_limits<std::int64_t>::max())));
  return [now](OnboardingState& s) { s.last_build_at = now; };
}

Change reset() {
  return [](OnboardingState& s) { s = OnboardingState{}; };
}

Change provisional_config_dir(std::string dir) {
  return [dir = std::move(dir)](OnboardingState& s) { s.provisional_config_dir = dir; };
}

}  // namespace changes

Result<void> write(const platform::AppHandle& app, const Change& change) {
  auto obs = observable::managed<OnboardingState>(app);
  if (!obs) return fail("OnboardingState observable is not managed");
  obs->update_if_changed(change);
  return {};
}

std::optional<OnboardingState> try_read(const platform::AppHandle& app) {
  auto obs = observable::managed<OnboardingState>(app);
  if (!obs) return std::nullopt;
  return obs->get();
}

}  // namespace ravlin::state::onboarding
