/*
 * Checks the export and import of settings as one JSON file, from the rule for secret keys up to a
 * full round trip. The command tests queue the file dialog's answer before the call that consumes
 * it, since nobody is there to choose a file. They then look at the command's answer, the file,
 * the two stored records (preferences and agent limits), the events and the count of logged
 * errors. For a refused import, the proof is that the preferences equal a snapshot taken earlier
 * and that no event was sent.
 */
#include "commands/settings_io.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "logging/capture.hpp"
#include "platform/dialogs.hpp"
#include "state/agent_limits.hpp"
#include "state/preferences.hpp"
#include "testing/temp_dir.hpp"
#include "wire/json.hpp"

namespace ravlin::commands::settings_io {
namespace {

using test::CommandHarness;

// Lets an expectation compare a whole answer with an expected failure, without unpacking it first.
Answer error(std::string text) { return std::unexpected(std::move(text)); }

// Replaces what the file held, and binary mode keeps the bytes as given. The stream closes on
// return, so a command called next reads the complete text.
void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A configuration directory, so that the agent limits have their file.
void configure(const CommandHarness& h) {
  ASSERT_TRUE(state::preferences::write(h.app, [&](auto& p) { p.config_dir = (h.tmp / "config").string(); }));
}

TEST(SettingsFile, SecretKeys) {
  // The cases draw a case-sensitive suffix rule: "ApiKey" alone counts as secret, "apiKey" does
  // not, and the extra "s" of "openaiApiKeys" breaks the match.
  for (const auto& [key, secret] : std::vector<std::pair<std::string, bool>>{{"openaiApiKey", true},
                                                                             {"openrouterApiKey", true},
                                                                             {"openaiCompatibleApiKey", true},
                                                                             {"someApiKey", true},
                                                                             {"ApiKey", true},
                                                                             {"apiKey", false},
                                                                             {"openaiApiKeys", false},
                                                                             {"ollamaApiBaseUrl", false}})
    EXPECT_EQ(is_secret_key(key), secret) << key;

  // Without secrets they are left out and named in order; a later record wins a shared key.
  ExportEntries entries;
  // zApiKey is given before openaiApiKey, yet the skipped list below must name openaiApiKey first.
  merge_export_object(entries, wire::Value{{"b", 1}, {"zApiKey", "s"}, {"openaiApiKey", "s"}}, false);
  // Here b goes from 1 to 2, and c shows that a null is kept as a value and not treated as a
  // missing key.
  merge_export_object(entries, wire::Value{{"b", 2}, {"c", nullptr}}, false);
  // An array has no keys to merge, so it adds nothing and leaves the earlier entries alone.
  merge_export_object(entries, wire::Value::array({1}), false);
  EXPECT_EQ(entries.entries, (wire::Value{{"b", 2}, {"c", nullptr}}));
  EXPECT_EQ(entries.skipped, (std::vector<std::string>{"openaiApiKey", "zApiKey"}));
  ExportEntries with;
  merge_export_object(with, wire::Value{{"b", 1}, {"zApiKey", "s"}}, true);
  EXPECT_EQ(with.entries, (wire::Value{{"b", 1}, {"zApiKey", "s"}}));
  EXPECT_TRUE(with.skipped.empty());
}

TEST(SettingsFile, ExportCancelledOrDropped) {
  CommandHarness h;
  const auto dialogs = platform::FileDialogs::of(h.app);
  dialogs->push_answer(platform::DialogCancelled{});
  logging::LogCapture logs;
  // Cancelling is a normal outcome: the answer is null and nothing is logged as an error.
  EXPECT_EQ(h.call("settings_export", R"({"includeSecrets":false})"), Answer("null"));
  EXPECT_EQ(test::command_errors(logs), 0u);
  ASSERT_EQ(dialogs->requests().size(), 1u);
  EXPECT_EQ(dialogs->requests()[0], (platform::DialogRequest{platform::DialogKind::Save,
                                                             "Export ravlin settings",
                                                             "ravlin-settings.json",
                                                             {platform::DialogFilter{"JSON", {"json"}}},
                                                             std::nullopt}));

  // Unlike a cancelled dialog, a dropped one is a failure: the caller gets an error and one
  // command error is logged.
  dialogs->push_answer(platform::DialogDropped{});
  EXPECT_EQ(h.call("settings_export", R"({"includeSecrets":true})"), error("channel closed"));
  EXPECT_EQ(test::command_errors(logs), 1u);

  // A missing or mistyped flag is refused before the dialog opens.
  EXPECT_FALSE(h.call("settings_export", "{}").has_value());
  // rfind with position 0 returns 0 only when the message starts with this prefix; the wording
  // after it is left open.
  EXPECT_EQ(h.call("settings_export", R"({"includeSecrets":"yes"})")
                .error()
                .rfind("invalid args `includeSecrets` for command `settings_export`: ", 0),
            0u);
  // One request from the cancelled export and one from the dropped one; the two refused calls
  // added none.
  EXPECT_EQ(dialogs->requests().size(), 2u);
}

// The file of present-day records: every key of both records, sorted, two
// spaces of indentation at every depth, no final line break.
TEST(SettingsFile, ExportWritesTheWholeFile) {
  CommandHarness h;
  ASSERT_TRUE(state::preferences::write(h.app, [](auto& p) {
    p.host_attr = "my-mac";
    p.evolve_provider = "openrouter";
    p.evolve_models["openrouter"] = "m1";
    p.evolve_models["ollama"] = "llama";
    // The overrides are optional, so emplace first creates an empty set for the next line to write
    // into.
    p.feature_flag_overrides.emplace();
    (*p.feature_flag_overrides)["newUi"] = "on";
    p.confirm_build = false;
  }));
  // This limit is stored apart from the preferences, so the export has to merge two records into
  // one object.
  ASSERT_TRUE(state::agent_limits::write(h.app, state::agent_limits::Update::iterations(40)));
  const auto target = h.tmp / "out.json";
  // Any of these 5000 old bytes left behind after the export would break the comparison of the
  // text.
  write(target, std::string(5000, 'x'));  // replaced whole
  // Neither record holds a secret key here, so the flag must make no difference: both rounds
  // expect 32 keys written, none skipped and the same file.
  for (const bool include_secrets : {false, true}) {
    platform::FileDialogs::of(h.app)->push_answer(platform::DialogChosen{target});
    const Answer answer = h.call("settings_export",
                                 include_secrets ? R"({"includeSecrets":true})" : R"({"includeSecrets":false})");
    // Doubled braces are fmt's way to print a single one. The path goes through wire::Value so
    // that it is quoted and escaped as JSON.
    EXPECT_EQ(answer, Answer(fmt::format(R"({{"path":{},"keysWritten":32,"keysSkipped":[]}})",
                                         wire::Value(target.string()).dump())));
    const std::string text = testing::read_file(target);
    // Compared byte for byte, so a key added to either record means changing the data file, the 32
    // above and the 32 in RoundTrip.
    EXPECT_EQ(text, testing::read_file(std::filesystem::path(RAVLIN_SOURCE_DIR) /
                                       "tests/commands/data/settings-export.json"));
  }
}

TEST(SettingsFile, ImportCancelledOrRefused) {
  CommandHarness h;
  configure(h);
  const auto dialogs = platform::FileDialogs::of(h.app);
  // Taken after configure, so it includes the configuration directory; the end of the test
  // compares it with what all the calls below left behind.
  const auto before = state::preferences::try_read(h.app);
  dialogs->push_answer(platform::DialogCancelled{});
  // Drops the events of the setup, so that the final count of 0 speaks only of the import calls.
  h.events->clear();
  EXPECT_EQ(h.call("settings_import"), Answer("null"));
  ASSERT_EQ(dialogs->requests().size(), 1u);
  EXPECT_EQ(dialogs->requests()[0], (platform::DialogRequest{platform::DialogKind::Open,
                                                             "Import ravlin settings",
                                                             "",
                                                             {platform::DialogFilter{"JSON", {"json"}}},
                                                             std::nullopt}));

  const auto file = h.tmp / "in.json";
  logging::LogCapture logs;
  for (const char* text : {"[1]", "12", "\"text\"", "null"}) {
    write(file, text);
    // Pushed again in each round, because every call that opens the dialog uses up one answer.
    dialogs->push_answer(platform::DialogChosen{file});
    EXPECT_EQ(h.call("settings_import"), error(std::string(kNotAnObject))) << text;
  }
  // Well-formed JSON of the wrong shape is refused without a logged error, while broken JSON and a
  // missing file are logged once each: the count goes 0, 1, 2.
  EXPECT_EQ(test::command_errors(logs), 0u);

  write(file, "{\"confirmBuild\": fals");
  dialogs->push_answer(platform::DialogChosen{file});
  auto answer = h.call("settings_import");
  ASSERT_FALSE(answer.has_value());
  // The expected message comes from parsing the same text directly, so the test pins that the
  // parser's error is passed on and not how it is worded.
  EXPECT_EQ(answer.error(), wire::parse("{\"confirmBuild\": fals").error().message());
  EXPECT_EQ(test::command_errors(logs), 1u);

  dialogs->push_answer(platform::DialogChosen{h.tmp / "missing.json"});
  EXPECT_FALSE(h.call("settings_import").has_value());
  EXPECT_EQ(test::command_errors(logs), 2u);
  EXPECT_EQ(state::preferences::try_read(h.app), before);
  EXPECT_EQ(h.events->size(), 0u);
}

// The records are replaced whole: what the file lacks returns to its
// default, unknown keys count but change nothing, and both records announce
// themselves even when nothing changed.
TEST(SettingsFile, ImportReplacesWholeRecords) {
  CommandHarness h;
  configure(h);
  // Both values differ from the defaults and are absent from the file, so they must be gone after
  // the import.
  ASSERT_TRUE(state::preferences::write(h.app, [](auto& p) {
    p.host_attr = "my-mac";
    p.developer_mode = true;
  }));
  ASSERT_TRUE(state::agent_limits::write(h.app, state::agent_limits::Update::iterations(40)));
  const auto file = h.tmp / "in.json";
  write(file, R"({"confirmBuild": false, "somethingElse": [1, 2]})");
  platform::FileDialogs::of(h.app)->push_answer(platform::DialogChosen{file});
  h.events->clear();
  // The count is 2 because the unknown somethingElse is included along with confirmBuild.
  EXPECT_EQ(h.call("settings_import"),
            Answer(fmt::format(R"({{"path":{},"keysImported":2}})", wire::Value(file.string()).dump())));
  shared_types::GlobalPreferences expected;
  expected.confirm_build = false;
  expected.config_dir = (h.tmp / "config").string();  // where this machine's configuration lives stays
  // Copied from the stored record, so the equality below says nothing about this field;
  // ImportKeepsWhereTheConfigurationLives compares it with its earlier value.
  expected.repo_root = state::preferences::try_read(h.app)->repo_root;
  EXPECT_EQ(state::preferences::try_read(h.app), expected);
  // The limit of 40 is back at its default, since the file names no limit.
  EXPECT_EQ(state::agent_limits::try_read(h.app), state::agent_limits::UserPreferences{});
  // The order is part of the check: preferences are announced before the agent limits.
  EXPECT_EQ(h.events->names(), (std::vector<std::string>{"global_preferences_changed", "user_preferences_changed"}));

  // The same file again: nothing changes, both are announced again.
  platform::FileDialogs::of(h.app)->push_answer(platform::DialogChosen{file});
  h.events->clear();
  ASSERT_TRUE(h.call("settings_import").has_value());
  EXPECT_EQ(h.events->names(), (std::vector<std::string>{"global_preferences_changed", "user_preferences_changed"}));
}

// A file whose agent limits do not read changes nothing at all, not even
// the preferences it could have set.
TEST(SettingsFile, ImportOfABadLimitChangesNothing) {
  CommandHarness h;
  configure(h);
  ASSERT_TRUE(state::preferences::write(h.app, [](auto& p) { p.host_attr = "my-mac"; }));
  const auto before = state::preferences::try_read(h.app);
  const auto file = h.tmp / "in.json";
  // confirmBuild would import without trouble; only maxIterations has the wrong type. Both records
  // therefore have to be read from the file before either is stored.
  write(file, R"({"confirmBuild": false, "maxIterations": "many"})");
  platform::FileDialogs::of(h.app)->push_answer(platform::DialogChosen{file});
  h.events->clear();
  logging::LogCapture logs;
  auto answer = h.call("settings_import");
  ASSERT_FALSE(answer.has_value());
  // Converting the same bad value directly gives the expected text, so the test does not depend on
  // its wording.
  EXPECT_EQ(
      answer.error(),
      wire::from_value<state::agent_limits::UserPreferences>(wire::Value{{"maxIterations", "many"}}).error().message());
  EXPECT_EQ(test::command_errors(logs), 1u);
  EXPECT_EQ(state::preferences::try_read(h.app), before);
  EXPECT_EQ(h.events->size(), 0u);
}

// A shared settings file cannot move this machine's configuration or name a
// folder for the next import to delete.
TEST(SettingsFile, ImportKeepsWhereTheConfigurationLives) {
  CommandHarness h;
  configure(h);
  const auto file = h.tmp / "in.json";
  // The argument {0} is used twice, so configDir and pendingImportDir name the same folder.
  // hostAttr is the one key here that is meant to take effect.
  write(file, fmt::format(R"({{"configDir": {0}, "repoRoot": "/", "pendingImportDir": {0}, "hostAttr": "other"}})",
                          wire::Value((h.home / "Documents").string()).dump()));
  const auto before = state::preferences::try_read(h.app);
  platform::FileDialogs::of(h.app)->push_answer(platform::DialogChosen{file});
  ASSERT_TRUE(h.call("settings_import").has_value());
  const auto after = state::preferences::try_read(h.app);
  EXPECT_EQ(after->config_dir, before->config_dir);
  EXPECT_EQ(after->repo_root, before->repo_root);
  // This field is checked as empty, not against the earlier record: the file's value must not be
  // stored at all.
  EXPECT_EQ(after->pending_import_dir, std::nullopt);
  // Shows that the import really ran; without it, the checks above would also pass if the command
  // had done nothing.
  EXPECT_EQ(after->host_attr, "other");
}

// What one machine exports another imports back to the same records.
TEST(SettingsFile, RoundTrip) {
  CommandHarness h;
  configure(h);
  ASSERT_TRUE(state::preferences::write(h.app, [](auto& p) {
    p.host_attr = "my-mac";
    p.evolve_provider = "openrouter";
    p.auto_format_nix_files = false;
  }));
  ASSERT_TRUE(state::agent_limits::write(h.app, state::agent_limits::Update::output_tokens(1000)));
  // These two snapshots are what the import must bring back, so they are read after the last
  // change that belongs to the export.
  const auto prefs = state::preferences::try_read(h.app);
  const auto limits = state::agent_limits::try_read(h.app);
  const auto file = h.tmp / "settings.json";
  platform::FileDialogs::of(h.app)->push_answer(platform::DialogChosen{file});
  ASSERT_TRUE(h.call("settings_export", R"({"includeSecrets":false})").has_value());

  // Both records are moved away from the exported values, the token limit from 1000 to 5.
  // Otherwise the final comparison would hold even if the import did nothing.
  ASSERT_TRUE(state::preferences::write(h.app, [](auto& p) { p.evolve_provider = "ollama"; }));
  ASSERT_TRUE(state::agent_limits::write(h.app, state::agent_limits::Update::output_tokens(5)));
  platform::FileDialogs::of(h.app)->push_answer(platform::DialogChosen{file});
  // The count matches the 32 keys that ExportWritesTheWholeFile expects, so nothing written is
  // left out on the way back.
  EXPECT_EQ(h.call("settings_import"),
            Answer(fmt::format(R"({{"path":{},"keysImported":32}})", wire::Value(file.string()).dump())));
  EXPECT_EQ(state::preferences::try_read(h.app), prefs);
  EXPECT_EQ(state::agent_limits::try_read(h.app), limits);
}

}  // namespace
}  // namespace ravlin::commands::settings_io
