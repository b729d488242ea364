/*
 * Checks the loading, migration and later changes of the global preferences. A load reads the
 * preferences file, copies matching keys from the legacy settings store unless its marker is set,
 * moves single model names into per-provider maps and settles the diagnostics consent. The file is
 * rewritten only when one of these steps changed something. Tests that are not about the legacy
 * copy set the marker in advance, so that the store does not interfere. Later changes need the
 * observable to be managed, which load_and_manage takes care of.
 */
#include "state/preferences.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "state/onboarding.hpp"
#include "state/state_fixture.hpp"
#include "storage/legacy_kv.hpp"

namespace ravlin::state {
namespace {

namespace fs = std::filesystem;
using shared_types::GlobalPreferences;

// fx must be declared before the two paths, which are computed from it. file holds the current
// preferences and kv the legacy store with the migration marker.
struct PreferencesTest : ::testing::Test {
  testing::StateFixture fx;
  fs::path file = fx.data("global-preferences.json");
  fs::path kv = fx.data("settings.json");

  // The application and the returned pointer share one observable, so a test can read through the
  // pointer what preferences::write changed through the application.
  std::shared_ptr<preferences::PreferencesObservable> load_and_manage() {
    auto loaded = preferences::load_global_observable(fx.app);
    EXPECT_TRUE(loaded) << loaded.error().full_message();
    auto shared = std::make_shared<preferences::PreferencesObservable>(std::move(*loaded));
    fx.app.manage(shared);
    return shared;
  }
  wire::Value file_json() const { return wire::Value::parse(testing::read_file(file)); }
};

TEST_F(PreferencesTest, FirstStartWritesDefaultsAndMarksTheLegacyCopyDone) {
  auto obs = load_and_manage();
  EXPECT_EQ(obs->get(), GlobalPreferences{});
  EXPECT_EQ(fx.events->size(), 0u);  // loading announces nothing
  const std::string text = testing::read_file(file);
  EXPECT_EQ(text, wire::dump(wire::to_value(GlobalPreferences{}), wire::Style::Pretty));
  EXPECT_TRUE(text.starts_with("{\n  \"autoFormatNixFiles\": false,\n  \"autoSummarizeOnFocus\": false,\n"));
  EXPECT_NE(text.back(), '\n');
  // Every field is written, those without a value as null, so the file has 28 keys even though
  // nothing was set.
  EXPECT_EQ(file_json().size(), 28u);
  // The marker is written although there was no legacy store to copy from. Without it the next
  // start would try the copy again.
  EXPECT_EQ(wire::Value::parse(testing::read_file(kv)), wire::Value::parse(R"({"globalPreferencesMigratedV1": true})"));
}

TEST_F(PreferencesTest, SecondStartReadsTheFileAndWritesNothing) {
  // A hand-written file in another layout: a rewrite would reformat it.
  testing::write_file(kv, R"({"globalPreferencesMigratedV1": true, "hostAttr": "ignored-now"})");
  const std::string hand = R"({"hostAttr":"mac","evolveProvider":"ollama","evolveModels":{"ollama":"qwen"}})";
  testing::write_file(file, hand);
  auto obs = load_and_manage();
  EXPECT_EQ(obs->get().host_attr, "mac");
  EXPECT_EQ(obs->get().evolve_models, (shared_types::ModelMap{{"ollama", "qwen"}}));
  // Byte equality is the proof here: a rewrite would add the missing fields and the indent.
  EXPECT_EQ(testing::read_file(file), hand);
}

TEST_F(PreferencesTest, LegacyCopyTakesSameNamedKeysOnce) {
  // The marker is absent, so the store is copied. configDir, hostAttr, confirmBuild and the
  // provider and model have counterparts in the preferences; webAccountId does not and is passed
  // over.
  testing::write_file(kv, R"({"configDir": "/Users/me/nix", "hostAttr": "old", "confirmBuild": false,
                               "webAccountId": "acc", "evolveProvider": "openai", "evolveModel": "gpt-4o"})");
  testing::write_file(file, R"({"hostAttr": "from-file"})");
  auto obs = load_and_manage();
  const GlobalPreferences p = obs->get();
  EXPECT_EQ(p.config_dir, "/Users/me/nix");
  EXPECT_EQ(p.host_attr, "old");  // the legacy value replaces the file's
  EXPECT_FALSE(p.confirm_build);
  // The scalar of the legacy copy moved into the provider's map.
  EXPECT_EQ(p.evolve_model, std::nullopt);
  // Shows that the model names are moved after the legacy copy: both the provider and gpt-4o came
  // from the store, and they are already paired in the map.
  EXPECT_EQ(p.evolve_models, (shared_types::ModelMap{{"openai", "gpt-4o"}}));
  EXPECT_EQ(file_json()["hostAttr"], "old");
  const auto store = wire::Value::parse(testing::read_file(kv));
  EXPECT_EQ(store["globalPreferencesMigratedV1"], true);
  EXPECT_EQ(store["hostAttr"], "old");  // legacy keys stay in the store
}

TEST_F(PreferencesTest, RejectedLegacyValuesKeepTheFileRecordButStillMarkTheCopy) {
  // sendDiagnostics has the wrong type, and that rejects the copy as a whole. The valid hostAttr
  // next to it is not taken either, so the file's own value remains. The marker is still set,
  // which means the copy is not tried again on the next start.
  testing::write_file(kv, R"({"sendDiagnostics": "yes", "hostAttr": "legacy"})");
  testing::write_file(file, R"({"hostAttr": "mine", "diagnosticsNoticeAcknowledged": true})");
  auto obs = load_and_manage();
  EXPECT_EQ(obs->get().host_attr, "mine");
  EXPECT_EQ(wire::Value::parse(testing::read_file(kv))["globalPreferencesMigratedV1"], true);
}

TEST_F(PreferencesTest, DiagnosticsConsentDefaultsOnUntilTheUserAnswered) {
  struct Case {
    const char* file;
    bool send;
    bool rewritten;
  };
  // A stored refusal counts only if the notice was acknowledged. The first case has false without
  // an answer, so it becomes true and the file is rewritten. The second is a real answer and stays
  // false. The third is already true, so there is nothing to write.
  for (const Case& c : {Case{R"({"sendDiagnostics": false, "diagnosticsNoticeAcknowledged": false})", true, true},
                        Case{R"({"sendDiagnostics": false, "diagnosticsNoticeAcknowledged": true})", false, false},
                        Case{R"({"sendDiagnostics": true})", true, false}}) {
    SCOPED_TRACE(c.file);
    testing::StateFixture f;
    testing::write_file(f.data("settings.json"), R"({"globalPreferencesMigratedV1": true})");
    testing::write_file(f.data("global-preferences.json"), c.file);
    auto loaded = preferences::load_global_observable(f.app);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->get().send_diagnostics, c.send);
    // The input is compact JSON and a rewrite is indented, so comparing the text is enough to tell
    // whether the file was written.
    EXPECT_EQ(testing::read_file(f.data("global-preferences.json")) != c.file, c.rewritten);
  }
}

TEST(Preferences, ModelScalarsMoveIntoMaps) {
  struct Case {
    std::optional<std::string> provider, scalar;
    shared_types::ModelMap before;
    bool changed;
    std::optional<std::string> scalar_after;
    shared_types::ModelMap after;
  };
  // The scalar moves only when a provider is known. An existing map entry wins, so kept stays and
  // gpt-4o is discarded. An empty scalar is cleared without creating an entry. Without a provider
  // there is no key to file the name under, and the scalar is left in place with no change
  // reported.
  const std::vector<Case> cases{
      {"openai", "gpt-4o", {}, true, std::nullopt, {{"openai", "gpt-4o"}}},
      {"openai", "gpt-4o", {{"openai", "kept"}}, true, std::nullopt, {{"openai", "kept"}}},
      {"openai", "", {}, true, std::nullopt, {}},
      {std::nullopt, "gpt-4o", {}, false, "gpt-4o", {}},
      {"openai", std::nullopt, {}, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // The evolve and summary fields get the same input, because one call migrates both groups and
    // returns a single result for them.
    GlobalPreferences p;
    p.evolve_provider = c.provider;
    p.evolve_model = c.scalar;
    p.evolve_models = c.before;
    p.summary_provider = c.provider;
    p.summary_model = c.scalar;
    p.summary_models = c.before;
    EXPECT_EQ(preferences::migrate_model_scalars_to_maps(p), c.changed);
    EXPECT_EQ(p.evolve_model, c.scalar_after);
    EXPECT_EQ(p.evolve_models, c.after);
    EXPECT_EQ(p.summary_model, c.scalar_after);
    EXPECT_EQ(p.summary_models, c.after);
  }
}

TEST_F(PreferencesTest, WritesAnnounceAndPersistOnlyRealChanges) {
  testing::write_file(kv, R"({"globalPreferencesMigratedV1": true})");
  load_and_manage();
  // The second of the two identical writes succeeds but changes nothing, so the list below holds
  // one event.
  ASSERT_TRUE(preferences::write(fx.app, preferences::changes::pinned_version("1.2.3")));
  ASSERT_TRUE(preferences::write(fx.app, preferences::changes::pinned_version("1.2.3")));
  ASSERT_EQ(fx.events->names(), std::vector<std::string>{"global_preferences_changed"});
  EXPECT_EQ(wire::Value::parse(fx.events->payloads("global_preferences_changed")[0])["pinnedVersion"], "1.2.3");
  EXPECT_EQ(file_json()["pinnedVersion"], "1.2.3");

  // One change sets two fields and still sends one event. Together with the three writes that
  // follow, this takes the count from 1 to 5.
  ASSERT_TRUE(preferences::write(fx.app, preferences::changes::config_dir("/c", "/c/")));
  ASSERT_TRUE(preferences::write(fx.app, preferences::changes::pending_import_dir("/import")));
  ASSERT_TRUE(preferences::write(fx.app, preferences::changes::pending_import_dir(std::nullopt)));
  ASSERT_TRUE(preferences::write(fx.app, preferences::changes::pinned_version(std::nullopt)));
  EXPECT_EQ(fx.events->size(), 5u);
  EXPECT_EQ(file_json()["configDir"], "/c");
  // The repository root keeps its trailing slash: both paths are stored as they were passed in.
  EXPECT_EQ(file_json()["repoRoot"], "/c/");
  // Clearing a value writes null and does not remove the key.
  EXPECT_TRUE(file_json()["pinnedVersion"].is_null());

  ASSERT_TRUE(preferences::write(fx.app, preferences::changes::reset()));
  EXPECT_EQ(preferences::try_read(fx.app), GlobalPreferences{});
  // A reset is saved with all fields at their defaults; the file is not deleted.
  EXPECT_EQ(file_json(), wire::to_value(GlobalPreferences{}));
}

TEST_F(PreferencesTest, NotManaged) {
  // Nothing has been loaded in this test. Reading then gives an empty result, while writing
  // returns an error that names the missing observable.
  EXPECT_EQ(preferences::try_read(fx.app), std::nullopt);
  auto r = preferences::write(fx.app, preferences::changes::reset());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GlobalPreferences observable is not managed");
}

TEST(Preferences, UnusableFilesAreMovedAsideNotOverwritten) {
  // The first text breaks off in the middle and does not parse. The second is valid JSON with a
  // string where a boolean belongs. Both are treated the same way.
  for (const std::string& bad : {std::string("{\"hostAttr\": "), std::string(R"({"sendDiagnostics": "maybe"})")}) {
    SCOPED_TRACE(bad);
    testing::StateFixture f;
    testing::write_file(f.data("settings.json"), R"({"globalPreferencesMigratedV1": true})");
    testing::write_file(f.data("global-preferences.json"), bad);
    logging::LogCapture logs;
    auto loaded = preferences::load_global_observable(f.app);
    ASSERT_TRUE(loaded) << loaded.error().full_message();
    EXPECT_EQ(loaded->get(), GlobalPreferences{});
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(f.data_dir)) {
      if (e.path().filename().string().starts_with("global-preferences.json.unreadable-")) aside.push_back(e.path());
    }
    // Exactly one file is set aside, and it holds the original bytes, so the user's settings can
    // still be recovered after the defaults have taken over.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::read_file(aside[0]), bad);
    EXPECT_TRUE(logs.contains("moved it to"));
  }
}

TEST_F(PreferencesTest, RewriteKeepsLegacyOnboardingKeysForTheOnboardingLoader) {
  testing::write_file(kv, R"({"globalPreferencesMigratedV1": true})");
  // The refusal without an acknowledged notice is there to force a rewrite. onboardingLoginDecided
  // is not one of the preference fields, so it would be lost if the rewrite wrote only the known
  // ones.
  testing::write_file(file, R"({"sendDiagnostics": false, "onboardingLoginDecided": true, "hostAttr": "h"})");
  load_and_manage();
  EXPECT_EQ(file_json()["sendDiagnostics"], true);
  EXPECT_EQ(file_json()["onboardingLoginDecided"], true);

  // The onboarding load has to come after the preferences load. It takes the key over and removes
  // it from the file, while hostAttr stays.
  auto onboarding = onboarding::load_observable(fx.app);
  ASSERT_TRUE(onboarding);
  EXPECT_TRUE(onboarding->get().login_decided);
  EXPECT_FALSE(file_json().contains("onboardingLoginDecided"));
  EXPECT_EQ(file_json()["hostAttr"], "h");
}

}  // namespace
}  // namespace ravlin::state
