/*
 * Checks the JSONL record of what is sent to and received from a model provider: when it is kept,
 * where the file lies and what a line looks like. The fixture clears the settings, puts the
 * folders in a temporary directory and sets a manual clock. init_recording decides whether to
 * record and prepares the folder; its result is the flag that append_event_jsonl takes with each
 * event. log_path_for_today names the file to read back. File names follow the local date while
 * the `ts` field is in UTC, both from the same clock.
 */
#include "ai/completion_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>

#include "logging/capture.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "utils/clock.hpp"

namespace ravlin::ai::completion_log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Works out the date in the machine's time zone, as the file name does, so the expected name holds
// wherever the tests run.
std::string local_date_of(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&tt, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

class CompletionLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings in the developer's environment would otherwise change the folder or turn recording
    // on.
    env.unset_all({"RAVLIN_RECORD_COMPLETIONS", "RAVLIN_COMPLETION_LOG_DIR", "RAVLIN_APP_DATA_DIR"});
    context.clock = &clock;
    context.folders = platform::UserFolders::under(tmp.path());
  }

  ravlin::testing::ScopedEnv env;
  ravlin::testing::TempDir tmp;
  // 2026-01-02 15:30:45 UTC, the time the expected lines carry. It is a whole second, so the first
  // `ts` has no fraction.
  utils::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1767367845))};
  LogContext context;
};

TEST_F(CompletionLog, OffUnlessTheSettingIsOn) {
  logging::LogCapture capture;
  for (const char* value : {"", "false", "0"}) {
    // The empty value stands for a variable that is not set. It has to come first, since the later
    // rounds leave the variable set.
    if (*value != 0) env.set("RAVLIN_RECORD_COMPLETIONS", value);
    EXPECT_FALSE(init_recording("summary_provider_chat", "summary provider", context)) << value;
    append_event_jsonl(false, "summary_provider_chat", "ollama", "request", wire::Value{{"a", 1}}, context);
  }
  // With recording off not even the folder is made.
  EXPECT_FALSE(fs::exists(tmp / ".local/share/ravlin"));
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(CompletionLog, BaseFolderPrecedence) {
  const std::string file = "summary_provider_chat_" + local_date_of(clock.system_now()) + ".jsonl";
  EXPECT_EQ(log_path_for_today("summary_provider_chat", context), tmp / ".local/share/ravlin/logs" / file);
  // Spaces around a folder setting are trimmed, and one of spaces alone, as on the next line,
  // counts as unset, so the application's data folder is used.
  env.set("RAVLIN_APP_DATA_DIR", " " + (tmp / "data").string() + " ");
  env.set("RAVLIN_COMPLETION_LOG_DIR", "   ");
  EXPECT_EQ(log_path_for_today("summary_provider_chat", context), tmp / "data/logs" / file);
  // The log folder's own setting wins although the data folder is still set. Either way the file
  // goes into a "logs" folder below it.
  env.set("RAVLIN_COMPLETION_LOG_DIR", (tmp / "records").string());
  EXPECT_EQ(log_path_for_today("summary_provider_chat", context), tmp / "records/logs" / file);
}

TEST_F(CompletionLog, RecordsAreAppendedPrivatelyOnePerLineAndFollowTheDate) {
  env.set("RAVLIN_RECORD_COMPLETIONS", "true");
  env.set("RAVLIN_APP_DATA_DIR", (tmp / "data").string());
  logging::LogCapture capture;
  const bool recording = init_recording("evolve_provider_chat", "evolve provider", context);
  ASSERT_TRUE(recording);
  const fs::path today = log_path_for_today("evolve_provider_chat", context);
  EXPECT_TRUE(
      capture.contains("RAVLIN_RECORD_COMPLETIONS is set; recording full evolve provider request/response "
                       "JSONL to " +
                       today.string()));
  // The records hold full requests and replies, so folder and file are open to their owner alone.
  EXPECT_EQ(ravlin::testing::file_mode(today.parent_path()), 0700);

  append_event_jsonl(recording, "evolve_provider_chat", "ollama", "request",
                     wire::Value{{"model", "m"}, {"messages", wire::Value::array({"hi \xFF"})}}, context);
  clock.advance(120ms);
  append_event_jsonl(recording, "evolve_provider_chat", "ollama", "response", wire::Value("done"), context);
  // Keys come out in alphabetical order, "messages" before "model" although they were given the
  // other way round. The byte FF is not valid UTF-8 and becomes U+FFFD, so the line stays readable
  // JSON. The fraction of a second appears once it is not zero: .120 after the advance.
  EXPECT_EQ(ravlin::testing::read_file(today),
            "{\"event\":\"request\",\"payload\":{\"messages\":[\"hi \xEF\xBF\xBD\"],\"model\":\"m\"},"
            "\"provider\":\"ollama\",\"ts\":\"2026-01-02T15:30:45+00:00\"}\n"
            "{\"event\":\"response\",\"payload\":\"done\",\"provider\":\"ollama\","
            "\"ts\":\"2026-01-02T15:30:45.120+00:00\"}\n");
  EXPECT_EQ(ravlin::testing::file_mode(today), 0600);

  // The next local day starts a new file; a deleted folder is made again.
  fs::remove_all(tmp / "data/logs");
  clock.advance(24h);
  // Recording is not started again: the append itself picks the day's file and makes the folder. A
  // null payload is written as null, not left out.
  append_event_jsonl(recording, "evolve_provider_chat", "openai-compatible", "response_error", wire::Value(nullptr),
                     context);
  const fs::path tomorrow = log_path_for_today("evolve_provider_chat", context);
  EXPECT_NE(tomorrow, today);
  EXPECT_EQ(ravlin::testing::read_file(tomorrow),
            "{\"event\":\"response_error\",\"payload\":null,\"provider\":\"openai-compatible\","
            "\"ts\":\"2026-01-03T15:30:45.120+00:00\"}\n");
}

TEST_F(CompletionLog, NumbersAreWrittenInTheWireLayout) {
  env.set("RAVLIN_RECORD_COMPLETIONS", "true");
  env.set("RAVLIN_APP_DATA_DIR", (tmp / "data").string());
  ASSERT_TRUE(init_recording("evolve_provider_chat", "evolve provider", context));
  // A whole floating-point number keeps its ".0" and so stays apart from an integer: 2.0 is
  // written "2.0", -3 is "-3". Very large and very small values use the short exponent form,
  // without a plus sign or padding zeros.
  append_event_jsonl(true, "evolve_provider_chat", "ollama", "request",
                     wire::Value{{"big", 1e16}, {"small", 1e-7}, {"whole", 2.0}, {"count", -3}, {"half", 0.5}},
                     context);
  EXPECT_EQ(ravlin::testing::read_file(log_path_for_today("evolve_provider_chat", context)),
            "{\"event\":\"request\",\"payload\":{\"big\":1e16,\"count\":-3,\"half\":0.5,\"small\":1e-7,\"whole\":2.0},"
            "\"provider\":\"ollama\",\"ts\":\"2026-01-02T15:30:45+00:00\"}\n");
}

TEST_F(CompletionLog, UnwritableFolderTurnsRecordingOffWithAnError) {
  env.set("RAVLIN_RECORD_COMPLETIONS", "1");
  // A plain file cannot hold a "logs" folder, so making it fails whatever rights the user running
  // the tests has.
  tmp.write("blocked", "a file where the folder should be");
  env.set("RAVLIN_COMPLETION_LOG_DIR", (tmp / "blocked").string());
  logging::LogCapture capture;
  // The setting is on, yet the result is false: a caller that passes it on makes no further
  // attempts to write.
  EXPECT_FALSE(init_recording("summary_provider_chat", "summary provider", context));
  const auto messages = capture.messages("ravlin::state::completion_log");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Failed to create completion-recording log directory " +
                                      (tmp / "blocked/logs").string() + ": "))
      << messages[0];
  // Appends with the flag on are lost without a message.
  append_event_jsonl(true, "summary_provider_chat", "ollama", "request", wire::Value(1), context);
  // Still the one message from the start, so a folder that cannot be written does not fill the log
  // with an error per event.
  EXPECT_EQ(capture.messages("ravlin::state::completion_log").size(), 1u);
}

}  // namespace
}  // namespace ravlin::ai::completion_log
