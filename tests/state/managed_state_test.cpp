/*
 * Checks the startup step that loads the persisted settings and places ten observables in the
 * application handle. Loading runs in a fixed order, with preferences first, onboarding second and
 * the agent limits third, and later loaders use what earlier ones produced. The tests cover the
 * exact files written by a migration, a second start that must change nothing, a loader that fails
 * midway, and the event names used afterwards. The last test makes sure that the registered state
 * does not keep its own application alive.
 */
#include "state/managed_state.hpp"

#include <gtest/gtest.h>

#include "env/config.hpp"
#include "observable/observable.hpp"
#include "shared_types/evolve.hpp"
#include "shared_types/git_status.hpp"
#include "shared_types/history.hpp"
#include "shared_types/onboarding.hpp"
#include "shared_types/prefs.hpp"
#include "shared_types/system_status.hpp"
#include "state/agent_limits.hpp"
#include "state/state_fixture.hpp"

namespace ravlin::state {
namespace {

namespace fs = std::filesystem;
using namespace shared_types;

// An observable is looked up by its value type, and a null pointer means that none of that type
// was registered.
template <typename T>
bool managed(const platform::AppHandle& app) {
  return observable::managed<T>(app) != nullptr;
}

// Adds one for each type that is present, so a full registration gives 10. A new managed type has
// to be added here to be counted.
int managed_count(const platform::AppHandle& app) {
  return managed<GlobalPreferences>(app) + managed<OnboardingState>(app) +
         managed<state::agent_limits::UserPreferences>(app) + managed<env::RavlinEnvSettings>(app) +
         managed<EvolveSession>(app) + managed<GitState>(app) + managed<std::optional<SemanticChangeMap>>(app) +
         managed<std::optional<PermissionsState>>(app) + managed<NixInstallState>(app) + managed<RebuildStatus>(app);
}

TEST(ManagedState, LegacyFilesAreMigratedExactlyAndASecondStartWritesNothing) {
  testing::StateFixture fx;
  const fs::path repo = fx.tmp / "config";
  fs::create_directories(repo);
  // The store has no migration marker, so its keys are copied into the preferences. The provider
  // and model pair here becomes one entry in the evolveModels map.
  testing::write_file(fx.data("settings.json"),
                      R"({"configDir": ")" + repo.string() +
                          R"(", "hostAttr": "mac", "evolveProvider": "openai", "evolveModel": "gpt-4o",)"
                          R"( "webAccountId": "acc"})");
  // Consent is refused here without the notice being acknowledged, so it does not survive and
  // sendDiagnostics becomes true in the result. confirmClear has no such condition and stays
  // false. The two onboarding keys belong in the other file.
  testing::write_file(fx.data("global-preferences.json"),
                      R"({"sendDiagnostics": false, "confirmClear": false, "onboardingLoginDecided": true,)"
                      R"( "onboardingLastBuildAt": 1700000000})");

  ASSERT_TRUE(register_managed_state(fx.app));
  EXPECT_EQ(managed_count(fx.app), 10);
  EXPECT_EQ(fx.events->size(), 0u);  // registration announces nothing

  // The whole text is compared, so key order, indent and the absence of a final newline are part
  // of the check. evolveModel is null because gpt-4o moved under openai in the map. webAccountId
  // is not a preference and stays out, and the onboarding keys have been taken out by the second
  // loader.
  EXPECT_EQ(testing::read_file(fx.data("global-preferences.json")),
            "{\n"
            "  \"autoFormatNixFiles\": false,\n"
            "  \"autoSummarizeOnFocus\": false,\n"
            "  \"configDir\": \"" +
                repo.string() +
                "\",\n"
                "  \"confirmBuild\": true,\n"
                "  \"confirmClear\": false,\n"
                "  \"confirmRollback\": true,\n"
                "  \"defaultToDiffTab\": false,\n"
                "  \"developerMode\": false,\n"
                "  \"diagnosticsNoticeAcknowledged\": false,\n"
                "  \"evolveModel\": null,\n"
                "  \"evolveModels\": {\n"
                "    \"openai\": \"gpt-4o\"\n"
                "  },\n"
                "  \"evolveProvider\": \"openai\",\n"
                "  \"experimentalSpinningMascot\": false,\n"
                "  \"experimentalStreamingEvolve\": false,\n"
                "  \"featureFlagOverrides\": null,\n"
                "  \"gitAutoUpdate\": \"off\",\n"
                "  \"hostAttr\": \"mac\",\n"
                "  \"ollamaApiBaseUrl\": null,\n"
                "  \"openaiCompatibleApiBaseUrl\": null,\n"
                "  \"pendingImportDir\": null,\n"
                "  \"pinnedVersion\": null,\n"
                "  \"repoRoot\": null,\n"
                "  \"scanHomebrewOnStartup\": true,\n"
                "  \"sendDiagnostics\": true,\n"
                "  \"summaryModel\": null,\n"
                "  \"summaryModels\": {},\n"
                "  \"summaryProvider\": null,\n"
                "  \"updateChannel\": \"stable\"\n"
                "}");
  // completedAt had no legacy key. It is filled from the time of the last build, hence the same
  // 1700000000 twice.
  EXPECT_EQ(testing::read_file(fx.data("onboarding-state.json")),
            "{\n"
            "  \"completedAt\": 1700000000,\n"
            "  \"lastBuildAt\": 1700000000,\n"
            "  \"loginDecided\": true,\n"
            "  \"macScannedAt\": null,\n"
            "  \"provisionalConfigDir\": null\n"
            "}");
  // The marker goes into the legacy store, not the preferences file, and stops a later start from
  // copying the old keys over newer settings.
  EXPECT_EQ(wire::Value::parse(testing::read_file(fx.data("settings.json")))["globalPreferencesMigratedV1"], true);
  // The agent limits come from the configured repository (none stored yet).
  EXPECT_EQ(observable::managed<state::agent_limits::UserPreferences>(fx.app)->get(),
            state::agent_limits::UserPreferences{});
  EXPECT_EQ(observable::managed<env::RavlinEnvSettings>(fx.app)->get(), env::RavlinEnvSettings::resolve());

  // A second start (a new application on the same folder) writes nothing.
  std::map<fs::path, std::string> before;
  // Maps each file under the temporary folder to its content. A file that the second start adds,
  // removes or alters makes the two maps differ.
  for (const auto& e : fs::recursive_directory_iterator(fx.tmp.path())) {
    if (e.is_regular_file()) before[e.path()] = testing::read_file(e.path());
  }
  // Managed state belongs to a handle, so a new handle is needed to make every loader run again.
  // The folder is the only thing the two applications have in common.
  auto again = platform::AppHandle::create({.folders = platform::UserFolders::under(fx.tmp.path())});
  auto listener = std::make_shared<platform::RecordingListener>();
  again.listen(listener);
  ASSERT_TRUE(register_managed_state(again));
  std::map<fs::path, std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(fx.tmp.path())) {
    if (e.is_regular_file()) after[e.path()] = testing::read_file(e.path());
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(listener->size(), 0u);
}

TEST(ManagedState, AFailingLoaderKeepsWhatCameBefore) {
  testing::StateFixture fx;
  const fs::path repo = fx.tmp / "config";
  // The agent limits' file is a folder: the third loader cannot read it.
  fs::create_directories(repo / ".ravlin" / "settings.json");
  testing::write_file(fx.data("settings.json"), R"({"configDir": ")" + repo.string() + R"("})");
  auto r = register_managed_state(fx.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read JSON at " + (repo / ".ravlin" / "settings.json").string());
  EXPECT_TRUE(managed<GlobalPreferences>(fx.app));
  EXPECT_TRUE(managed<OnboardingState>(fx.app));
  // Registration stops at the first error and does not undo what is already in place: two loaders
  // succeeded, and nothing after the third was registered.
  EXPECT_EQ(managed_count(fx.app), 2);
}

TEST(ManagedState, StatusObservablesStartFromTheirDefaults) {
  // The folder has no settings at all here, so this also shows that a first start without files
  // succeeds.
  testing::StateFixture fx;
  ASSERT_TRUE(register_managed_state(fx.app));
  EXPECT_EQ(observable::managed<GitState>(fx.app)->get(), GitState{});
  EXPECT_EQ(observable::managed<std::optional<SemanticChangeMap>>(fx.app)->get(), std::nullopt);
  EXPECT_EQ(observable::managed<std::optional<PermissionsState>>(fx.app)->get(), std::nullopt);
  EXPECT_EQ(observable::managed<NixInstallState>(fx.app)->get(), NixInstallState{});
  EXPECT_EQ(observable::managed<RebuildStatus>(fx.app)->get(), RebuildStatus{});
  // Each announces under its own event name.
  observable::managed<GitState>(fx.app)->update_if_changed([](GitState& s) { s.rebuild_needed = true; });
  *observable::managed<RebuildStatus>(fx.app)->write_sync() = RebuildStatus{};
  *observable::managed<env::RavlinEnvSettings>(fx.app)->write_sync() = env::RavlinEnvSettings::defaults();
  // The RebuildStatus written above equals the value already there, yet its event is listed:
  // write_sync announces without comparing, while update_if_changed announces only a difference.
  // Each guard is a temporary that ends with its statement, which gives the order of the three
  // names.
  EXPECT_EQ(fx.events->names(),
            (std::vector<std::string>{"git_state_changed", "rebuild_status_changed", "env_settings_changed"}));
}

TEST(ManagedState, TheRegisteredStateDoesNotKeepItsApplicationAlive) {
  testing::StateFixture fx;
  platform::WeakAppHandle weak;
  {
    auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(fx.tmp.path())});
    // A weak handle does not count as an owner, so it can tell after the block whether the
    // application is gone.
    weak = app.weak();
    ASSERT_TRUE(register_managed_state(app));
    // Every change event holds the application; none may hold it strongly.
    observable::managed<GitState>(app)->update_if_changed([](GitState& s) { s.rebuild_needed = true; });
  }
  // The handle owns the observables, and they need the handle to send events. A strong reference
  // back would form a cycle, and lock would still return an application here.
  EXPECT_EQ(weak.lock(), std::nullopt);
}

}  // namespace
}  // namespace ravlin::state
