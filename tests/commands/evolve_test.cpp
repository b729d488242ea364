// The evolve commands through the command dispatcher, against whole agent
// runs: a flake that Debian's nix checks offline, a real history database and
// a fake model on loopback. Answers and cancels arrive as separate calls
// while the run's call waits, as they do from the front end.

#include "commands/evolve.hpp"

#include <gtest/gtest.h>

#include <future>

#include "ai/log_files.hpp"
#include "commands/road_fixture.hpp"
#include "evolve/session_control.hpp"
#include "logging/capture.hpp"
#include "platform/resources.hpp"
#include "rebuild/darwin/apply_log.hpp"
#include "shared_types/evolve.hpp"
#include "state/session_log.hpp"
#include "state/ui_prefs.hpp"
#include "utils/files.hpp"

namespace ravlin::commands::evolve {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ask_call;
using test::build_check_call;
using test::done_call;
using test::edit_call;
using test::RoadFixture;
using testing::FakeModelServer;
using testing::ModelReply;
using namespace std::chrono_literals;

class EvolveCommands : public ::testing::Test, public RoadFixture {
 protected:
  fs::path sessions_dir() const {
    return ai::log_files::ravlin_support_dir({&h.app.clock(), h.app.folders()}) / "sessions";
  }

  std::vector<fs::path> transcripts() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sessions_dir(), ec)) files.push_back(entry.path());
    return files;
  }

  // The records of the one transcript: {"event", "data", "ts"} per line.
  std::vector<json> records() const {
    const auto files = transcripts();
    EXPECT_EQ(files.size(), 1u);
    std::vector<json> lines;
    if (files.size() != 1) return lines;
    const std::string text = *utils::read_file(files[0]);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(json::parse(text.substr(start, end - start)));
    }
    return lines;
  }

  // The evolve command on a thread of its own, as a waiting front-end call.
  std::future<Answer> start_evolve(const std::string& description) {
    return std::async(std::launch::async, [this, description] {
      return h.call("darwin_evolve", json{{"description", description}}.dump());
    });
  }

  // Waits until the run sent a progress event of the type.
  bool wait_for_event(const std::string& type, std::size_t count = 1) const {
    return h.events->wait_until(
        [&](const auto& all) {
          std::size_t n = 0;
          for (const auto& e : all) {
            n += e.name == "darwin:evolve:event" &&
                 e.payload.find("\"eventType\":\"" + type + "\"") != std::string::npos;
          }
          return n >= count;
        },
        60s);
  }

  static std::size_t count_lines(const logging::LogCapture& logs, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.message.starts_with(prefix);
    return n;
  }
};

TEST_F(EvolveCommands, ACompletedRunAnswersNullWithItsTranscriptWritten) {
  FakeModelServer model({
      ModelReply::call({edit_call("settings.nix", "\"hello\"", "\"hello world\"")}),
      ModelReply::call({build_check_call()}),
      ModelReply::call({done_call("Changed the greeting.")}),
  });
  use_model(model);
  EXPECT_EQ(h.call("darwin_evolve", R"({"description":"Say hello world"})"), Answer("null"));
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"hello world\"; }\n");

  // Written before the answer: the prompt first, the run's lines, the result last.
  const auto lines = records();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front()["event"], "prompt");
  EXPECT_EQ(lines.front()["data"], (json{{"description", "Say hello world"}}));
  EXPECT_EQ(lines.back()["event"], "result");
  EXPECT_EQ(lines.back()["data"]["telemetry"]["state"], "generated");
  EXPECT_EQ(lines.back()["data"]["evolveState"]["evolutionId"], 1);
  EXPECT_TRUE(lines.back()["data"].contains("gitStatus"));
  std::size_t progress = 0;
  for (const auto& line : lines) progress += line["event"] == "evolve_event";
  EXPECT_GT(progress, 0u) << lines.size();
  EXPECT_EQ(state::session_log::active_session_path(h.app), std::nullopt);
}

// The feedback's build error output comes from the record the agent loop
// stores: a run whose first build check fails, then passes, leaves the
// failure's output (with the advice the model got) as the build error output.
// (The failure is one only evaluation finds: an edit Nix would refuse to
// parse is refused before it is written.)
TEST_F(EvolveCommands, AFailedBuildOfTheLastRunIsTheFeedbacksBuildErrorOutput) {
  FakeModelServer model({
      ModelReply::call({edit_call("settings.nix", "\"hello\"", "{ }.hello")}),
      ModelReply::call({build_check_call()}),
      ModelReply::call({edit_call("settings.nix", "{ }.hello;", "\"hello world\";")}),
      ModelReply::call({build_check_call()}),
      ModelReply::call({done_call("Changed the greeting.")}),
  });
  use_model(model);
  ASSERT_EQ(h.call("darwin_evolve", R"({"description":"Say hello world"})"), Answer("null"));

  // The bundle's rules redact the section.
  h.app.manage(std::make_shared<platform::ResourceDirectory>(platform::ResourceDirectory{fs::path(RAVLIN_SOURCE_DIR)}));
  const auto gathered = h.call(
      "feedback_gather_metadata",
      R"({"request":{"feedbackType":"bug","share":{"currentAppState":false,"systemInfo":false,"usageStats":false,)"
      R"("evolutionLog":false,"changedNixFiles":false,"aiProviderModelInfo":false,"buildErrorOutput":true,)"
      R"("flakeInputsSnapshot":false,"appLogs":false}}})");
  ASSERT_TRUE(gathered) << gathered.error();
  const json metadata = json::parse(*gathered);
  ASSERT_TRUE(metadata["buildErrorOutput"].is_string()) << metadata.dump();
  const std::string output = metadata["buildErrorOutput"];
  EXPECT_NE(output.find("attribute 'hello' missing"), std::string::npos) << output;
  EXPECT_TRUE(output.ends_with(shared_types::kFailedBuildCheckAdvice)) << output;
}

// A failed run answers its error through capture_err; no result record.
TEST_F(EvolveCommands, AFailedRunAnswersItsErrorOnce) {
  // No model chosen: the run fails before anything is sent.
  ASSERT_TRUE(state::ui_prefs::set_evolve_provider(h.app, "ollama"));
  logging::LogCapture logs;
  EXPECT_EQ(err(h.call("darwin_evolve", R"({"description":"Anything"})")),
            "AI evolution failed: No Ollama model configured. Please select a model in Settings or set EVOLVE_MODEL.");
  EXPECT_EQ(count_lines(logs, "command error "), 1u);
  bool named = false;
  for (const auto& line : logs.lines()) {
    named = named ||
            (line.message.starts_with("command error ") && line.message.find("darwin_evolve") != std::string::npos);
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(count_lines(logs, "[darwin_evolve] failed after "), 1u);
  EXPECT_EQ(count_lines(logs, "command darwin_evolve failed"), 0u);  // logged once, as the command error
  const auto lines = records();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front()["event"], "prompt");
  EXPECT_NE(lines.back()["event"], "result");
}

// The cancel command reaches the run; the run's answer is the cancel's
// error, not a command error. (What a cancel undoes: tests/evolve/agent.)
TEST_F(EvolveCommands, CancelStopsAWaitingRun) {
  FakeModelServer model({ModelReply::say("too late").hold()});
  use_model(model);
  logging::LogCapture logs;
  auto run = start_evolve("Change the greeting");
  ASSERT_TRUE(model.wait_for_requests(1));  // the run waits for the model's reply
  EXPECT_EQ(ok(h.call("darwin_evolve_cancel")), (json{{"ok", true}, {"message", "Cancellation requested"}}));
  const bool ended = run.wait_for(30s) == std::future_status::ready;
  model.release();
  ASSERT_TRUE(ended);
  EXPECT_EQ(run.get(), std::unexpected(std::string(kCancelledByUser)));
  EXPECT_EQ(count_lines(logs, "command error "), 0u);
  EXPECT_EQ(count_lines(logs, "[darwin_evolve] cancelled after "), 1u);
  EXPECT_EQ(count_lines(logs, "Evolution cancellation requested"), 1u);
  // The run logged its cancel; the frame adds no line of its own.
  EXPECT_EQ(count_lines(logs, "command darwin_evolve failed"), 0u);
}

// A cancel while nothing runs is forgotten by the next run.
TEST_F(EvolveCommands, ACancelWithoutARunDoesNotStopTheNextOne) {
  EXPECT_EQ(ok(h.call("darwin_evolve_cancel")), (json{{"ok", true}, {"message", "Cancellation requested"}}));
  FakeModelServer model({ModelReply::say("There is one host, my-mac.")});
  use_model(model);
  EXPECT_EQ(h.call("darwin_evolve", R"({"description":"Which hosts?"})"), Answer("null"));
  EXPECT_EQ(records().back()["data"]["conversationalResponse"], "There is one host, my-mac.");
}

TEST_F(EvolveCommands, AnAnswerReachesTheWaitingQuestionOnce) {
  FakeModelServer model({
      ModelReply::call({ask_call("Which colour?")}),
      ModelReply::say("Blue it is."),
  });
  use_model(model);
  auto run = start_evolve("Pick a colour");
  ASSERT_TRUE(wait_for_event("question"));
  EXPECT_EQ(ok(h.call("darwin_evolve_answer", R"({"answer":"cerulean"})")), (json{{"ok", true}}));
  EXPECT_EQ(h.call("darwin_evolve_answer", R"({"answer":"vermilion"})"),
            std::unexpected(std::string("No pending question to answer")));
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(run.get(), Answer("null"));
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1]["messages"].dump().find("cerulean"), std::string::npos);
  EXPECT_EQ(requests[1]["messages"].dump().find("vermilion"), std::string::npos);
}

TEST_F(EvolveCommands, AnAnswerWithoutAQuestionIsRefusedButLogged) {
  logging::LogCapture logs;
  EXPECT_EQ(h.call("darwin_evolve_answer", R"({"answer":"yes"})"),
            std::unexpected(std::string("No pending question to answer")));
  EXPECT_EQ(count_lines(logs, "User answered agent question: yes"), 1u);
  EXPECT_EQ(count_lines(logs, "command error "), 0u);
  EXPECT_EQ(err(h.call("darwin_evolve_answer", "{}")),
            "invalid args `answer` for command `darwin_evolve_answer`: missing field `answer`");
}

// The application serves one evolution at a time: a second start is refused
// and leaves the running one (its transcript) alone.
TEST_F(EvolveCommands, ASecondRunIsRefusedWhileOneRuns) {
  FakeModelServer model({
      ModelReply::call({ask_call("Go on?")}),
      ModelReply::say("Done talking."),
  });
  use_model(model);
  auto run = start_evolve("First");
  ASSERT_TRUE(wait_for_event("question"));
  const auto active = state::session_log::active_session_path(h.app);
  ASSERT_TRUE(active);
  EXPECT_EQ(h.call("darwin_evolve", R"({"description":"Second"})"),
            std::unexpected(std::string(ravlin::evolve::session_control::kRunActive)));
  EXPECT_EQ(state::session_log::active_session_path(h.app), active);
  EXPECT_EQ(ok(h.call("darwin_evolve_answer", R"({"answer":"yes"})")), (json{{"ok", true}}));
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(run.get(), Answer("null"));
  EXPECT_EQ(transcripts().size(), 1u);
  EXPECT_EQ(model.requests().size(), 2u);
  // Once it ended, the next run starts.
  FakeModelServer again({ModelReply::say("Hi.")});
  use_model(again);
  EXPECT_EQ(h.call("darwin_evolve", R"({"description":"Third"})"), Answer("null"));
}

// Without a sessions folder the run still happens, untranscribed.
TEST_F(EvolveCommands, ARunWithoutATranscriptStillRuns) {
  fs::create_directories(sessions_dir().parent_path());
  ASSERT_TRUE(utils::write_file_atomic(sessions_dir(), "not a folder"));
  FakeModelServer model({ModelReply::say("Nothing to change.")});
  use_model(model);
  EXPECT_EQ(h.call("darwin_evolve", R"({"description":"Look around"})"), Answer("null"));
  EXPECT_TRUE(fs::is_regular_file(sessions_dir()));
  EXPECT_EQ(model.requests().size(), 1u);
}

// The repair request shows the tail of the newest apply log, or no build
// output while there is no log.
TEST_F(EvolveCommands, ARepairRunSendsTheFailureAndTheLogTail) {
  FakeModelServer model({ModelReply::say("Look at line 3."), ModelReply::say("Nothing to see.")});
  use_model(model);
  EXPECT_EQ(run_fix(h.app, "error: boom", std::nullopt), Result<void>{});
  EXPECT_EQ(records().front()["data"]["description"], build_fix_description("error: boom", std::nullopt, ""));

  const auto logs = rebuild::darwin::get_log_dir(h.app);
  ASSERT_TRUE(logs) << logs.error().full_message();
  std::string text;
  for (int i = 1; i <= 205; ++i) text += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(utils::write_file_atomic(*logs / "darwin-rebuild_2026-12-18_04-00-00.log", text));
  EXPECT_EQ(run_fix(h.app, "error: attribute 'x' missing", "evaluation"), Result<void>{});
  const std::string sent = model.requests().at(1)["messages"].dump();
  EXPECT_NE(sent.find("Error type: evaluation\\nFailing output line:\\nerror: attribute 'x' missing\\n"),
            std::string::npos);
  EXPECT_NE(sent.find("Build output (last 200 lines):\\nline 6\\n"), std::string::npos);
  EXPECT_EQ(sent.find("line 5\\n"), std::string::npos);
}

TEST(FixDescription, Sections) {
  const std::string instruction =
      "The most recent `darwin-rebuild` failed. Diagnose the failure from the build output below and edit the Nix "
      "configuration to fix it. Make the smallest change that resolves the error.\n\n";
  ASSERT_EQ(instruction.size(), 183u);
  struct Case {
    std::optional<std::string> type;
    std::string line;
    std::string output;
    std::string expected_tail;
  } cases[] = {
      {std::nullopt, "error: boom", " \n\t\n", "Failing output line:\nerror: boom\n"},
      {"", "", "", "Error type: \nFailing output line:\n\n"},
      {"build", "x", "  line 1\nline 2\n",
       "Error type: build\nFailing output line:\nx\n\nBuild output (last 200 lines):\n  line 1\nline 2\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_fix_description(c.line, c.type, c.output), instruction + c.expected_tail) << c.line;
  }
}

}  // namespace
}  // namespace ravlin::commands::evolve
