/*
 * Drives session transcripts through their whole life on temporary folders: a transcript is
 * created empty, events are queued for it through an application handle, and the file is read back
 * and compared. append_event_ordered only queues a line while the writer runs, so the tests call
 * flush_ordered or shut the application down before they read. Redaction is checked directly
 * through sanitize_payload_for_session_log, and again in a child process whose exit takes the
 * place of the flush.
 */
#include "state/session_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "logging/capture.hpp"
#include "testing/json_lines.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"
#include "utils/text.hpp"

namespace ravlin::state::session_log {
namespace {

namespace fs = std::filesystem;

LogContext context_in(const ravlin::testing::TempDir& tmp) {
  LogContext context;
  context.folders = platform::UserFolders::under(tmp.path());
  return context;
}

// Each call creates a separate application with its own state, even for the same folder. The
// active path test relies on this when it asks a second handle and expects nothing.
platform::AppHandle app_in(const ravlin::testing::TempDir& tmp) {
  return platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
}

TEST(SessionLog, CreatesAnEmptyPrivateTranscriptInTheSessionsFolder) {
  ravlin::testing::TempDir tmp;
  const auto path = create_session_log(context_in(tmp));
  ASSERT_TRUE(path) << path.error().full_message();
  EXPECT_EQ(path->parent_path(), tmp / ".local/share/ravlin/sessions");
  // regex_match has to cover the whole name: 14 digits, an underscore, 8 lowercase hex digits and
  // the extension, as in 00000000000000_0a1b2c3d.jsonl. A longer suffix would fail.
  EXPECT_TRUE(std::regex_match(path->filename().string(), std::regex(R"(\d{14}_[0-9a-f]{8}\.jsonl)")))
      << path->filename();
  EXPECT_EQ(ravlin::testing::read_file(*path), "");
  EXPECT_EQ(ravlin::testing::file_mode(*path), 0600);
  EXPECT_EQ(ravlin::testing::file_mode(path->parent_path()), 0700);
  // A second call with the same folders must yield a new file, or two sessions would mix their
  // lines.
  EXPECT_NE(create_session_log(context_in(tmp)).value(), *path);

  // A regular file takes the name the folder needs, so creating the folder fails whatever rights
  // the test runs with. All four user folders point there, so the failure does not depend on which
  // one holds the sessions.
  tmp.write("blocked/ravlin", "a file where the folder should be");
  LogContext blocked;
  blocked.folders = platform::UserFolders{tmp / "blocked", tmp / "blocked", tmp / "blocked", tmp / "blocked"};
  auto failed = create_session_log(blocked);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Failed to create sessions dir: ")) << failed.error().message();
}

TEST(SessionLog, ActivePathIsReplacedAndCleared) {
  ravlin::testing::TempDir tmp;
  const auto app = app_in(tmp);
  EXPECT_EQ(active_session_path(app), std::nullopt);
  set_session_path(app, fs::path("/tmp/a.jsonl"));
  // The second path is set without clearing the first, so the read below shows that the last write
  // wins.
  set_session_path(app, fs::path("/tmp/b.jsonl"));
  EXPECT_EQ(active_session_path(app), fs::path("/tmp/b.jsonl"));
  EXPECT_EQ(active_session_path(app_in(tmp)), std::nullopt);  // another application's is its own
  set_session_path(app, std::nullopt);
  EXPECT_EQ(active_session_path(app), std::nullopt);
}

TEST(SessionLog, SensitiveMembersAreReplacedWhateverTheirType) {
  // The members that stay matter as much as those replaced: "diff" goes but "diffs" stays, so a
  // plain substring match would fail here. Names match across case and separators, as
  // "Build-Error_Output" shows, and a number, an object or a null is replaced just like a string.
  const auto payload = wire::Value::parse(R"({
    "apiKey": "sk-1", "description": "add vim",
    "nested": {"OPENAI_API_KEY": "x", "items": [{"diff": "+a"}, {"diff": {"deep": 1}, "keep": true}]},
    "Build-Error_Output": "boom", "diffs": ["kept"], "my_secret_count": 3, "Raw": null,
    "changed_nix_files_diff": "d", "userPassword2": "p", "contentType": "text"
  })");
  // The expected text is spliced from the constant, so the test follows a change of its wording.
  // The constant must need no JSON escaping, since it lands inside quotes as it is.
  const std::string r(kRedacted);
  const auto expected = wire::Value::parse(R"({
    "apiKey": ")" + r + R"(", "description": "add vim",
    "nested": {"OPENAI_API_KEY": ")" + r + R"(", "items": [{"diff": ")" +
                                           r + R"("}, {"diff": ")" + r + R"(", "keep": true}]},
    "Build-Error_Output": ")" + r + R"(", "diffs": ["kept"], "my_secret_count": ")" +
                                           r + R"(", "Raw": ")" + r + R"(",
    "changed_nix_files_diff": ")" + r + R"(", "userPassword2": ")" +
                                           r + R"(", "contentType": "text"
  })");
  EXPECT_EQ(sanitize_payload_for_session_log(payload), expected);
  EXPECT_NE(payload, expected);  // the original is untouched
  // A bare string is never replaced, only scanned.
  EXPECT_EQ(sanitize_payload_for_session_log(wire::Value("diff")), wire::Value("diff"));

  // Secrets inside kept strings are redacted by the built-in rules.
  const std::string token = "ghp_" + std::string("aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dF3hJ5");
  // The token stands once inside a longer string and once as a whole array element, so the scan
  // has to descend into arrays too. The number has to come through with its type and value intact.
  const auto scanned = sanitize_payload_for_session_log(
      wire::Value{{"description", "use " + token + " to push"}, {"list", wire::Value::array({token})}, {"n", 5}});
  EXPECT_EQ(scanned.dump().find(token), std::string::npos) << scanned.dump();
  EXPECT_NE(scanned["description"].get<std::string>().find("[REDACTED]"), std::string::npos) << scanned.dump();
  EXPECT_EQ(scanned["n"], 5);
}

TEST(SessionLog, LinesFromManyThreadsLandInQueueOrder) {
  ravlin::testing::TempDir tmp;
  const auto app = app_in(tmp);
  const fs::path path = create_session_log(context_in(tmp)).value();
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::mutex order_mu;  // makes the queue order observable: number, then queue
  int next = 0;
  {
    // Leaving this block destroys the jthreads, which joins them. Without that, the flush below
    // could run while threads are still queueing.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // The lock must span both taking the number and queueing the line. Otherwise one thread
          // could take 5, another take 6 and queue it first, and the file would look out of order
          // although the queue kept its order.
          std::lock_guard lock(order_mu);
          append_event_ordered(app, path, "evolve_event",
                               wire::Value{{"seq", next++}, {"thread", t}, {"text", std::string(2000, 'x')}});
        }
      });
    }
  }
  flush_ordered(app);  // returns only once every line above is in the file
  const auto lines = ravlin::testing::read_json_lines(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  // The lines must read 0 to 1599 without a gap. ASSERT stops at the first mismatch, where EXPECT
  // could print a failure for each of the 1600 lines.
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i]["data"]["seq"], static_cast<int>(i));
}

TEST(SessionLog, LineHasDataEventAndTimeInThatOrder) {
  ravlin::testing::TempDir tmp;
  const auto app = app_in(tmp);
  const fs::path path = create_session_log(context_in(tmp)).value();
  append_event_ordered(app, path, "prompt", wire::Value{{"description", "install vim"}});
  // The members go in as zeta, alpha and come out in key order. The lone byte FF is not valid
  // UTF-8 and is written as U+FFFD, the bytes EF BF BD in the pattern below.
  append_event_ordered(app, path, "result", wire::Value{{"zeta", 1}, {"alpha", "\xFF"}});
  flush_ordered(app);
  const std::string text = ravlin::testing::read_file(path);
  // The raw string contains real line breaks, so the pattern also demands a newline after each
  // event and nothing after the second. Fractions of a second may be absent or have 3, 6 or 9
  // digits, and the offset must be spelled +00:00.
  const std::regex line(
      R"(\{"data":\{"description":"install vim"\},"event":"prompt","ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"\}
\{"data":\{"alpha":"\xEF\xBF\xBD","zeta":1\},"event":"result","ts":"[^"]+"\}
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(SessionLog, NumbersAreWrittenInTheWireLayout) {
  ravlin::testing::TempDir tmp;
  const auto app = app_in(tmp);
  const fs::path path = create_session_log(context_in(tmp)).value();
  // These values show the layout's choices: no plus sign in 1e16, no padded exponent in 1e-7, and
  // a whole double keeps its ".0".
  append_event_ordered(app, path, "usage", wire::Value{{"big", 1e16}, {"small", 1e-7}, {"whole", 2.0}, {"half", 0.5}});
  flush_ordered(app);
  const std::string text = ravlin::testing::read_file(path);
  EXPECT_TRUE(text.starts_with(R"({"data":{"big":1e16,"half":0.5,"small":1e-7,"whole":2.0},"event":"usage",)")) << text;
}

TEST(SessionLog, DeletedTranscriptIsNotCreatedAgain) {
  ravlin::testing::TempDir tmp;
  const fs::path gone = create_session_log(context_in(tmp)).value();
  const fs::path other = create_session_log(context_in(tmp)).value();
  fs::remove(gone);
  const auto app = app_in(tmp);
  // The capture must exist before the lines are queued, because the warning is raised when the
  // writer reaches the missing file.
  logging::LogCapture capture;
  append_event_ordered(app, gone, "evolve_event", wire::Value(1));
  // This line follows the failing one in the same queue, so it arrives only if the writer carries
  // on after an error.
  append_event_ordered(app, other, "evolve_event", wire::Value(2));
  flush_ordered(app);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(ravlin::testing::read_json_lines(other).size(), 1u);
  const auto warnings = capture.messages("ravlin::state::session_log");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Failed to append session log event: No such file or directory (os error 2)");
}

TEST(SessionLog, ShutdownWritesEverythingQueuedAndLaterLinesAtOnce) {
  ravlin::testing::TempDir tmp;
  const auto app = app_in(tmp);
  const fs::path path = create_session_log(context_in(tmp)).value();
  constexpr int kQueued = 500;
  for (int i = 0; i < kQueued; ++i) {
    append_event_ordered(app, path, "evolve_event", wire::Value{{"seq", i}, {"text", std::string(1000, 'y')}});
  }
  app.shutdown();  // no flush: the writer empties its queue before it ends
  EXPECT_TRUE(app.tasks().running().empty());
  EXPECT_EQ(ravlin::testing::read_json_lines(path).size(), static_cast<std::size_t>(kQueued));

  // No task is left to write this line, so it must reach the file without the writer. The flush
  // after it must also return on an application that has ended.
  append_event_ordered(app, path, "result", wire::Value{{"seq", kQueued}});
  flush_ordered(app);
  const auto lines = ravlin::testing::read_json_lines(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kQueued + 1));
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i]["data"]["seq"], static_cast<int>(i));
}

// A program that queues lines and returns from main at once: the
// application's end writes them all, with the redaction rules still there.
TEST(SessionLog, AProcessThatExitsRightAfterQueueingKeepsEveryLine) {
  ravlin::testing::TempDir tmp;
  constexpr int kLines = 3000;
  // How far the writer has got when main returns varies from run to run, so the race is tried
  // three times, each in its own folder.
  for (int round = 0; round < 3; ++round) {
    const auto out = ravlin::testing::run_program(RAVLIN_BINARY_DIR "/tests/state/session_log_exit_probe",
                                                  {(tmp / std::to_string(round)).string(), std::to_string(kLines)},
                                                  ravlin::testing::base_environment(tmp.path()));
    // The probe returns 2 for a wrong argument count and 3 when it cannot create the transcript,
    // so those cases stop here with its error text.
    ASSERT_TRUE(out.status.success()) << out.status.describe() << "\n" << out.stderr_text;
    // The probe ends the path with a newline, which would otherwise become part of the file name.
    const fs::path path = std::string(utils::trim_unicode(out.stdout_text));
    const auto lines = ravlin::testing::read_json_lines(path);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines)) << path;
    for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i]["data"]["seq"], static_cast<int>(i));
    // The last line is the likeliest to be written after main has returned, so it shows whether
    // redaction still works that late.
    EXPECT_EQ(lines.back()["data"]["text"].get<std::string>().find("ghp_"), std::string::npos);
  }
}

}  // namespace
}  // namespace ravlin::state::session_log
