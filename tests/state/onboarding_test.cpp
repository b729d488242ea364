/*
 * Checks how onboarding facts are loaded, moved out of the preferences file and changed later.
 * Loading merges the onboarding file with four legacy keys from the preferences, fills the
 * completion time from the last build, and writes a file only if something in it changed. Later
 * changes go through onboarding::write, which needs the observable to be managed by the
 * application and announces only real differences. The fixture's load does not register its
 * result, so tests that write must do that themselves.
 */
#include "state/onboarding.hpp"

#include <gtest/gtest.h>

#include "state/preferences.hpp"
#include "state/state_fixture.hpp"

namespace ravlin::state {
namespace {

namespace fs = std::filesystem;
using shared_types::OnboardingState;

// fx comes first because both paths below are computed from it.
struct OnboardingTest : ::testing::Test {
  testing::StateFixture fx;
  fs::path file = fx.data("onboarding-state.json");
  fs::path prefs = fx.data("global-preferences.json");

  Result<onboarding::OnboardingObservable> load() { return onboarding::load_observable(fx.app); }
  wire::Value json(const fs::path& p) const { return wire::Value::parse(testing::read_file(p)); }
};

TEST_F(OnboardingTest, LegacyFactsMoveOutOfThePreferencesFile) {
  // Only the first two onboarding values are usable. A fractional time stamp and a number in place
  // of a path are dropped and end up null, but their keys are removed from the preferences all the
  // same.
  testing::write_file(prefs, R"({"hostAttr": "h", "onboardingLoginDecided": true, "onboardingLastBuildAt": 1700000000,
                                 "onboardingMacScannedAt": 1700000000.5, "onboardingProvisionalConfigDir": 7})");
  auto obs = load();
  ASSERT_TRUE(obs) << obs.error().full_message();
  OnboardingState expected;
  expected.login_decided = true;
  expected.last_build_at = 1700000000;
  // No legacy key gives a completion time, so it is taken from the last build.
  expected.completed_at = 1700000000;
  EXPECT_EQ(obs->get(), expected);
  EXPECT_EQ(json(prefs), wire::Value::parse(R"({"hostAttr": "h"})"));  // all four keys gone, others kept
  EXPECT_EQ(testing::read_file(file),
            "{\n  \"completedAt\": 1700000000,\n  \"lastBuildAt\": 1700000000,\n  \"loginDecided\": true,\n"
            "  \"macScannedAt\": null,\n  \"provisionalConfigDir\": null\n}");
  EXPECT_EQ(fx.events->size(), 0u);

  // A second start finds nothing to move and writes nothing.
  const auto before = fs::last_write_time(file);
  const std::string prefs_before = testing::read_file(prefs);
  // A rewrite with the same bytes would not show in the text, so the time stamp is what proves
  // that the second load leaves this file alone.
  testing::write_file(file, testing::read_file(file));  // same bytes, fresh time stamp
  const auto stamp = fs::last_write_time(file);
  ASSERT_TRUE(load());
  EXPECT_EQ(fs::last_write_time(file), stamp);
  EXPECT_EQ(testing::read_file(prefs), prefs_before);
  (void)before;
}

TEST_F(OnboardingTest, FileValuesWinOverLegacyOnes) {
  // Both values are already set, so 9 and /old lose to 5 and /mine. The compact layout matters
  // too: a rewrite would come out indented and fail the text comparison below.
  testing::write_file(file, R"({"macScannedAt": 5, "provisionalConfigDir": "/mine"})");
  testing::write_file(prefs, R"({"onboardingMacScannedAt": 9, "onboardingProvisionalConfigDir": "/old"})");
  auto obs = load();
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->get().mac_scanned_at, 5);
  EXPECT_EQ(obs->get().provisional_config_dir, "/mine");
  // Nothing was taken, so the onboarding file stays as it was; the keys still leave the preferences.
  EXPECT_EQ(testing::read_file(file), R"({"macScannedAt": 5, "provisionalConfigDir": "/mine"})");
  EXPECT_EQ(json(prefs), wire::Value::object());
}

TEST_F(OnboardingTest, CompletionLatchIsFilledFromTheLastBuild) {
  // A file with a build time but no completion time gets completedAt = 42, both in memory and on
  // disk.
  testing::write_file(file, R"({"lastBuildAt": 42})");
  testing::write_file(prefs, R"({"hostAttr": "h"})");
  const std::string prefs_text = testing::read_file(prefs);
  auto obs = load();
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->get().completed_at, 42);
  EXPECT_EQ(json(file)["completedAt"], 42);
  EXPECT_EQ(testing::read_file(prefs), prefs_text);  // not touched
}

TEST_F(OnboardingTest, ReadFailuresEndTheLoad) {
  // A missing preferences file is accepted, as other tests here show, but one that exists and
  // cannot be read ends the load with an error.
  fs::create_directories(prefs);  // a folder where the preferences file should be
  auto r = load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read JSON at " + prefs.string());
}

TEST_F(OnboardingTest, ChangesAnnounceOnlyRealChanges) {
  auto obs = load();
  ASSERT_TRUE(obs);
  // onboarding::write looks the observable up in the application, so it must be registered before
  // the first change.
  fx.app.manage(std::make_shared<onboarding::OnboardingObservable>(std::move(*obs)));
  // The clock stands at 1700000123.4 seconds. Stored times are whole seconds, so the fraction is
  // dropped.
  utils::ManualClock clock(std::chrono::system_clock::time_point{} + std::chrono::seconds(1700000123) +
                           std::chrono::milliseconds(400));
  ASSERT_TRUE(onboarding::write(fx.app, onboarding::changes::record_build(clock)));
  ASSERT_TRUE(onboarding::write(fx.app, onboarding::changes::record_build(clock)));             // same second
  ASSERT_TRUE(onboarding::write(fx.app, onboarding::changes::clear_provisional_config_dir()));  // already unset
  // Three writes give one event, since the second and third leave the state as it was. completedAt
  // is still null after a recorded build: record_build sets only the build time, and filling the
  // completion time is left to the load.
  EXPECT_EQ(fx.events->payloads("onboarding_state_changed"),
            std::vector<std::string>{R"({"completedAt":null,"macScannedAt":null,"loginDecided":false,)"
                                     R"("lastBuildAt":1700000123,"provisionalConfigDir":null})"});
  EXPECT_EQ(json(file)["lastBuildAt"], 1700000123);

  ASSERT_TRUE(onboarding::write(fx.app, onboarding::changes::provisional_config_dir("/p")));
  ASSERT_TRUE(onboarding::write(fx.app, [](OnboardingState& s) { s.mac_scanned_at = 3; }));
  // Replacing the provisional folder also drops the scan time, so both fields set just above are
  // empty again.
  ASSERT_TRUE(onboarding::write(fx.app, onboarding::changes::provisional_replaced()));
  EXPECT_EQ(onboarding::try_read(fx.app)->provisional_config_dir, std::nullopt);
  EXPECT_EQ(onboarding::try_read(fx.app)->mac_scanned_at, std::nullopt);
  ASSERT_TRUE(onboarding::write(fx.app, onboarding::changes::reset()));
  EXPECT_EQ(onboarding::try_read(fx.app), OnboardingState{});
  // Five writes changed something: the first record_build, the folder, the scan time, the
  // replacement and the reset.
  EXPECT_EQ(fx.events->size(), 5u);

  // A time of -5 seconds is stored as 0, so the recorded build time does not go negative.
  utils::ManualClock before_epoch(std::chrono::system_clock::time_point{} - std::chrono::seconds(5));
  ASSERT_TRUE(onboarding::write(fx.app, onboarding::changes::record_build(before_epoch)));
  EXPECT_EQ(onboarding::try_read(fx.app)->last_build_at, 0);
}

TEST_F(OnboardingTest, NotManaged) {
  // Reading without a managed observable gives nothing, while writing reports an error, so a lost
  // change does not go unnoticed.
  EXPECT_EQ(onboarding::try_read(fx.app), std::nullopt);
  EXPECT_EQ(onboarding::write(fx.app, onboarding::changes::reset()).error().message(),
            "OnboardingState observable is not managed");
}

}  // namespace
}  // namespace ravlin::state
