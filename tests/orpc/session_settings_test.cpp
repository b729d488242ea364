// The developer-settings, prompt-history, evolve-state and preferences groups
// as the front end calls them: request envelopes through the procedure frame,
// on a temporary application, a real git repository and the key-value file.
#include "orpc/session_settings.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "git/fixture.hpp"
#include "logging/capture.hpp"
#include "orpc/app_router.hpp"
#include "orpc/caller.hpp"
#include "orpc/frame.hpp"
#include "state/agent_limits.hpp"
#include "state/evolve_state.hpp"
#include "state/preferences.hpp"
#include "storage/store.hpp"
#include "wire/json.hpp"

namespace ravlin::orpc {
namespace {

using commands::test::CommandHarness;

using test::errors_logged;

// The application's router, called on the harness's application.
struct SessionProcedures : test::Caller {
  Router owned = app_router();
  explicit SessionProcedures(const CommandHarness& h) : test::Caller{owned, h.app} {}
};

TEST(SessionSettingsProcedures, RegisteredInTheirGroupsWithTheirInputRecords) {
  const Router router = app_router();
  std::vector<std::string> ours;
  for (const auto& key : router.keys())
    for (std::string_view group : {"devConfigs.", "promptHistory.", "evolveState.", "preferences."})
      if (key.starts_with(group)) ours.push_back(key);
  EXPECT_EQ(ours,
            (std::vector<std::string>{"evolveState.get", "evolveState.clear", "devConfigs.schemas", "devConfigs.values",
                                      "devConfigs.set", "promptHistory.get", "promptHistory.add", "preferences.get"}));
  CommandHarness h;
  SessionProcedures p(h);
  // A missing required field is the frame's input error.
  EXPECT_EQ(p.call("devConfigs.set", R"({"value":{}})").status, 400);
  EXPECT_EQ(p.call("promptHistory.add", "{}").status, 400);
}

TEST(SessionSettingsProcedures, DeveloperSettings) {
  CommandHarness h;
  SessionProcedures p(h);
  ASSERT_TRUE(state::preferences::write(h.app, [&](auto& prefs) { prefs.config_dir = (h.tmp / "config").string(); }));
  const wire::Value schemas = p.ok("devConfigs.schemas");
  ASSERT_EQ(schemas.size(), 2u);
  EXPECT_EQ(schemas[0]["name"], "RavlinEnvSettings");
  EXPECT_EQ(schemas[1]["name"], "UserPreferences");
  const wire::Value values = p.ok("devConfigs.values");
  std::vector<std::string> keys;
  for (const auto& [key, value] : values.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"RavlinEnvSettings", "UserPreferences"}));
  for (const char* limit : {"maxIterations", "maxTokenBudget", "maxBuildAttempts", "maxOutputTokens"})
    EXPECT_TRUE(values["UserPreferences"].contains(limit)) << limit;

  // The record is replaced whole: limits left out take their defaults.
  ASSERT_TRUE(state::agent_limits::write(h.app, state::agent_limits::Update::output_tokens(1000)));
  h.events->clear();
  EXPECT_EQ(p.ok("devConfigs.set", R"({"structName":"UserPreferences","value":{"maxIterations":40}})"),
            wire::Value(nullptr));
  state::agent_limits::UserPreferences expected;
  expected.max_iterations = 40;
  EXPECT_EQ(state::agent_limits::try_read(h.app), expected);
  EXPECT_EQ(h.events->names(), std::vector<std::string>{"user_preferences_changed"});

  logging::LogCapture logs;
  // An unknown name (names are exact) goes straight to the error record; a
  // record's own refusal is a command error first.
  EXPECT_EQ(p.failure("devConfigs.set", R"({"structName":"userpreferences","value":{}})"),
            "dev_config_set: unknown configurable: userpreferences");
  EXPECT_EQ(errors_logged(logs, "command error"), 0u);
  EXPECT_TRUE(p.failure("devConfigs.set", R"({"structName":"UserPreferences","value":"x"})")
                  .starts_with("Configurable UserPreferences: invalid payload: "));
  EXPECT_EQ(errors_logged(logs, "command error"), 1u);
  EXPECT_EQ(errors_logged(logs, "orpc error"), 2u);
  EXPECT_EQ(state::agent_limits::try_read(h.app), expected);

  // A settings record's key given twice is refused, as by the twin command.
  const RpcReply repeated = p.call(
      "devConfigs.set", R"({"structName":"UserPreferences","value":{"maxIterations":50,"maxIterations":60}})");
  EXPECT_EQ(repeated.status, 400);
  EXPECT_EQ(repeated.json().value("message", ""), "Bad request: duplicate field `maxIterations` at line 1 column 75");
  EXPECT_EQ(state::agent_limits::try_read(h.app), expected);
}

TEST(SessionSettingsProcedures, PromptHistory) {
  CommandHarness h;
  SessionProcedures p(h);
  EXPECT_EQ(p.ok("promptHistory.get"), wire::Value::array({}));
  for (int i = 0; i < 21; ++i)
    EXPECT_EQ(p.ok("promptHistory.add", fmt::format(R"({{"prompt":"p{}"}})", i)), (wire::Value{{"ok", true}}));
  wire::Value list = p.ok("promptHistory.get");
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0], "p20");
  EXPECT_EQ(list[19], "p1");  // p0 fell off the end

  // An entry already in the list moves to the front; the empty text is kept as sent.
  p.ok("promptHistory.add", R"({"prompt":"p18"})");
  p.ok("promptHistory.add", R"({"prompt":""})");
  list = p.ok("promptHistory.get");
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0], "");
  EXPECT_EQ(list[1], "p18");
  EXPECT_EQ(list[2], "p20");
  EXPECT_EQ(h.events->payloads("prompt_history_changed").back(), list.dump());

  // Two adds at once both land.
  {
    std::jthread a([&] { p.ok("promptHistory.add", R"({"prompt":"left"})"); });
    std::jthread b([&] { p.ok("promptHistory.add", R"({"prompt":"right"})"); });
  }
  list = p.ok("promptHistory.get");
  std::vector<std::string> front{list[0].get<std::string>(), list[1].get<std::string>()};
  std::sort(front.begin(), front.end());
  EXPECT_EQ(front, (std::vector<std::string>{"left", "right"}));
}

// A key-value file that cannot be opened: each group's failure mapping.
TEST(SessionSettingsProcedures, StoreFailures) {
  CommandHarness h(false);
  SessionProcedures p(h);
  std::filesystem::create_directories(h.data("settings.json"));  // a folder where the file belongs
  logging::LogCapture logs;
  for (const char* path : {"promptHistory.get", "evolveState.get"})
    EXPECT_NE(p.failure(path).find("settings.json"), std::string::npos) << path;
  EXPECT_NE(p.failure("promptHistory.add", R"({"prompt":"p"})").find("settings.json"), std::string::npos);
  EXPECT_EQ(errors_logged(logs, "command error"), 3u);
  EXPECT_EQ(errors_logged(logs, "orpc error", evolve_state::kLogTarget), 1u);
  EXPECT_TRUE(h.events->payloads("prompt_history_changed").empty());
  // Unmanaged preferences: the message as it is, no command error.
  EXPECT_EQ(p.failure("preferences.get"), "GlobalPreferences observable is not managed");
  EXPECT_EQ(errors_logged(logs, "command error"), 3u);
}

TEST(SessionSettingsProcedures, EvolveStateFollowsTheRepository) {
  CommandHarness h;
  SessionProcedures p(h);
  git::testing::GitRepo repo;
  repo.write("flake.nix", "{ }\n");
  repo.commit_all("init");
  ASSERT_TRUE(state::preferences::write(h.app, [&](auto& prefs) { prefs.config_dir = repo.path().string(); }));
  EXPECT_EQ(p.ok("evolveState.get")["step"], "begin");
  repo.write("hosts.nix", "{ }\n");
  EXPECT_EQ(p.ok("evolveState.get")["step"], "manualEvolve");

  shared_types::EvolveSession session;
  session.evolution_id = 7;
  state::evolve_state::write_session(h.app, session);
  const wire::Value evolving = p.ok("evolveState.get");
  EXPECT_EQ(evolving["evolutionId"], 7);
  EXPECT_EQ(evolving["step"], "evolve");
  h.events->clear();
  const wire::Value cleared = p.ok("evolveState.clear");
  EXPECT_EQ(cleared["evolutionId"], nullptr);
  EXPECT_EQ(cleared["step"], "begin");
  EXPECT_EQ(h.events->names(), std::vector<std::string>{"evolve_state_changed"});
  EXPECT_EQ(state::evolve_state::get_session(h.app), shared_types::EvolveSession{});
}

TEST(SessionSettingsProcedures, PreferencesAreTheManagedCopy) {
  CommandHarness h;
  SessionProcedures p(h);
  ASSERT_TRUE(state::preferences::write(h.app, [&](auto& prefs) { prefs.config_dir = "/tmp/somewhere"; }));
  const wire::Value prefs = p.ok("preferences.get");
  EXPECT_EQ(prefs, wire::to_value(*state::preferences::try_read(h.app)));
  EXPECT_EQ(prefs["configDir"], "/tmp/somewhere");
}

}  // namespace
}  // namespace ravlin::orpc
