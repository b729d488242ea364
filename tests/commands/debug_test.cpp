/*
 * Checks the developer commands that post a test notification and reset the stored state, against
 * real store files and recorded events. Both commands look up developer mode in the preferences
 * first and refuse without it. The reset empties store files before it touches the observables,
 * whose resets send the change events. A file that cannot be opened therefore leaves the
 * observables as they were and sends nothing. A successful reset also turns developer mode off, so
 * the next call is refused.
 */
#include "commands/debug.hpp"

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "logging/capture.hpp"
#include "state/build_state.hpp"
#include "state/evolve_state.hpp"
#include "state/onboarding.hpp"
#include "state/preferences.hpp"
#include "state/rebuild_status.hpp"
#include "state/ui_prefs.hpp"
#include "storage/legacy_kv.hpp"
#include "storage/store.hpp"
#include "testing/temp_dir.hpp"
#include "wire/json.hpp"

namespace ravlin::commands::debug {
namespace {

using test::CommandHarness;

// A failing ASSERT returns from this helper only and the calling test goes on, but the failure is
// still reported.
void developer_mode(const CommandHarness& h, bool on) {
  ASSERT_TRUE(state::preferences::write(h.app, [on](auto& p) { p.developer_mode = on; }));
}

// With developer mode off both commands refuse with their sentence, change
// nothing, and log no command error.
TEST(DeveloperCommands, RefusedWithoutDeveloperMode) {
  CommandHarness h;
  // A stored prompt and a host give the refused reset something to lose, so the checks below would
  // notice a partial one.
  ASSERT_TRUE(storage::store::add_to_prompt_history(h.app, "keep me"));
  ASSERT_TRUE(state::ui_prefs::set_host_attr(h.app, "my-mac"));
  logging::LogCapture logs;
  // Writing the values above may have sent events; the count of zero should cover the two refused
  // calls alone.
  h.events->clear();
  EXPECT_EQ(h.call("developer_send_test_notification"),
            Answer(std::unexpected(std::string("Developer mode is required to send test notifications"))));
  EXPECT_EQ(h.call("developer_clear_stored_state"), Answer(std::unexpected(std::string(kClearRefusal))));
  EXPECT_TRUE(h.app.notifications().empty());
  EXPECT_EQ(storage::store::get_prompt_history(h.app).value(), std::vector<std::string>{"keep me"});
  EXPECT_EQ(state::ui_prefs::host_attr(h.app), "my-mac");
  EXPECT_EQ(h.events->size(), 0u);
  EXPECT_FALSE(logs.contains("command error"));

  CommandHarness unmanaged(false);  // preferences not available: developer mode counts as off
  EXPECT_EQ(unmanaged.call("developer_send_test_notification"),
            Answer(std::unexpected(std::string(kNotificationRefusal))));
}

// The external-build notice is posted on every request: the drift notifier
// remembers the last notice of uncommitted changes only.
TEST(DeveloperCommands, TestNotificationPostsTheExternalBuildNotice) {
  CommandHarness h;
  developer_mode(h, true);
  EXPECT_EQ(h.call("developer_send_test_notification"), Answer("null"));
  const platform::Notification notice{"ravlin detected drift",
                                      "A nix build was detected outside ravlin. Open ravlin to review and continue."};
  EXPECT_EQ(h.app.notifications(), std::vector<platform::Notification>{notice});
  EXPECT_EQ(h.call("developer_send_test_notification"), Answer("null"));
  EXPECT_EQ(h.app.notifications(), (std::vector<platform::Notification>{notice, notice}));
}

TEST(DeveloperCommands, ClearStoredStateBackToAFirstStart) {
  CommandHarness h;
  // The values set up here differ from their defaults. Otherwise the comparisons with default
  // objects below would pass without any reset.
  ASSERT_TRUE(storage::store::add_to_prompt_history(h.app, "a prompt"));
  ASSERT_TRUE(storage::legacy_kv::set_json(h.app, "cachedModels_openai", std::vector<std::string>{"gpt"}));
  ASSERT_TRUE(storage::legacy_kv::set_legacy_string(h.app, "syncServerUrl", "https://sync.example"));
  ASSERT_TRUE(state::build_state::set_active_build(h.app, "/nix/store/abc-system", 3, "deadbeef"));
  shared_types::EvolveSession session;
  session.evolution_id = 4;
  session.backup_branch = "ravlin-evolve/evolution4-changeset0";
  state::evolve_state::write_session(h.app, session);
  ASSERT_TRUE(state::preferences::write(h.app, [&](auto& p) {
    p.developer_mode = true;
    p.host_attr = "my-mac";
    p.config_dir = (h.tmp / "config").string();
  }));
  ASSERT_TRUE(state::onboarding::write(h.app, [](auto& s) {
    s.completed_at = 100;
    s.login_decided = true;
  }));
  // Marks a rebuild as started, so that the comparison with a default status shows this was reset
  // too.
  state::rebuild_status::record_start(h.app);
  h.events->clear();

  EXPECT_EQ(h.call("developer_clear_stored_state"), Answer("null"));

  // The files are emptied to an empty JSON object, not deleted.
  EXPECT_EQ(testing::read_file(h.data("settings.json")), "{}");
  EXPECT_EQ(testing::read_file(h.data("build-state.json")), "{}");
  EXPECT_EQ(state::evolve_state::get_session(h.app), shared_types::EvolveSession{});
  auto session_file = wire::parse(testing::read_file(h.data("evolve-state.json")));
  ASSERT_TRUE(session_file.has_value());
  EXPECT_EQ((*session_file)["evolutionId"], nullptr);
  EXPECT_EQ(state::preferences::try_read(h.app), shared_types::GlobalPreferences{});
  EXPECT_EQ(state::onboarding::try_read(h.app), shared_types::OnboardingState{});
  EXPECT_EQ(state::rebuild_status::get(h.app), shared_types::RebuildStatus{});
  // The exact list fixes both the order and the number of events: one for each, with the prompt
  // history last.
  EXPECT_EQ(h.events->names(),
            (std::vector<std::string>{"global_preferences_changed", "onboarding_state_changed", "evolve_state_changed",
                                      "rebuild_status_changed", "prompt_history_changed"}));
  // Listeners are sent the new, empty history in the event itself.
  EXPECT_EQ(h.events->payloads("prompt_history_changed"), std::vector<std::string>{"[]"});
  EXPECT_TRUE(storage::store::get_prompt_history(h.app).value().empty());

  // Developer mode went with the rest.
  EXPECT_EQ(h.call("developer_clear_stored_state"), Answer(std::unexpected(std::string(kClearRefusal))));
}

// A store file that cannot be opened ends the command with the store's text:
// the files cleared before it stay cleared, the observables keep their
// values.
TEST(DeveloperCommands, ClearStoppedByAStoreFile) {
  CommandHarness h;
  ASSERT_TRUE(storage::store::add_to_prompt_history(h.app, "a prompt"));
  developer_mode(h, true);
  std::filesystem::create_directories(h.data("build-state.json"));  // a folder where the file belongs
  h.events->clear();
  auto answer = h.call("developer_clear_stored_state");
  ASSERT_FALSE(answer.has_value());
  // The error has to name the file that stopped the reset, as the user has no other hint where to
  // look.
  EXPECT_NE(answer.error().find("build-state.json"), std::string::npos) << answer.error();
  // This file comes before the blocked one and has already been emptied; nothing is rolled back.
  EXPECT_EQ(testing::read_file(h.data("settings.json")), "{}");
  // The preferences are still as they were, so developer mode stays on and the command can be
  // called again.
  EXPECT_TRUE(state::ui_prefs::developer_mode(h.app));
  EXPECT_EQ(h.events->size(), 0u);
}

}  // namespace
}  // namespace ravlin::commands::debug
