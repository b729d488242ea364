/*
 * Sends preference commands by name, with JSON arguments, through a CommandHarness and compares
 * the exact answer text or error. What a command leaves behind is then checked from outside: in
 * managed state, the files of the data folder, the secret store, the recorded events and the
 * captured log. A harness built with false starts without the managed observables, which is how
 * the refusals and the fallbacks to defaults are reached. Events are cleared after the set-up
 * steps where a test compares them, so that just the command under test is counted.
 */
#include "commands/ui_prefs.hpp"

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "logging/capture.hpp"
#include "state/agent_limits.hpp"
#include "state/onboarding.hpp"
#include "state/preferences.hpp"
#include "storage/legacy_kv.hpp"
#include "storage/secrets.hpp"
#include "testing/loopback_server.hpp"
#include "wire/json.hpp"

namespace ravlin::commands::ui_prefs {
namespace {

using test::CommandHarness;

Answer error(std::string text) { return std::unexpected(std::move(text)); }

// Turns an answer into JSON for checks on single fields. The streamed error() is evaluated just
// when the expectation fails, which matters because error() may not be read while the answer holds
// a value. On an error answer or unreadable JSON the failure is recorded and a fallback value
// returned, so the calling test goes on to its own checks.
wire::Value json_of(const Answer& answer) {
  EXPECT_TRUE(answer.has_value()) << answer.error();
  if (!answer) return nullptr;
  auto parsed = wire::parse(*answer);
  EXPECT_TRUE(parsed.has_value());
  return parsed ? *parsed : wire::Value();
}

TEST(PreferenceCommands, GlobalPreferencesAsStoredOrThePlainRefusal) {
  CommandHarness h;
  ASSERT_TRUE(state::preferences::write(h.app, [](auto& p) {
    p.confirm_build = false;
    p.host_attr = "my-mac";
  }));
  const wire::Value prefs = json_of(h.call("get_global_preferences"));
  // The answer has to equal the serialized state as a whole; the two lines below also pin the
  // camelCase keys and the values just written, which a comparison of two equally wrong forms
  // would miss.
  EXPECT_EQ(prefs, wire::to_value(*state::preferences::try_read(h.app)));
  EXPECT_EQ(prefs["confirmBuild"], false);
  EXPECT_EQ(prefs["hostAttr"], "my-mac");

  CommandHarness unmanaged(false);
  logging::LogCapture logs;
  EXPECT_EQ(unmanaged.call("get_global_preferences"), error("GlobalPreferences observable is not managed"));
  // This refusal goes back to the caller without a "command error" line, unlike the store failures
  // tested further down.
  EXPECT_FALSE(logs.contains("command error"));
}

// The cache of each provider key, used exactly as given.
TEST(PreferenceCommands, ModelCachePerProvider) {
  CommandHarness h;
  EXPECT_EQ(h.call("get_cached_models", R"({"provider":"openai"})"), Answer("null"));
  // Storing an empty list is accepted, yet the next read answers null, the same as for a provider
  // that was never cached.
  EXPECT_EQ(h.call("set_cached_models", R"({"provider":"openai","models":[]})"), Answer(R"({"ok":true})"));
  EXPECT_EQ(h.call("get_cached_models", R"({"provider":"openai"})"), Answer("null"));
  EXPECT_EQ(h.call("set_cached_models", R"({"provider":"openai","models":["a","b"]})"), Answer(R"({"ok":true})"));
  EXPECT_EQ(h.call("get_cached_models", R"({"provider":"openai"})"), Answer(R"(["a","b"])"));
  // Provider names are case-sensitive: "OpenAI" still misses while "openai" holds a and b, and
  // storing c under it leaves the other list alone.
  EXPECT_EQ(h.call("get_cached_models", R"({"provider":"OpenAI"})"), Answer("null"));
  EXPECT_EQ(h.call("set_cached_models", R"({"provider":"OpenAI","models":["c"]})"), Answer(R"({"ok":true})"));
  EXPECT_EQ(h.call("get_cached_models", R"({"provider":"openai"})"), Answer(R"(["a","b"])"));
  // Saved in the key-value file under the provider's key.
  auto stored = wire::parse(testing::read_file(h.data("settings.json")));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["cachedModels_OpenAI"], wire::Value::array({"c"}));

  EXPECT_EQ(h.call("clear_cached_models", R"({"provider":"openai"})"), Answer(R"({"ok":true})"));
  EXPECT_EQ(h.call("get_cached_models", R"({"provider":"openai"})"), Answer("null"));
  // Clearing a provider that has no cache still succeeds, so callers need not look first.
  EXPECT_EQ(h.call("clear_cached_models", R"({"provider":"never"})"), Answer(R"({"ok":true})"));
  EXPECT_EQ(h.call("get_cached_models", R"({"provider":"OpenAI"})"), Answer(R"(["c"])"));

  // A stored value of the wrong shape reads as absent.
  ASSERT_TRUE(storage::legacy_kv::set_json_value(h.app, "cachedModels_x", wire::Value::array({1, 2})));
  EXPECT_EQ(h.call("get_cached_models", R"({"provider":"x"})"), Answer("null"));
  // The tail of the expected message comes from running the same conversion here, so the test pins
  // the prefix and argument name but not the codec's own wording.
  EXPECT_EQ(h.call("set_cached_models", R"({"provider":"x","models":[1]})"),
            error("invalid args `models` for command `set_cached_models`: " +
                  wire::from_value<std::vector<std::string>>(wire::Value::array({1})).error().message()));
}

// A key-value file that cannot be opened fails the cache and history
// commands with the store's text, logged as a command error.
TEST(PreferenceCommands, StoreFailures) {
  CommandHarness h(false);
  std::filesystem::create_directories(h.data("settings.json"));  // a folder where the file belongs
  logging::LogCapture logs;
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"get_cached_models", R"({"provider":"openai"})"},
           {"set_cached_models", R"({"provider":"openai","models":["a"]})"},
           {"clear_cached_models", R"({"provider":"openai"})"},
           {"get_prompt_history", "{}"},
           {"add_to_prompt_history", R"({"prompt":"p"})"}}) {
    auto answer = h.call(name, args);
    ASSERT_FALSE(answer.has_value()) << name;
    EXPECT_NE(answer.error().find("settings.json"), std::string::npos) << name << ": " << answer.error();
  }
  // One log line for each of the five calls above; a command that logged twice or not at all would
  // change the sum.
  EXPECT_EQ(test::command_errors(logs), 5u);
  // The failed add must not announce a history that was not saved.
  EXPECT_TRUE(h.events->payloads("prompt_history_changed").empty());
}

TEST(PreferenceCommands, PromptHistory) {
  CommandHarness h;
  EXPECT_EQ(h.call("get_prompt_history"), Answer("[]"));
  // Doubled braces are literal braces to fmt, so "a" becomes {"prompt":"a"}. The newest prompt is
  // put in front, hence c, b, a.
  for (const char* prompt : {"a", "b", "c"})
    ASSERT_EQ(h.call("add_to_prompt_history", fmt::format(R"({{"prompt":"{}"}})", prompt)), Answer(R"({"ok":true})"));
  EXPECT_EQ(h.call("get_prompt_history"), Answer(R"(["c","b","a"])"));
  // An entry already there moves to the front; one with a trailing blank is another entry.
  ASSERT_TRUE(h.call("add_to_prompt_history", R"({"prompt":"a"})"));
  // From c, b, a the first call gives a, c, b. Then "b " with its blank does not match "b", so it
  // is added in front and the list grows to four.
  ASSERT_TRUE(h.call("add_to_prompt_history", R"({"prompt":"b "})"));
  EXPECT_EQ(h.call("get_prompt_history"), Answer(R"(["b ","a","c","b"])"));
  // The same prompt twice: nothing changes, the event is sent all the same.
  h.events->clear();
  ASSERT_TRUE(h.call("add_to_prompt_history", R"({"prompt":"b "})"));
  EXPECT_EQ(h.events->payloads("prompt_history_changed"), std::vector<std::string>{R"(["b ","a","c","b"])"});
  // At most 20: the 21st distinct prompt drops the oldest.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(h.call("add_to_prompt_history", fmt::format(R"({{"prompt":"p{}"}})", i)));
  const wire::Value history = json_of(h.call("get_prompt_history"));
  // Four entries were there before the loop. p0 to p15 fill the list to 20, then p16 to p19 push
  // out the four old ones, which leaves exactly p19 down to p0. The size is asserted first because
  // front and back need a filled list.
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history.front(), "p19");
  EXPECT_EQ(history.back(), "p0");
  EXPECT_EQ(h.call("add_to_prompt_history", "{}"),
            error("invalid args `prompt` for command `add_to_prompt_history`: missing field `prompt`"));
}

TEST(PreferenceCommands, SetPrefsEmptyUpdateChangesNothing) {
  CommandHarness h;
  // The text of the file is kept to show that an empty update leaves its contents alone, besides
  // sending no event.
  const auto before = testing::read_file(h.data("global-preferences.json"));
  h.events->clear();
  EXPECT_EQ(h.call("ui_set_prefs", R"({"prefs":{}})"), Answer(R"({"ok":true})"));
  EXPECT_EQ(h.events->size(), 0u);
  EXPECT_EQ(testing::read_file(h.data("global-preferences.json")), before);
  EXPECT_EQ(h.call("ui_set_prefs", "{}"),
            error("invalid args `prefs` for command `ui_set_prefs`: missing field `prefs`"));
}

TEST(PreferenceCommands, SetPrefsSpreadsTheUpdate) {
  CommandHarness h;
  ASSERT_TRUE(state::preferences::write(h.app, [&](auto& p) { p.config_dir = (h.tmp / "config").string(); }));
  // Dropped here so that the exact event list compared below holds just what the one ui_set_prefs
  // call sent.
  h.events->clear();
  EXPECT_EQ(h.call("ui_set_prefs", R"({"prefs":{
      "evolveProvider":"openrouter","evolveModel":"m1","sendDiagnostics":true,
      "onboardingLoginDecided":true,"maxIterations":50,"openaiApiKey":"  sk-test  "}})"),
            Answer(R"({"ok":true})"));
  const auto prefs = *state::preferences::try_read(h.app);
  EXPECT_EQ(prefs.evolve_provider, "openrouter");
  // evolveModel is not kept as a single value: it is filed under the provider named in the same
  // update, so "m1" ends up as the entry for "openrouter".
  EXPECT_EQ(wire::to_value(prefs)["evolveModels"], (wire::Value{{"openrouter", "m1"}}));
  EXPECT_TRUE(prefs.send_diagnostics);
  // The update did not name this field; turning diagnostics on also marks the notice as
  // acknowledged.
  EXPECT_TRUE(prefs.diagnostics_notice_acknowledged);
  EXPECT_TRUE(state::onboarding::try_read(h.app)->login_decided);
  EXPECT_EQ(state::agent_limits::try_read(h.app)->max_iterations, 50u);
  // Surrounding blanks are cut before the key is stored, so "  sk-test  " is saved as "sk-test".
  EXPECT_EQ(storage::secrets::get_secret_pref(h.app, storage::secrets::kOpenaiApiKey).value(), "sk-test");
  // One event per changed store, not per field: the provider, model and diagnostics fields share a
  // single global_preferences_changed. Storing the API key adds no event to the list.
  EXPECT_EQ(h.events->names(), (std::vector<std::string>{"global_preferences_changed", "onboarding_state_changed",
                                                         "user_preferences_changed"}));
  // The settings screen's view shows it back.
  testing::ScopedEnv env;
  // With the variable out of the environment, the key shown by the view below has to come from the
  // secret store.
  env.unset("OPENAI_API_KEY");
  const wire::Value view = json_of(h.call("ui_get_prefs"));
  EXPECT_EQ(view["openaiApiKey"], "sk-test");
  EXPECT_EQ(view["maxIterations"], 50);
  // Not part of the update, so setting maxIterations to 50 must leave this limit at its own value.
  EXPECT_EQ(view["maxTokenBudget"], 750000);
  EXPECT_EQ(view["evolveProvider"], "openrouter");

  // Blanks delete the stored key.
  EXPECT_EQ(h.call("ui_set_prefs", R"({"prefs":{"openaiApiKey":"   "}})"), Answer(R"({"ok":true})"));
  EXPECT_EQ(storage::secrets::get_secret_pref(h.app, storage::secrets::kOpenaiApiKey).value(), std::nullopt);
  EXPECT_EQ(json_of(h.call("ui_get_prefs"))["openaiApiKey"], nullptr);
}

// An agent limit without its observable stops the update there: the
// preferences before it stay applied, the API keys after it are not stored.
TEST(PreferenceCommands, SetPrefsStopsAtTheFirstFailure) {
  CommandHarness h(false);
  auto prefs = state::preferences::load_global_observable(h.app);
  ASSERT_TRUE(prefs.has_value());
  // Just the global preferences are put under management. The agent limits stay without their
  // observable, so the update gets past confirmBuild and fails at maxIterations.
  h.app.manage(std::make_shared<state::preferences::PreferencesObservable>(std::move(*prefs)));
  logging::LogCapture logs;
  EXPECT_EQ(h.call("ui_set_prefs", R"({"prefs":{"confirmBuild":false,"maxIterations":5,"openaiApiKey":"k"}})"),
            error("UserPreferences observable is not managed"));
  EXPECT_FALSE(state::preferences::try_read(h.app)->confirm_build);
  EXPECT_EQ(storage::secrets::get_secret_pref(h.app, storage::secrets::kOpenaiApiKey).value(), std::nullopt);
  EXPECT_TRUE(logs.contains("command error"));
  // Without its observables the view falls back to the defaults.
  const wire::Value view = json_of(h.call("ui_get_prefs"));
  // The rejected update asked for 5, but the view shows the default of 25.
  EXPECT_EQ(view["maxIterations"], 25);
  EXPECT_EQ(view["maxOutputTokens"], 32768);
}

TEST(PreferenceCommands, VerifyOpenAiKey) {
  CommandHarness h;
  testing::LoopbackServer openai;
  openai.get("/v1/models", [](const httplib::Request& req, httplib::Response& res) {
    // The comparison is exact, so the first call below can answer true just when the blanks and
    // the newline around "good-key" were removed before the header was built.
    res.status = req.get_header_value("Authorization") == "Bearer good-key" ? 200 : 401;
    res.set_content(R"({"data":[]})", "application/json");
  });
  openai.start();
  auto api = std::make_shared<OpenAiApi>(OpenAiApi{openai.url("/v1")});
  // The application gets the same object that this test keeps a pointer to, so changing its base
  // later redirects the command without registering it again.
  ASSERT_TRUE(h.app.manage(api));

  EXPECT_EQ(h.call("verify_openai_api_key", R"({"apiKey":"  good-key\n"})"), Answer("true"));
  EXPECT_EQ(h.call("verify_openai_api_key", R"({"apiKey":"bad-key"})"), Answer("false"));
  ASSERT_EQ(openai.requests().size(), 2u);
  EXPECT_EQ(openai.requests()[0].header("Authorization"), "Bearer good-key");
  EXPECT_EQ(openai.requests()[0].method, "GET");
  // A blank key is false without a request.
  EXPECT_EQ(h.call("verify_openai_api_key", R"({"apiKey":"   "})"), Answer("false"));
  // Still two after three calls: the blank key was turned down before the client was used.
  EXPECT_EQ(openai.requests().size(), 2u);
  // Nothing is stored.
  EXPECT_EQ(storage::secrets::get_secret_pref(h.app, storage::secrets::kOpenaiApiKey).value(), std::nullopt);

  // No answer at all: the client's error, logged as a command error.
  const testing::RefusedPort refused;
  // A refused connection is a different outcome from a 401: the key's validity is unknown, so the
  // command answers with an error instead of false.
  api->base = refused.url("/v1");
  logging::LogCapture logs;
  auto answer = h.call("verify_openai_api_key", R"({"apiKey":"good-key"})");
  ASSERT_FALSE(answer.has_value());
  EXPECT_FALSE(answer.error().empty());
  EXPECT_TRUE(logs.contains("command error"));
  // The failure is logged, but the key that was being checked must not appear in the log text.
  EXPECT_FALSE(logs.contains("good-key"));
}

}  // namespace
}  // namespace ravlin::commands::ui_prefs
