/*
 * Checks how the agent's limits are loaded, changed, announced and stored. A test usually names a
 * configuration directory, loads the observable and hands it to the application; write then
 * applies a partial update to that shared object, which raises an event and rewrites the settings
 * file. The registry entry reaches the same record through generic values, with its own schema and
 * error texts. Without a managed observable, reads fall back or come out empty and changes fail.
 */
#include "state/agent_limits.hpp"

#include <gtest/gtest.h>

#include "configurable/registry.hpp"
#include "state/state_fixture.hpp"
#include "storage/legacy_kv.hpp"

namespace ravlin::state::agent_limits {
namespace {

namespace fs = std::filesystem;

// Member order matters: repo is built from fx.tmp and file from repo, so each must be declared
// after the one it uses.
struct ConfigTest : ::testing::Test {
  testing::StateFixture fx;
  fs::path repo = fx.tmp / "config";
  fs::path file = repo / ".ravlin" / "settings.json";

  // Stores only the path; the directory itself is not created here. Tests with a configured
  // directory call this before loading, so that the load already sees the file.
  void configure() { ASSERT_TRUE(storage::legacy_kv::set_legacy_string(fx.app, "configDir", repo.string())); }
  // The application and the caller share one object, so a later write through the application is
  // visible in obs->get() without loading again.
  std::shared_ptr<UserPreferencesObservable> load_and_manage() {
    auto loaded = load_observable(fx.app);
    EXPECT_TRUE(loaded) << loaded.error().full_message();
    auto shared = std::make_shared<UserPreferencesObservable>(std::move(*loaded));
    fx.app.manage(shared);
    return shared;
  }
};

TEST_F(ConfigTest, DefaultsThenTheFirstChangeCreatesFolderReadmeAndFile) {
  configure();
  auto obs = load_and_manage();
  // The positional order is iterations, token budget, build attempts, output tokens. The next
  // check shows that loading defaults leaves the disk untouched.
  EXPECT_EQ(obs->get(), (UserPreferences{25, 750000, 5, 32768}));
  EXPECT_FALSE(fs::exists(repo / ".ravlin"));

  // 25 is already the default, so the update changes nothing: no event is raised and no file
  // appears.
  ASSERT_TRUE(write(fx.app, Update::iterations(25)));  // unchanged: nothing
  EXPECT_EQ(fx.events->size(), 0u);
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(write(fx.app, Update::iterations(30)));
  // The event carries the whole record in declaration order, not just the changed field. The file
  // below holds the same values, but indented and with sorted keys.
  EXPECT_EQ(fx.events->payloads("user_preferences_changed"),
            std::vector<std::string>{
                R"({"maxIterations":30,"maxTokenBudget":750000,"maxBuildAttempts":5,"maxOutputTokens":32768})"});
  EXPECT_EQ(testing::read_file(file),
            "{\n  \"maxBuildAttempts\": 5,\n  \"maxIterations\": 30,\n  \"maxOutputTokens\": 32768,\n"
            "  \"maxTokenBudget\": 750000\n}");
  EXPECT_TRUE(fs::exists(repo / ".ravlin" / "README.md"));

  // An update touches only the fields it sets: iterations stay at 30 from the earlier write and
  // output tokens at their default of 32768.
  Update both;
  both.max_token_budget = 2000;
  both.max_build_attempts = 7;
  ASSERT_TRUE(write(fx.app, both));
  EXPECT_EQ(try_read(fx.app), (UserPreferences{30, 2000, 7, 32768}));
  ASSERT_TRUE(write(fx.app, Update::output_tokens(4096)));
  ASSERT_TRUE(write(fx.app, Update::token_budget(3000)));
  EXPECT_EQ(try_read(fx.app), (UserPreferences{30, 3000, 7, 4096}));
}

TEST_F(ConfigTest, FileValuesAreKeptBeyondTheDeclaredBounds) {
  configure();
  // 300 is above the declared maximum of 200, yet it is loaded as it stands. The three absent keys
  // take their defaults and the unknown key does not make the load fail.
  testing::write_file(file, R"({"maxIterations": 300, "extra": true})");
  auto obs = load_and_manage();
  EXPECT_EQ(obs->get(), (UserPreferences{300, 750000, 5, 32768}));
  // 1 is below the declared minimum of 1024 and is accepted as well. The file is rewritten from
  // the record alone, so the unknown key disappears.
  ASSERT_TRUE(write(fx.app, Update::output_tokens(1)));
  EXPECT_FALSE(wire::Value::parse(testing::read_file(file)).contains("extra"));
}

TEST_F(ConfigTest, AFileOfTheWrongShapeIsMovedAsideAndDefaultsUsed) {
  configure();
  // 5000000000 does not fit an unsigned 32-bit integer, whose largest value is 4294967295. That is
  // a type mismatch rather than a bounds question, so the whole file is rejected.
  testing::write_file(file, R"({"maxTokenBudget": 5000000000})");
  auto obs = load_and_manage();
  EXPECT_EQ(obs->get(), UserPreferences{});
  EXPECT_FALSE(fs::exists(file));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(repo / ".ravlin")) {
    // The comparison adds 0 or 1, so aside counts the renamed files. Only the prefix is compared,
    // because the rest of the name is left open.
    aside += e.path().filename().string().starts_with("settings.json.unreadable-");
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(ConfigTest, WithoutAConfiguredDirectoryNothingIsWritten) {
  // No directory is configured, but the update still succeeds: the value in memory changes and the
  // event is raised.
  auto obs = load_and_manage();
  ASSERT_TRUE(write(fx.app, Update::iterations(3)));
  EXPECT_EQ(fx.events->size(), 1u);
  EXPECT_EQ(obs->get().max_iterations, 3u);
}

TEST_F(ConfigTest, NotManaged) {
  EXPECT_EQ(try_read(fx.app), std::nullopt);
  EXPECT_EQ(write(fx.app, Update::iterations(1)).error().message(), "UserPreferences observable is not managed");
}

TEST_F(ConfigTest, RegistryEntry) {
  const auto* meta = configurable::registry().find("UserPreferences");
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->schema_file, "settings.schema.json");
  const auto schema = meta->schema();
  // The raw strings use the delimiter j because the label ending in "(legacy)" is followed by a
  // quote, and that pair of characters would end a plain raw string.
  EXPECT_EQ(
      wire::to_text(schema),
      R"j({"name":"UserPreferences","displayName":"User Preferences","description":"How long the agent will try before giving up.","fields":[)j"
      R"j({"key":"maxIterations","label":"Max iterations (legacy)","help":"Legacy iteration cap. Used only when the provider doesn't report token usage; the token budget is the primary stopping rule.","ty":{"kind":"number","min":1.0,"max":200.0},"default":25},)j"
      R"j({"key":"maxTokenBudget","label":"Token budget","help":"Provider-reported tokens before stopping. Lower = faster/cheaper, may not finish complex changes.","ty":{"kind":"number","min":1000.0,"max":1000000.0},"default":750000},)j"
      R"j({"key":"maxBuildAttempts","label":"Max build attempts","help":"Failed builds before giving up on a run.","ty":{"kind":"number","min":1.0,"max":20.0},"default":5},)j"
      R"j({"key":"maxOutputTokens","label":"Max output tokens","help":"Completion tokens requested from the evolution model. Lower if a local model rejects requests for exceeding its context window.","ty":{"kind":"number","min":1024.0,"max":262144.0},"default":32768}]})j");
  const auto doc = meta->json_schema();
  EXPECT_EQ(doc["title"], "User Preferences");
  // The same declaration feeds both schemas under different names: label becomes title, help
  // becomes description, and min and max become minimum and maximum.
  EXPECT_EQ(
      doc["properties"]["maxTokenBudget"],
      wire::Value::parse(
          R"({"type":"integer","title":"Token budget","description":"Provider-reported tokens before stopping. Lower = faster/cheaper, may not finish complex changes.","minimum":1000,"maximum":1000000,"default":750000})"));

  // Not managed: defaults to read, an error to set.
  EXPECT_EQ(meta->load(fx.app).value(), wire::to_value(UserPreferences{}));
  EXPECT_EQ(meta->set(fx.app, wire::Value::object()).error().message(),
            "Configurable UserPreferences: repo observable is not managed");

  configure();
  load_and_manage();
  // Set replaces the whole record and always announces, changed or not.
  ASSERT_TRUE(meta->set(fx.app, wire::Value::parse(R"({"maxIterations": 25})")));
  // An array is read by position in declaration order, so 9 is the iterations and 1024 the output
  // tokens. The object before it names only one key; the rest take defaults, which leaves the
  // record equal to the one loaded, and still both calls raise an event.
  ASSERT_TRUE(meta->set(fx.app, wire::Value::parse(R"([9, 1000, 2, 1024])")));
  EXPECT_EQ(fx.events->payloads("user_preferences_changed").size(), 2u);
  EXPECT_EQ(
      meta->load(fx.app).value(),
      wire::Value::parse(R"({"maxIterations":9,"maxTokenBudget":1000,"maxBuildAttempts":2,"maxOutputTokens":1024})"));
  EXPECT_TRUE(fs::exists(file));

  // The limits have different widths: the token budget is refused above the u32 range, while the
  // iterations are read as u64 and refuse a negative number.
  auto bad = meta->set(fx.app, wire::Value::parse(R"({"maxTokenBudget": 5000000000})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Configurable UserPreferences: invalid payload: invalid value: integer `5000000000`, expected u32");
  EXPECT_EQ(meta->set(fx.app, wire::Value::parse(R"({"maxIterations": -1})")).error().message(),
            "Configurable UserPreferences: invalid payload: invalid value: integer `-1`, expected u64");
  // A refused payload leaves the record alone, so the 9 from the array is still in place.
  EXPECT_EQ(try_read(fx.app)->max_iterations, 9u);
}

}  // namespace
}  // namespace ravlin::state::agent_limits
