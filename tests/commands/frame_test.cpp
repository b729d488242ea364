/*
 * Exercises the path a command call takes: its name is looked up in the index and the bound table,
 * its JSON arguments are read by key, the body runs, and the result is turned into JSON text or an
 * error text. The first tests hold the index and the table to each other, so a command has to be
 * added to both. The next ones read arguments directly through Args, then through a CommandHarness
 * that runs whole calls and exposes stored state and sent events. The last ones use LogCapture to
 * see who reports a failure: a body that logs its own error marks it, and the frame logs what is
 * left unmarked.
 */
#include "commands/frame.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "commands/harness.hpp"
#include "commands/helpers.hpp"
#include "logging/capture.hpp"
#include "shared_types/homebrew.hpp"
#include "shared_types/prefs.hpp"
#include "state/agent_limits.hpp"

namespace ravlin::commands {
namespace {

using test::CommandHarness;

TEST(CommandIndex, NamesModesAndTwins) {
  const auto index = command_index();
  // The counts and name lists in this test are written out by hand, so adding or removing a
  // command means changing them here too. The assertion stops the test early, because the later
  // checks make little sense on a table of another size.
  ASSERT_EQ(index.size(), 94u);
  std::set<std::string_view> names;
  std::vector<std::string_view> no_args, sync, without_twin;
  for (const IndexEntry& e : index) {
    names.insert(e.name);
    if (e.mode == Mode::AsyncNoArgs) no_args.push_back(e.name);
    if (e.mode == Mode::Sync) sync.push_back(e.name);
    if (e.twin.empty()) without_twin.push_back(e.name);
    // Compares addresses, not contents: the lookup has to return the very row being visited. This
    // also means command_index() hands out a view of one shared table, since rows of a fresh copy
    // would have other addresses.
    EXPECT_EQ(find_in_index(e.name), &e);
  }
  // A set drops repeated names, so 94 here means that no name occurs twice. The order check below
  // cannot show that, because is_sorted accepts equal neighbours.
  EXPECT_EQ(names.size(), 94u);
  EXPECT_TRUE(std::is_sorted(index.begin(), index.end(),
                             [](const IndexEntry& a, const IndexEntry& b) { return a.name < b.name; }));
  // The names were collected while walking the index, so these lists must be written in the
  // index's own sorted order to compare equal.
  EXPECT_EQ(no_args, (std::vector<std::string_view>{"check_cli_tools", "darwin_evolve_cancel", "get_recommended_prompt",
                                                    "lsp_stop", "preview_indicator_get_state"}));
  EXPECT_EQ(sync, (std::vector<std::string_view>{"relaunch_after_update"}));
  EXPECT_EQ(without_twin,
            (std::vector<std::string_view>{"darwin_rebuild_prefetch", "developer_clear_stored_state",
                                           "developer_send_test_notification", "nix_install_start", "otel_forward_span",
                                           "set_has_uncommitted_changes", "show_main_window", "ui_get_prefs",
                                           "ui_set_prefs", "verify_openai_api_key"}));
  // Lookup is exact: neither the case of the letters nor a trailing space is forgiven.
  EXPECT_EQ(find_in_index("Git_Status"), nullptr);
  EXPECT_EQ(find_in_index("git_status "), nullptr);
  EXPECT_EQ(find_in_index("git_status")->twin, "git.status");
}

// The names the front end calls, exactly: a row spelled otherwise would leave
// its calls unanswered.
TEST(CommandIndex, TheFrontEndsVocabulary) {
  // The comparison below is by position, so a new name has to go in at its sorted place, by byte
  // value. For example dev_config_set comes before dev_configs_schemas because '_' sorts before
  // 's', and developer_clear_stored_state comes after both because 'e' sorts after '_'.
  const std::vector<std::string_view> vocabulary = {
      "abort_restore",
      "account_send_otp",
      "account_set_server_url",
      "account_sign_in",
      "account_sign_in_web",
      "account_sign_out",
      "account_sign_up_web",
      "account_status",
      "account_verify_otp",
      "add_to_prompt_history",
      "apply_launchd_items",
      "apply_system_defaults",
      "check_cli_tools",
      "check_update",
      "clear_cached_models",
      "clear_evolve_state",
      "clear_pinned_version",
      "darwin_activate_store_path",
      "darwin_adopt_manual_changes",
      "darwin_apply_stream_start",
      "darwin_build_check",
      "darwin_evolve",
      "darwin_evolve_answer",
      "darwin_evolve_cancel",
      "darwin_rebuild_prefetch",
      "dev_config_set",
      "dev_configs_schemas",
      "dev_configs_values",
      "developer_clear_stored_state",
      "developer_send_test_notification",
      "editor_read_file",
      "editor_write_file",
      "evolve_mascot_hide",
      "evolve_mascot_show",
      "feedback_gather_metadata",
      "feedback_is_available",
      "feedback_submit",
      "finalize_apply",
      "finalize_restore",
      "finalize_rollback",
      "find_change_map",
      "flake_list_hosts",
      "generate_commit_message",
      "generate_history_from",
      "get_cached_models",
      "get_change_map",
      "get_evolve_state",
      "get_git_state",
      "get_global_preferences",
      "get_history",
      "get_nix_install_state",
      "get_permissions",
      "get_prompt_history",
      "get_rebuild_status",
      "get_recommended_prompt",
      "git_commit",
      "git_file_diff_contents",
      "git_status",
      "git_status_and_cache",
      "homebrew_add_items",
      "homebrew_apply_diff",
      "homebrew_get_state_diff",
      "install_update",
      "install_version",
      "list_cli_models",
      "lsp_send",
      "lsp_start",
      "lsp_stop",
      "nix_check",
      "nix_install_start",
      "otel_forward_span",
      "permissions_request",
      "prepare_restore",
      "preview_indicator_get_state",
      "preview_indicator_hide",
      "preview_indicator_show",
      "preview_indicator_update",
      "refresh_permissions",
      "relaunch_after_update",
      "rollback_erase",
      "scan_launchd_items",
      "scan_system_defaults",
      "set_cached_models",
      "set_has_uncommitted_changes",
      "settings_export",
      "settings_import",
      "show_main_window",
      "summarize_current",
      "sync_pull",
      "sync_push",
      "sync_status",
      "ui_get_prefs",
      "ui_set_prefs",
      "verify_openai_api_key",
  };
  std::vector<std::string_view> names;
  for (const IndexEntry& e : command_index()) names.push_back(e.name);
  EXPECT_EQ(names, vocabulary);
}

// Every bound command is one of the index, bound once, with the index's mode
// and twin.
TEST(CommandTable, EveryBoundCommandIsIndexed) {
  const auto& entries = command_table().entries();
  // Without this an empty table would pass, as the loop would have nothing to check.
  ASSERT_FALSE(entries.empty());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Stops at the first name the index does not know, since the checks after it read through the
    // pointer.
    const IndexEntry* indexed = find_in_index(entries[i].name);
    ASSERT_NE(indexed, nullptr) << entries[i].name;
    EXPECT_EQ(entries[i].mode, indexed->mode) << entries[i].name;
    EXPECT_EQ(entries[i].twin, indexed->twin) << entries[i].name;
    EXPECT_NE(entries[i].body, nullptr);
    if (i > 0) {
      // Strictly less, so this one comparison shows both that the table is sorted and that no name
      // is bound twice. The first entry has no predecessor and is skipped.
      EXPECT_LT(entries[i - 1].name, entries[i].name);
    }
  }
}

// Every command of the index has a body of its own.
TEST(CommandTable, EveryIndexedCommandIsBound) {
  // Unbound names are gathered and compared with an empty list, so a failure prints the whole set
  // of them and not just the first. Together with the test above this makes the table and the
  // index hold the same names.
  std::vector<std::string_view> unbound;
  for (const IndexEntry& e : command_index()) {
    const CommandEntry* bound = command_table().find(e.name);
    if (bound == nullptr || bound->body == nullptr) unbound.push_back(e.name);
  }
  EXPECT_EQ(unbound, std::vector<std::string_view>{});
}

TEST(CommandArgs, ReadByKey) {
  struct Case {
    std::string text;
    bool required;
    std::string expected;  // the value's JSON text, "absent", or the error text
  };
  // A null counts as a missing field: an error when required, absent when optional. A value of the
  // wrong type is an error in both forms, so optional never hides a mistyped argument. Arguments
  // that are an array have no fields, which also reads as missing. The cut-off text is 13
  // characters long, hence the parse error at column 13.
  const std::vector<Case> cases = {
      {R"({"storePath":"/nix/store/x"})", true, R"("/nix/store/x")"},
      {R"({"storePath":"/nix/store/x"})", false, R"("/nix/store/x")"},
      {R"({})", true, "invalid args `storePath` for command `cmd`: missing field `storePath`"},
      {R"({})", false, "absent"},
      {R"({"storePath":null})", true, "invalid args `storePath` for command `cmd`: missing field `storePath`"},
      {R"({"storePath":null})", false, "absent"},
      {R"({"storePath":5})", true,
       "invalid args `storePath` for command `cmd`: invalid type: integer `5`, expected a string"},
      {R"({"storePath":[1]})", false,
       "invalid args `storePath` for command `cmd`: invalid type: sequence, expected a string"},
      {R"({"other":"x"})", false, "absent"},
      {R"([1,2])", true, "invalid args `storePath` for command `cmd`: missing field `storePath`"},
      {R"({"storePath":)", true,
       "invalid args `storePath` for command `cmd`: EOF while parsing a value at line 1 column 13"},
  };
  for (const Case& c : cases) {
    // Building Args reports nothing, even for text that is not valid JSON. The parse error comes
    // out when a key is read, worded with that key and the command name.
    const Args args("cmd", c.text);
    std::string got;
    if (c.required) {
      auto v = args.required<std::string>("storePath");
      got = v ? wire::to_text(*v) : v.error().message();
    } else {
      auto v = args.optional<std::string>("storePath");
      // An optional read has three outcomes, tested in this order: an error, a present value, or
      // success with nothing in it. The value sits two levels deep, hence the double dereference.
      got = !v ? v.error().message() : *v ? wire::to_text(**v) : "absent";
    }
    EXPECT_EQ(got, c.expected) << c.text << (c.required ? " required" : " optional");
  }
}

// An argument whose record refuses a repeated key is read so, also in a
// list or an optional value of it; a generic value keeps the later of two
// values unless the binding asks otherwise.
TEST(CommandArgs, RepeatedKeysRefusedWhereTheRecordSaysSo) {
  const Args args("ui_set_prefs", R"({"prefs":{"confirmBuild":true,"confirmBuild":false}})");
  const std::string refused = "invalid args `prefs` for command `ui_set_prefs`: duplicate field `confirmBuild`";
  auto update = args.required<shared_types::UiPrefsUpdate>("prefs");
  ASSERT_FALSE(update.has_value());
  // Column 44 is the closing quote of the second confirmBuild: the first 30 characters end with
  // the comma after true, and the quoted key takes the next 14. The repeat is thus reported at the
  // key, before its value is read.
  EXPECT_EQ(update.error().message(), refused + " at line 1 column 44");
  auto maybe = args.optional<shared_types::UiPrefsUpdate>("prefs");
  ASSERT_FALSE(maybe.has_value());
  // The optional form has to give the same error, position included, and not treat the refused
  // record as absent.
  EXPECT_EQ(maybe.error(), update.error());
  auto later_wins = args.required<wire::Value>("prefs");
  ASSERT_TRUE(later_wins.has_value());
  // The text gives true and then false, so false shows that the later value replaced the earlier
  // one.
  EXPECT_EQ((*later_wins)["confirmBuild"], false);
  // Asking for unique keys makes a generic value as strict as the record type, with an identical
  // error. A binding that takes a generic value needs this to refuse repeats.
  auto unique = args.required<wire::Value>("prefs", wire::Keys::Unique);
  ASSERT_FALSE(unique.has_value());
  EXPECT_EQ(unique.error(), update.error());

  // The repeated name is inside an element of the list and is separated from the first by other
  // fields, so neither nesting nor distance lets it through. Just the start of the message is
  // compared, which leaves the position after it open.
  const Args items("homebrew_add_items", R"({"items":[{"name":"a","itemType":"brew","version":null,"name":"b"}]})");
  auto listed = items.required<std::vector<shared_types::HomebrewItem>>("items");
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().message().starts_with(
      "invalid args `items` for command `homebrew_add_items`: duplicate field `name`"))
      << listed.error().message();
}

// Every command whose argument is such a record refuses a key given twice
// before its body runs: nothing is stored and nothing is announced.
TEST(CommandDispatch, ARepeatedKeyOfARecordArgumentIsRefused) {
  CommandHarness h;
  logging::LogCapture logs;
  struct Case {
    std::string command;
    std::string args;
    std::string error;  // what the answer begins with
  };
  // The repeats sit at different depths: directly in the record, in a map inside it
  // (featureFlagOverrides), and in list elements. Equal values are refused as well, as the first
  // case shows by giving false twice. The dev_config_set case covers an argument whose shape
  // depends on another one, structName.
  const std::vector<Case> cases = {
      {"ui_set_prefs", R"({"prefs":{"confirmBuild":false,"confirmBuild":false}})",
       "invalid args `prefs` for command `ui_set_prefs`: duplicate field `confirmBuild`"},
      {"ui_set_prefs", R"({"prefs":{"featureFlagOverrides":{"a":"1","a":"2"}}})",
       "invalid args `prefs` for command `ui_set_prefs`: duplicate field `a`"},
      {"preview_indicator_update", R"({"state":{"visible":true,"filesChanged":1,"visible":false,"isLoading":false}})",
       "invalid args `state` for command `preview_indicator_update`: duplicate field `visible`"},
      {"homebrew_apply_diff",
       R"({"diff":{"isInstalled":true,"casks":[],"brews":["wget"],"taps":[],"writeTarget":null,"lastChecked":1,"brews":[]}})",
       "invalid args `diff` for command `homebrew_apply_diff`: duplicate field `brews`"},
      {"homebrew_add_items", R"({"items":[{"name":"wget","version":null,"itemType":"brew","itemType":"cask"}]})",
       "invalid args `items` for command `homebrew_add_items`: duplicate field `itemType`"},
      {"apply_system_defaults",
       R"({"defaults":[{"domain":"d","key":"k","nixKey":"n","nixKey":"m","currentValue":"1","defaultValue":"0"}]})",
       "invalid args `defaults` for command `apply_system_defaults`: duplicate field `nixKey`"},
      {"apply_launchd_items", R"({"items":[{"label":"a","label":"b"}]})",
       "invalid args `items` for command `apply_launchd_items`: duplicate field `label`"},
      {"dev_config_set", R"({"structName":"UserPreferences","value":{"maxIterations":50,"maxIterations":60}})",
       "invalid args `value` for command `dev_config_set`: duplicate field `maxIterations`"},
  };
  for (const Case& c : cases) {
    const Answer answer = h.call(c.command, c.args);
    // The answer is dereferenced in the failure text only when the assertion fails, which is
    // exactly when it holds a value.
    ASSERT_FALSE(answer.has_value()) << c.command << ": " << *answer;
    EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
  }
  // Checked once after all the calls, so an event sent by any one of the cases would show up here.
  EXPECT_TRUE(h.events->names().empty());
  // Refused arguments are the caller's mistake and are not reported as a command error in the log.
  EXPECT_FALSE(logs.contains("command error"));
  const Answer prefs = h.call("get_global_preferences");
  ASSERT_TRUE(prefs.has_value());
  // The first case sent false both times, so a stored update would show as false here. True means
  // the refusal came before anything was written.
  EXPECT_EQ(wire::parse(*prefs)->at("confirmBuild"), true);
  // Still 25, neither the 50 nor the 60 that the dev_config_set case carried.
  EXPECT_EQ(state::agent_limits::try_read(h.app)->max_iterations, 25u);
}

TEST(CommandDispatch, UnknownNamesAreNotHandled) {
  CommandHarness h(false);
  for (std::string_view name : {"no_such_command", "Nix_Check", "nix_check ", ""}) {
    bool resolved = false;
    // For an unknown name dispatch returns false and does not call the callback. The caller must
    // look at the return value, since waiting for the callback would never end.
    EXPECT_FALSE(dispatch(h.app, name, "{}", [&](Answer) { resolved = true; })) << name;
    EXPECT_FALSE(resolved);
    EXPECT_FALSE(invoke(h.app, name, "{}").has_value());
  }
}

// A missing or mistyped required argument answers the frame's error and the
// body never runs: the agent limits stay as they were, and no event is sent.
TEST(CommandDispatch, ArgumentErrorsStopBeforeTheBody) {
  CommandHarness h;
  logging::LogCapture logs;
  // A snapshot from before the refused calls. Comparing the whole value later catches a change to
  // any limit, not just to the one the cases try to set.
  const auto before = state::agent_limits::try_read(h.app);
  struct Case {
    std::string args;
    std::string error;
  };
  // The first three cases carry a usable value and spoil only structName, by leaving it out,
  // setting it to null or giving a number. The last has a good structName and lacks value, so both
  // arguments are shown to be checked.
  for (const Case& c : std::vector<Case>{
           {R"({"value":{"maxIterations":50}})",
            "invalid args `structName` for command `dev_config_set`: missing field `structName`"},
           {R"({"structName":null,"value":{"maxIterations":50}})",
            "invalid args `structName` for command `dev_config_set`: missing field `structName`"},
           {R"({"structName":7,"value":{"maxIterations":50}})",
            "invalid args `structName` for command `dev_config_set`: invalid type: integer `7`, expected a string"},
           {R"({"structName":"UserPreferences"})",
            "invalid args `value` for command `dev_config_set`: missing field `value`"},
       }) {
    EXPECT_EQ(h.call("dev_config_set", c.args), std::unexpected(c.error)) << c.args;
  }
  // The refused calls asked for 50 iterations, so a body that had run would have made this differ
  // from the snapshot.
  EXPECT_EQ(state::agent_limits::try_read(h.app), before);
  EXPECT_TRUE(h.events->payloads("user_preferences_changed").empty());
  EXPECT_FALSE(logs.contains("command error"));

  // The same call with its arguments runs the body.
  EXPECT_EQ(h.call("dev_config_set", R"({"structName":"UserPreferences","value":{"maxIterations":50}})"),
            Answer("null"));
  // Shows that the unchanged limits above were due to the refusals: the same value does reach the
  // state once both arguments can be read.
  EXPECT_EQ(state::agent_limits::try_read(h.app)->max_iterations, 50u);
}

// A failed comparison of answers shows their texts, so the reason a command
// failed is read from the test's output.
TEST(CommandAnswers, FailedComparisonsShowTheirText) {
  CommandHarness h;
  const Answer refused = h.call("dev_config_set", R"({"value":{}})");
  // Passes only if the wrapped comparison fails exactly once and its message contains the given
  // text. The inner failure is swallowed and does not count against this test.
  EXPECT_NONFATAL_FAILURE(
      EXPECT_EQ(refused, Answer("null")),
      R"(Which is: error "invalid args `structName` for command `dev_config_set`: missing field `structName`")");
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(Answer("null"), std::unexpected(std::string("nothing to commit"))),
                          R"(Which is: value "null")");
  struct Case {
    std::string printed;
    std::string expected;
  };
  // Texts are printed quoted and escaped, so the line break in the Result<void> error appears as a
  // backslash and an n on a single line. An Error prints its whole chain, outermost context first,
  // although message() would give only "failed to save". The first case also shows that an empty
  // value object is accepted by dev_config_set.
  for (const Case& c : std::vector<Case>{
           {::testing::PrintToString(h.call("dev_config_set", R"({"structName":"UserPreferences","value":{}})")),
            R"(value "null")"},
           {::testing::PrintToString(std::unexpected(std::string("nothing to commit"))),
            R"(error "nothing to commit")"},
           {::testing::PrintToString(Result<void>{}), "value (void)"},
           {::testing::PrintToString(Result<void>(std::unexpected(std::string("a\nb")))), R"(error "a\nb")"},
           {::testing::PrintToString(Result<int>(fail(Error("disk full").add_context("failed to save")))),
            R"(error "failed to save: disk full")"},
       }) {
    EXPECT_EQ(c.printed, c.expected);
  }
}

// Calls of one command run at the same time, each on a task of its own, and
// each gets its own answer.
TEST(CommandDispatch, ConcurrentCallsEachAnswered) {
  CommandHarness h;
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 8; ++i) {
    // A promise can be moved but not copied. Holding it through a shared pointer lets the callback
    // be copied, and keeps the promise alive after this loop iteration ends, until the answer has
    // arrived.
    auto promise = std::make_shared<std::promise<Answer>>();
    answers.push_back(promise->get_future());
    // The callback must run once per call: a second set_value on the same promise would throw.
    ASSERT_TRUE(
        dispatch(h.app, "get_nix_install_state", "{}", [promise](Answer a) { promise->set_value(std::move(a)); }));
  }
  for (auto& answer : answers) {
    // A bounded wait turns a lost answer into a test failure instead of a hang. The assertion also
    // keeps get() below from blocking.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(answer.get(), Answer(R"({"installed":null,"darwinRebuildAvailable":null,"installing":false,)"
                                   R"("installPhase":null,"prefetching":false,"lastError":null})"));
  }
}

// The event carries the whole chain; the error comes back whole, marked as
// logged, and the front end is shown its top-level message only.
TEST(CaptureErr, LogsOneEventWithTheChainAndGivesTheErrorBack) {
  logging::LogCapture logs;
  struct DiskFull {};
  // Kept as a separate object so that the test can check later that capturing a copy leaves the
  // original unmarked.
  const Error cause = Error("disk full (os error 28)").with_payload(DiskFull{});
  // Elements of a braced list are evaluated from left to right, so the log lines come out in the
  // order of these pairs. The three calls pass an Error, a plain text and a ChannelClosed, which
  // capture_err all turns into an Error. Quotes inside an error text are escaped in the logged
  // line.
  const std::vector<std::pair<Error, std::string>> got = {
      {helpers::capture_err("finalize_apply", Error(cause).add_context("Failed to record build state")),
       "command error command=\"finalize_apply\" error=\"Failed to record build state: disk full (os error 28)\""},
      {helpers::capture_err("settings_export", "plain \"text\""),
       "command error command=\"settings_export\" error=\"plain \\\"text\\\"\""},
      {helpers::capture_err("settings_export", helpers::ChannelClosed{}),
       "command error command=\"settings_export\" error=\"channel closed\""},
  };
  EXPECT_EQ(got[0].first.message(), "Failed to record build state");
  EXPECT_EQ(got[0].first.chain(),
            (std::vector<std::string>{"Failed to record build state", "disk full (os error 28)"}));
  // The payload was attached to the innermost error and must still be found after context was
  // added and the error was captured, so callers can go on telling failures apart by type.
  EXPECT_NE(got[0].first.payload<DiskFull>(), nullptr);
  EXPECT_EQ(got[1].first.message(), "plain \"text\"");
  EXPECT_EQ(got[2].first.message(), "channel closed");
  for (const auto& [error, line] : got) EXPECT_TRUE(error.chain_logged()) << line;
  // The mark takes no part in comparing errors.
  EXPECT_EQ(got[2].first, Error("channel closed"));
  // The mark belongs to the copy that went through capture_err, not to the error it was copied
  // from.
  EXPECT_FALSE(cause.chain_logged());
  std::vector<std::string> lines;
  // Filters by log target, so lines from other sources cannot upset the count or the pairing by
  // position below.
  for (const auto& line : logs.lines())
    if (line.target == helpers::kLogTarget) {
      EXPECT_EQ(line.level, logging::Level::Error);
      lines.push_back(line.message);
    }
  // Has to stop the test on a wrong count, because the loop after it uses the same index into both
  // lists.
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], got[i].second);

  // A Result goes through the same way; a value passes untouched.
  EXPECT_EQ(helpers::captured("git_status", Result<int>(7)), Result<int>(7));
  const Result<int> failed = helpers::captured("git_status",
                                               Result<int>(fail(Error("no repository").add_context("Failed"))));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().chain_logged());
  EXPECT_TRUE(logs.contains(R"(command error command="git_status" error="Failed: no repository")"));
}

// What leaves a command is its error's top-level message, however long the
// chain under it; the value is the JSON text.
TEST(CommandAnswers, AnErrorAnswersItsTopLevelMessage) {
  CommandHarness h(false);
  // The entry is built by hand and run through invoke_entry, which needs no row in the index or
  // the table. Each add_context goes on top of the earlier ones, so the last one added is the
  // message the caller gets.
  const CommandEntry failing{"failing_command", Mode::AsyncNoArgs, "", [](const Call&) -> Reply {
                               return fail(Error("disk full (os error 28)")
                                               .add_context("Failed to save the session")
                                               .add_context("Failed to record build state"));
                             }};
  EXPECT_EQ(invoke_entry(h.app, failing, "{}"), Answer(std::unexpected(std::string("Failed to record build state"))));
  const CommandEntry answering{"answering_command", Mode::AsyncNoArgs, "",
                               [](const Call&) -> Reply { return reply(Result<int>(5)); }};
  EXPECT_EQ(invoke_entry(h.app, answering, "{}"), Answer("5"));
}

// A failure reaches the log once: the body's own report (capture_err, or a
// line of its own that marks the error), else the frame's line with the
// whole chain. An argument that cannot be read is the frame's answer and is
// not logged.
TEST(CommandFrame, AFailureIsLoggedOnce) {
  CommandHarness h(false);
  struct Case {
    CommandEntry entry;
    std::string args;
    std::vector<std::string> lines;  // every line the call logged
  };
  // Each case lists all the lines its call may log, so an extra report fails just as a missing one
  // does.
  const std::vector<Case> cases = {
      {{"unlogged", Mode::Async, "",
        [](const Call&) -> Reply {
          // Nothing here marks the error, so the frame logs it. Its line joins the chain from the
          // outermost context inwards, while the caller would be told only "Failed".
          return fail(Error("disk full (os error 28)").add_context("Failed to save the session").add_context("Failed"));
        }},
       "{}",
       {"command unlogged failed: Failed: Failed to save the session: disk full (os error 28)"}},
      {{"captured", Mode::Async, "",
        [](const Call&) -> Reply {
          // capture_err has already logged the chain and marked the error, and the mark keeps the
          // frame from adding a second line.
          return std::unexpected(helpers::capture_err("captured", Error("disk full").add_context("Failed")));
        }},
       "{}",
       {R"(command error command="captured" error="Failed: disk full")"}},
      {{"own_line", Mode::Async, "",
        [](const Call&) -> Reply {
          // A body may log in its own words, but it must then mark the error itself. Without
          // mark_chain_logged the frame would log the failure again.
          logging::warn("ravlin::commands::helpers", "No hostname configured.");
          return fail(Error("No hostname configured").mark_chain_logged());
        }},
       "{}",
       {"No hostname configured."}},
      {{"with_argument", Mode::Async, "",
        [](const Call& call) -> Reply {
          // The 7 is not a string, so TRY returns the argument error from the body at once. The
          // text on the next line would show up in the log if the body had gone on.
          auto value = TRY(call.args.required<std::string>("value"));
          return fail("unreachable {}", value);
        }},
       R"({"value":7})",
       {}},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that lines of one call are not counted for the next.
    logging::LogCapture logs;
    ASSERT_FALSE(invoke_entry(h.app, c.entry, c.args)) << c.entry.name;
    std::vector<std::string> lines;
    for (const auto& line : logs.lines()) lines.push_back(line.message);
    EXPECT_EQ(lines, c.lines) << c.entry.name;
    for (const auto& line : logs.lines()) {
      // Only the "unlogged" case yields such a line. It is a warning under the frame's own target,
      // which sets it apart from the error-level lines of capture_err.
      if (line.message.starts_with("command " + std::string(c.entry.name) + " failed")) {
        EXPECT_EQ(line.level, logging::Level::Warn);
        EXPECT_EQ(line.target, kFrameLogTarget);
      }
    }
  }
}

// Real commands: a failure their body reports is logged once as its command
// error; a text the body answers as it stands is logged once by the frame,
// and is no command error.
TEST(CommandFrame, FailingCommandsLogTheirFailureOnce) {
  CommandHarness h;
  // Counts the lines that contain the text, not its occurrences: a line that holds it twice counts
  // once.
  const auto count = [](const logging::LogCapture& logs, std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  {
    // The developer-mode refusal: no command error, one line from the frame.
    logging::LogCapture logs;
    const Answer refused = h.call("developer_send_test_notification", "{}");
    ASSERT_FALSE(refused);
    // Searching for the answer's text across all lines catches a second report in whatever wording
    // surrounds it.
    EXPECT_EQ(count(logs, refused.error()), 1u);
    EXPECT_EQ(test::command_errors(logs), 0u);
    EXPECT_TRUE(logs.contains("command developer_send_test_notification failed: " + refused.error()));
  }
  {
    // A command error: logged by capture_err only.
    logging::LogCapture logs;
    const Answer missing = h.call("git_commit", R"({"message":"x"})");
    ASSERT_FALSE(missing);
    // The reverse of the block above: one command error from the body and no line from the frame.
    EXPECT_EQ(test::command_errors(logs), 1u);
    EXPECT_FALSE(logs.contains("command git_commit failed"));
  }
}

}  // namespace
}  // namespace ravlin::commands
