/*
 * Checks the ui_prefs getters, setters, assembled view and combined update against the application
 * of a StateFixture. A test manages just the observables it wants, so leaving one out is itself a
 * case: getters then answer none or false, and writes to it fail. After a call the tests look at
 * the stored values, the recorded events and the key files under the secrets folder. The combined
 * update runs in steps without rollback, which is why their order matters here.
 */
#include "state/ui_prefs.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "state/agent_limits.hpp"
#include "state/onboarding.hpp"
#include "state/preferences.hpp"
#include "state/state_fixture.hpp"
#include "storage/secrets.hpp"

namespace ravlin::state {
namespace {

namespace fs = std::filesystem;
using shared_types::GlobalPreferences;

struct UiPrefsTest : ::testing::Test {
  testing::StateFixture fx;
  UiPrefsTest() {
    // The assembled view can take a key from the environment, so a key set on the machine running
    // the tests would break the checks that expect none.
    for (const char* v : {"OPENAI_API_KEY", "OPENROUTER_API_KEY", "VLLM_API_KEY"}) fx.env.unset(v);
  }
  // Must run before any setter that stores a preference. Managing the initial value emits no event
  // by itself, so tests can count events from zero.
  void manage_preferences(GlobalPreferences initial = {}) {
    fx.app.manage(std::make_shared<preferences::PreferencesObservable>(
        preferences::PreferencesObservable(std::move(initial)).emit_to(fx.app, "global_preferences_changed")));
  }
  void manage_onboarding() {
    fx.app.manage(std::make_shared<onboarding::OnboardingObservable>(
        onboarding::OnboardingObservable({}).emit_to(fx.app, "onboarding_state_changed")));
  }
  void manage_limits() {
    fx.app.manage(std::make_shared<state::agent_limits::UserPreferencesObservable>(
        state::agent_limits::UserPreferencesObservable({}).emit_to(fx.app, "user_preferences_changed")));
  }
};

TEST_F(UiPrefsTest, GettersAnswerNoneOrFalseWhileNotManaged) {
  EXPECT_EQ(ui_prefs::evolve_provider(fx.app), std::nullopt);
  EXPECT_EQ(ui_prefs::host_attr(fx.app), std::nullopt);
  EXPECT_FALSE(ui_prefs::send_diagnostics(fx.app));  // although the record's default is true
  EXPECT_FALSE(ui_prefs::developer_mode(fx.app));
  // A write without its observable is an error, whereas the getters above quietly answer none or
  // false.
  EXPECT_EQ(ui_prefs::set_host_attr(fx.app, "x").error().message(), "GlobalPreferences observable is not managed");
}

TEST_F(UiPrefsTest, SettersStoreAsTheTableSaysAndAnnounceOnlyChanges) {
  GlobalPreferences initial;
  // Seeded so that a getter falling back to this field would be caught below.
  initial.evolve_model = "deprecated";
  manage_preferences(initial);
  EXPECT_TRUE(ui_prefs::send_diagnostics(fx.app));

  ASSERT_TRUE(ui_prefs::set_host_attr(fx.app, "  my-mac \n"));
  EXPECT_EQ(ui_prefs::host_attr(fx.app), "my-mac");
  ASSERT_TRUE(ui_prefs::set_host_attr(fx.app, "my-mac"));  // same value: no event
  // The first call stored the trimmed "my-mac", so the second compares equal and the count stays
  // at 1.
  EXPECT_EQ(fx.events->size(), 1u);
  // Blank text trims to nothing and is stored as none, which is a change and so the second event.
  ASSERT_TRUE(ui_prefs::set_host_attr(fx.app, "   "));
  EXPECT_EQ(ui_prefs::host_attr(fx.app), std::nullopt);

  // No provider yet: a model changes nothing.
  ASSERT_TRUE(ui_prefs::set_evolve_model(fx.app, "m1"));
  EXPECT_EQ(fx.events->size(), 2u);
  ASSERT_TRUE(ui_prefs::set_evolve_provider(fx.app, "openai"));
  // The deprecated scalar is never consulted.
  EXPECT_EQ(ui_prefs::evolve_model(fx.app), std::nullopt);
  // The same kind of call that was dropped above takes effect now that a provider is chosen.
  ASSERT_TRUE(ui_prefs::set_evolve_model(fx.app, "gpt-4o"));
  EXPECT_EQ(ui_prefs::evolve_model(fx.app), "gpt-4o");
  // An empty model clears the entry, unlike the summary provider below, which keeps its empty
  // text.
  ASSERT_TRUE(ui_prefs::set_evolve_model(fx.app, ""));
  EXPECT_EQ(ui_prefs::evolve_model(fx.app), std::nullopt);

  ASSERT_TRUE(ui_prefs::set_summary_provider(fx.app, ""));
  EXPECT_EQ(ui_prefs::summary_provider(fx.app), "");  // an empty text stays an empty text
  ASSERT_TRUE(ui_prefs::set_summary_model(fx.app, "s"));
  EXPECT_EQ(ui_prefs::summary_model(fx.app), "s");
  ASSERT_TRUE(ui_prefs::set_ollama_api_base_url(fx.app, " http://x "));
  // The URL keeps its surrounding spaces; trimming is not common to all text setters.
  EXPECT_EQ(ui_prefs::ollama_api_base_url(fx.app), " http://x ");
}

TEST_F(UiPrefsTest, AssembleWithoutLimitsReportsTheDefaults) {
  manage_preferences();
  ASSERT_TRUE(storage::secrets::set_secret_pref(fx.app, "openrouterApiKey", "or-key"));
  // No OpenAI key is stored at this point, so the view takes this one.
  fx.env.set("OPENAI_API_KEY", "env-key");
  auto view = ui_prefs::assemble_ui_prefs(fx.app);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->openrouter_api_key, "or-key");
  EXPECT_EQ(view->openai_api_key, "env-key");
  EXPECT_EQ(view->openai_compatible_api_key, std::nullopt);
  // With no limits observable managed, the view still succeeds and fills in these defaults.
  EXPECT_EQ(view->max_iterations, 25u);
  EXPECT_EQ(view->max_token_budget, 750000u);
  EXPECT_EQ(view->max_build_attempts, 5u);
  EXPECT_EQ(view->max_output_tokens, 32768u);

  // A key that cannot be read fails the whole view.
  fx.env.unset("OPENAI_API_KEY");
  // The byte 0xFF never occurs in valid UTF-8. The file exists, so the view fails instead of
  // reporting the key as none.
  testing::write_file(fx.data_dir / "secrets" / "openaiApiKey", "\xff");
  EXPECT_FALSE(ui_prefs::assemble_ui_prefs(fx.app));
}

TEST_F(UiPrefsTest, UpdateReachesEveryStoreInOrder) {
  manage_preferences();
  manage_onboarding();
  manage_limits();
  logging::LogCapture logs;
  shared_types::UiPrefsUpdate update;
  update.confirm_build = false;
  update.onboarding_login_decided = true;
  update.max_iterations = 40;
  // The spaces are trimmed before the file is written. Both keys contain "secret", so one search
  // over logs and events finds either of them.
  update.openrouter_api_key = " or-secret ";
  update.openai_api_key = "oa-secret";
  ASSERT_TRUE(ui_prefs::apply_ui_prefs_update(fx.app, update));
  // The comparison is exact and ordered: one event per observable, and none for the two stored
  // keys.
  EXPECT_EQ(fx.events->names(), (std::vector<std::string>{"global_preferences_changed", "onboarding_state_changed",
                                                          "user_preferences_changed"}));
  EXPECT_FALSE(preferences::try_read(fx.app)->confirm_build);
  EXPECT_TRUE(onboarding::try_read(fx.app)->login_decided);
  EXPECT_EQ(state::agent_limits::try_read(fx.app)->max_iterations, 40u);
  const fs::path secrets = fx.data_dir / "secrets";
  EXPECT_EQ(testing::read_file(secrets / "openrouterApiKey"), "or-secret");
  EXPECT_EQ(testing::read_file(secrets / "openaiApiKey"), "oa-secret");
  // Only the owner may read the key file or enter its folder.
  EXPECT_EQ(testing::file_mode(secrets / "openaiApiKey"), 0600);
  EXPECT_EQ(testing::file_mode(secrets), 0700);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
  for (const auto& e : fx.events->events()) EXPECT_EQ(e.payload.find("secret"), std::string::npos) << e.name;

  // Only an onboarding fact: the preferences step changes nothing and says nothing.
  fx.events->clear();
  // Fields left unset are not touched, so a single field reaches a single store.
  shared_types::UiPrefsUpdate only_onboarding;
  only_onboarding.onboarding_mac_scanned_at = 1700000000;
  ASSERT_TRUE(ui_prefs::apply_ui_prefs_update(fx.app, only_onboarding));
  EXPECT_EQ(fx.events->names(), std::vector<std::string>{"onboarding_state_changed"});
}

TEST_F(UiPrefsTest, AFailedKeyStopsAfterTheEarlierStepsWereApplied) {
  manage_preferences();
  manage_limits();
  // The OpenAI key's file cannot be written: a folder stands in its place.
  fs::create_directories(fx.data_dir / "secrets" / "openaiApiKey" / "x");
  shared_types::UiPrefsUpdate update;
  update.developer_mode = true;
  update.max_token_budget = 1000;
  update.openrouter_api_key = "or";
  // Keys are written in the order OpenRouter, OpenAI, OpenAI-compatible, so this failure falls
  // between one key that is stored and one that is not attempted.
  update.openai_api_key = "oa";
  update.openai_compatible_api_key = "compat";
  auto r = ui_prefs::apply_ui_prefs_update(fx.app, update);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("credential store operation failed: ")) << r.error().message();
  // The steps before the failure keep their effect: preferences, limits and the first key stay
  // written although the call returns an error.
  EXPECT_TRUE(ui_prefs::developer_mode(fx.app));
  EXPECT_EQ(state::agent_limits::try_read(fx.app)->max_token_budget, 1000u);
  EXPECT_EQ(storage::secrets::get_secret_pref(fx.app, "openrouterApiKey").value(), "or");
  EXPECT_EQ(storage::secrets::get_secret_pref(fx.app, "openaiCompatibleApiKey").value(), std::nullopt);
}

// Preferences are managed here, so the error can only come from the limits step.
TEST_F(UiPrefsTest, LimitsWithoutTheirObservableFail) {
  manage_preferences();
  shared_types::UiPrefsUpdate update;
  update.max_output_tokens = 2048;
  EXPECT_EQ(ui_prefs::apply_ui_prefs_update(fx.app, update).error().message(),
            "UserPreferences observable is not managed");
}

}  // namespace
}  // namespace ravlin::state
