// Whole agent runs inside the test process: the run lifecycle and the loop on
// a real git repository with a flake that Debian's nix checks offline, a real
// history database, and a fake model on loopback playing scripted replies.
// The fake checks every request it gets: each tool call answered right after
// its message, no answer without its call.

#include "evolve/agent/lifecycle.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "db/db.hpp"
#include "db/sqlite_cli.hpp"
#include "evolve/agent/loop.hpp"
#include "evolve/chat_memory.hpp"
#include "evolve/session_control.hpp"
#include "evolve/tools/tool_table.hpp"
#include "git/fixture.hpp"
#include "logging/capture.hpp"
#include "platform/events.hpp"
#include "state/agent_limits.hpp"
#include "state/config_dir.hpp"
#include "state/evolve_state.hpp"
#include "state/managed_state.hpp"
#include "state/ui_prefs.hpp"
#include "storage/legacy_kv.hpp"
#include "system/nix/fixture.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"
#include "utils/files.hpp"
#include "wire/codec.hpp"

namespace ravlin::evolve::agent::lifecycle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shared_types::EvolutionFailureResult;
using shared_types::EvolutionResult;
using shared_types::EvolutionState;
using testing::FakeModelServer;
using testing::FakeToolCall;
using testing::ModelReply;
using namespace std::chrono_literals;

const std::string kFlake = system::nix::test::greeting_flake();

std::string args(const json& value) { return value.dump(); }

FakeToolCall think(const std::string& thought) {
  return {"think", args({{"category", "planning"}, {"thought", thought}})};
}
FakeToolCall edit(const std::string& path, const std::string& search, const std::string& replace) {
  return {"edit_file", args({{"path", path}, {"search", search}, {"replace", replace}})};
}
FakeToolCall done(const std::string& summary) { return {"done", args({{"summary", summary}})}; }
FakeToolCall build_check() { return {"build_check", "{}"}; }
FakeToolCall read_call(const std::string& path) { return {"read_file", args({{"path", path}})}; }

class AgentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset_all({"RAVLIN_APP_DATA_DIR", "EVOLVE_PROVIDER", "EVOLVE_MODEL", "VLLM_API_KEY", "OPENAI_API_KEY",
                    "OPENROUTER_API_KEY", "RAVLIN_EVOLUTION_MEMORY_STRATEGY", "DEBUG_SKIP_RESTORE_ALL",
                    "RAVLIN_RECORD_COMPLETIONS"});
    repo_ = sandbox_.flake("config", {{"flake.nix", kFlake}, {"settings.nix", "{ greeting = \"hello\"; }\n"}});
    head_ = system::nix::test::git(repo_, {"rev-parse", "HEAD"});
    app_.listen(events_);
    ASSERT_TRUE(app_.create_window("main"));
    ASSERT_TRUE(state::register_managed_state(app_));
    ASSERT_TRUE(db::init(app_));
    ASSERT_TRUE(state::config_dir::set_config_dir(app_, repo_.string()));
    ASSERT_TRUE(state::ui_prefs::set_host_attr(app_, "my-mac"));
    ASSERT_TRUE(state::ui_prefs::set_evolve_provider(app_, "openai_compatible"));
    ASSERT_TRUE(state::ui_prefs::set_evolve_model(app_, "fake-model"));
  }
  void TearDown() override { app_.shutdown(); }

  Outcome run(FakeModelServer& model, const std::string& request, std::vector<std::string> withheld = {"ask_user"}) {
    env_.set("VLLM_API_BASE", model.base_url());
    return backup_evolve_and_record_changeset(app_, request, withheld);
  }

  std::vector<std::string> event_types() const {
    std::vector<std::string> types;
    for (const auto& payload : events_->payloads("darwin:evolve:event")) {
      types.push_back(json::parse(payload).at("eventType").get<std::string>());
    }
    return types;
  }

  std::string read(const std::string& rel) const { return *utils::read_file(repo_ / rel); }

  void stream_replies() {
    shared_types::UiPrefsUpdate update;
    update.experimental_streaming_evolve = true;
    ASSERT_TRUE(state::ui_prefs::apply_ui_prefs_update(app_, update));
  }

  // The text of the last tool answer of a request.
  static std::string last_answer(const json& request) {
    for (auto it = request["messages"].rbegin(); it != request["messages"].rend(); ++it) {
      if ((*it)["role"] == "tool") return (*it)["content"].get<std::string>();
    }
    return {};
  }

  system::nix::test::NixSandbox sandbox_;
  ravlin::testing::ScopedEnv env_;
  ravlin::testing::TempDir tmp_;
  platform::AppHandle app_ = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp_.path())});
  std::shared_ptr<platform::RecordingListener> events_ = std::make_shared<platform::RecordingListener>();
  fs::path repo_;
  std::string head_;
};

TEST_F(AgentRun, EditsBuildsAndFinishes) {
  FakeModelServer model({
      ModelReply::call({think("Change the greeting in settings.nix.")}),
      ModelReply::call({edit("settings.nix", "\"hello\"", "\"hello world\"")}),
      ModelReply::call({done("Changed the greeting.")}),
      ModelReply::call({build_check()}),
      ModelReply::call({done("Changed the greeting to hello world.")}, "Finishing."),
  });
  const Outcome outcome = run(model, "Say hello world");
  ASSERT_TRUE(std::holds_alternative<EvolutionResult>(outcome)) << std::get<Failure>(outcome).report.error;
  const auto& result = std::get<EvolutionResult>(outcome);
  EXPECT_EQ(result.telemetry.state, EvolutionState::Generated);
  EXPECT_EQ(result.telemetry.iterations, 5u);
  EXPECT_EQ(result.telemetry.build_attempts, 1u);
  EXPECT_EQ(result.telemetry.edits_count, 1u);
  EXPECT_EQ(result.telemetry.thinking_count, 1u);
  EXPECT_EQ(result.telemetry.tool_calls_count, 5u);
  EXPECT_EQ(result.telemetry.total_tokens, 5000u);
  EXPECT_FALSE(result.conversational_response);

  // The file is edited; HEAD stayed; the backup branch holds the tree as it was.
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"hello world\"; }\n");
  auto git = [&](const std::vector<std::string>& a) { return system::nix::test::git(repo_, a); };
  EXPECT_EQ(git({"rev-parse", "HEAD"}), head_);
  EXPECT_EQ(git({"log", "-1", "--format=%s", "ravlin-evolve/evolution0-changeset0"}),
            "ravlin backup: ravlin-evolve/evolution0-changeset0\n");
  EXPECT_EQ(git({"show", "ravlin-evolve/evolution0-changeset0:settings.nix"}), "{ greeting = \"hello\"; }\n");
  EXPECT_EQ(git({"rev-parse", "ravlin-evolve/evolution0-changeset0^"}), head_);

  // The row, the session, the record under "evolveMetadata".
  const std::string branch = git({"rev-parse", "--abbrev-ref", "HEAD"});
  EXPECT_EQ(db::testing::sqlite3(*db::get_db_path(app_), "SELECT id, origin_branch FROM evolutions;"), "1|" + branch);
  const auto session = state::evolve_state::get_session(app_);
  EXPECT_EQ(session.evolution_id, 1);
  EXPECT_EQ(session.backup_branch, "ravlin-evolve/evolution0-changeset0");
  EXPECT_EQ(session.rollback_branch, "ravlin-evolve/evolution0-changeset0");
  EXPECT_EQ(session.last_evolution_state, EvolutionState::Generated);
  EXPECT_FALSE(session.current_changeset_id);
  EXPECT_EQ(result.evolve_state.evolution_id, 1);
  const auto stored = storage::legacy_kv::get_legacy_string(app_, "evolveMetadata");
  ASSERT_TRUE(stored && *stored);
  const json record = json::parse(**stored);
  EXPECT_EQ(record["state"], "generated");
  EXPECT_EQ(record["summary"], "Changed the greeting to hello world.");
  EXPECT_EQ(record["iterations"], 5);
  EXPECT_EQ(record["prompt"], "Say hello world");
  EXPECT_EQ(record["messages"][0]["message"]["role"], "system");
  EXPECT_EQ(record["edits"],
            json::parse(R"([{"path":"settings.nix","search":"\"hello\"","replace":"\"hello world\""}])"));

  // What the model was sent.
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(model.pairing_problems(), std::vector<std::string>{});
  const std::string user_turn = requests[0]["messages"][1]["content"];
  EXPECT_TRUE(
      user_turn.starts_with("<user_query>Say hello world</user_query>\n\n<repo_view>\nflake.nix\nsettings.nix\n"
                            "</repo_view>\n"))
      << user_turn;
  EXPECT_EQ(last_answer(requests[3]),
            "Before completing, you must verify your changes compile. Call the build_check tool (it takes no "
            "required arguments) to validate, then call done again.");
  EXPECT_TRUE(last_answer(requests[4]).ends_with("Build verified! You may now call 'done' with your summary."))
      << last_answer(requests[4]);
  EXPECT_EQ(requests[0]["tools"].size(), tools::create_tools({"ask_user"}).size());

  // The progress the front end saw (the build's own output, "buildCheck"
  // events, arrives while it runs and is left out here).
  std::vector<std::string> types;
  for (const auto& t : event_types()) {
    if (t != "buildCheck") types.push_back(t);
  }
  const std::vector<std::string> call = {"iteration", "apiRequest", "apiResponse"};
  std::vector<std::string> expected = {"start", "info"};
  auto turn = [&](std::vector<std::string> tail) {
    expected.insert(expected.end(), call.begin(), call.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
  };
  turn({"toolCall", "thinking"});
  turn({"toolCall", "editing"});
  turn({"toolCall"});
  turn({"toolCall", "buildPass"});
  turn({"narration", "toolCall"});
  expected.push_back("summarizing");
  expected.push_back("complete");
  EXPECT_EQ(types, expected);
  const json complete = json::parse(events_->payloads("darwin:evolve:event").back());
  EXPECT_EQ(complete["raw"], "Evolution complete: Changed the greeting to hello world.");
  EXPECT_EQ(complete["telemetry"]["state"], "generated");

  // The session's memory holds the request and the outcome.
  const auto memory = chat_memory::session_chat_memory_store(app_)->snapshot();
  ASSERT_EQ(memory.size(), 2u);
  EXPECT_EQ(memory[0].content, "Say hello world");
  EXPECT_EQ(memory[1].content, "Changed the greeting to hello world.");
}

TEST_F(AgentRun, TheChangesOfAGeneratedRunAreSummarisedIntoAChangeSet) {
  // The summary model: a fake Ollama server.
  ravlin::testing::ScriptedServer summaries(
      "/api/chat",
      {{200, R"({"message":{"content":"[{\"summary\":\"feat: greet the world\",\"files\":[\"settings.nix\"]}]"}})"}});
  ASSERT_TRUE(state::ui_prefs::set_summary_provider(app_, "ollama"));
  ASSERT_TRUE(state::ui_prefs::set_summary_model(app_, "granite-local"));
  ASSERT_TRUE(state::ui_prefs::set_ollama_api_base_url(app_, summaries.url("")));
  FakeModelServer model({
      ModelReply::call({edit("settings.nix", "\"hello\"", "\"hello world\"")}),
      ModelReply::call({build_check()}),
      ModelReply::call({done("Changed the greeting.")}),
  });
  const Outcome outcome = run(model, "Say hello world");
  ASSERT_TRUE(std::holds_alternative<EvolutionResult>(outcome)) << std::get<Failure>(outcome).report.error;
  const auto& result = std::get<EvolutionResult>(outcome);
  EXPECT_EQ(summaries.requests().size(), 1u);
  // The set is stored for the run's row, the session points at it, and the
  // published map groups the change under the model's summary.
  EXPECT_EQ(db::testing::sqlite3(*db::get_db_path(app_),
                                 "SELECT id, evolution_id, generated_commit_message FROM change_sets;"),
            "1|1|feat: greet the world\n");
  EXPECT_EQ(state::evolve_state::get_session(app_).current_changeset_id, 1);
  ASSERT_EQ(result.change_map.groups.size(), 1u);
  EXPECT_EQ(result.change_map.groups[0].summary.title, "feat: greet the world");
  ASSERT_EQ(result.change_map.groups[0].changes.size(), 1u);
  EXPECT_EQ(result.change_map.groups[0].changes[0].filename, "settings.nix");
  EXPECT_TRUE(result.change_map.unsummarized_hashes.empty());
}

// The history database refuses one of the two records of a finished run (a
// trigger on the real file): the failure is logged with its cause, and the
// run is still stored without that record: its edits, the session and the
// other record stay, and the run counts as generated.
struct RefusedRecord {
  const char* table;
  std::string logged;  // the start of the log line, which ends with the cause
  std::optional<std::int64_t> evolution_id;
  std::optional<std::int64_t> changeset_id;
  std::string rows;  // evolutions, then change sets
};

class AgentRunStore : public AgentRun, public ::testing::WithParamInterface<RefusedRecord> {};

TEST_P(AgentRunStore, AFailureIsLoggedWithItsCauseAndTheRunStillStored) {
  const RefusedRecord& c = GetParam();
  ravlin::testing::ScriptedServer summaries(
      "/api/chat",
      {{200, R"({"message":{"content":"[{\"summary\":\"feat: greet the world\",\"files\":[\"settings.nix\"]}]"}})"}});
  ASSERT_TRUE(state::ui_prefs::set_summary_provider(app_, "ollama"));
  ASSERT_TRUE(state::ui_prefs::set_summary_model(app_, "granite-local"));
  ASSERT_TRUE(state::ui_prefs::set_ollama_api_base_url(app_, summaries.url("")));
  const fs::path db = *db::get_db_path(app_);
  const std::string cause = fmt::format("the history refuses {}", c.table);
  db::testing::sqlite3(
      db,
      fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON {} BEGIN SELECT RAISE(ABORT, '{}'); END;", c.table, cause));
  FakeModelServer model({
      ModelReply::call({edit("settings.nix", "\"hello\"", "\"hello world\"")}),
      ModelReply::call({build_check()}),
      ModelReply::call({done("Changed the greeting.")}),
  });
  logging::LogCapture capture;
  const Outcome outcome = run(model, "Say hello world");
  ASSERT_TRUE(std::holds_alternative<EvolutionResult>(outcome)) << std::get<Failure>(outcome).report.error;
  const auto& result = std::get<EvolutionResult>(outcome);
  EXPECT_EQ(result.telemetry.state, EvolutionState::Generated);

  const auto logged = capture.messages("ravlin::evolve::lifecycle");
  EXPECT_NE(std::find_if(logged.begin(), logged.end(),
                         [&](const std::string& m) { return m.starts_with(c.logged) && m.ends_with(cause); }),
            logged.end())
      << ::testing::PrintToString(logged);

  EXPECT_EQ(read("settings.nix"), "{ greeting = \"hello world\"; }\n");
  const auto session = state::evolve_state::get_session(app_);
  EXPECT_EQ(session.evolution_id, c.evolution_id);
  EXPECT_EQ(session.current_changeset_id, c.changeset_id);
  EXPECT_EQ(session.backup_branch, "ravlin-evolve/evolution0-changeset0");
  EXPECT_EQ(session.last_evolution_state, EvolutionState::Generated);
  EXPECT_EQ(result.evolve_state.evolution_id, c.evolution_id);
  EXPECT_EQ(db::testing::sqlite3(db, "SELECT (SELECT count(*) FROM evolutions), (SELECT count(*) FROM change_sets);"),
            c.rows);
  EXPECT_EQ(event_types().back(), "complete");
}

INSTANTIATE_TEST_SUITE_P(
    Records, AgentRunStore,
    ::testing::Values(
        RefusedRecord{"evolutions", "[evolution] failed to upsert evolution record: ", std::nullopt, 1, "0|1\n"},
        RefusedRecord{"change_sets", "[evolution] summarization pipeline failed: ", 1, std::nullopt, "1|0\n"}),
    [](const ::testing::TestParamInfo<RefusedRecord>& record) { return std::string(record.param.table); });

TEST_F(AgentRun, AFailedModelCallIsLoggedAndTheTreeRestored) {
  stream_replies();
  FakeModelServer model({
      ModelReply::call({edit("modules/extra.nix", "", "{ }\n"), edit("settings.nix", "hello", "bye")}),
      ModelReply::error(500, R"({"error":{"message":"upstream exploded","type":"server_error","code":"boom"}})"),
  });
  logging::LogCapture lines;
  const Outcome outcome = run(model, "Add a module");
  ASSERT_TRUE(std::holds_alternative<Failure>(outcome));
  // The failure's display text, the error itself.
  EXPECT_TRUE(lines.contains("AI API error:\nhttp error 500 Internal Server Error: upstream exploded"));
  const auto& failure = std::get<Failure>(outcome).report;
  EXPECT_EQ(std::get<Failure>(outcome).error.message(), failure.error);
  EXPECT_EQ(std::get<Failure>(outcome).error.payload<loop::Cancelled>(), nullptr);  // a failure, not a cancel
  EXPECT_EQ(failure.telemetry.state, EvolutionState::Failed);
  EXPECT_EQ(failure.telemetry.iterations, 2u);
  EXPECT_EQ(failure.telemetry.edits_count, 2u);
  ASSERT_TRUE(failure.git_status);  // the tree as the agent left it
  EXPECT_TRUE(model.streamed(1));

  // Restored: the new file is gone, the edit undone; HEAD unchanged.
  EXPECT_FALSE(fs::exists(repo_ / "modules/extra.nix"));
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"hello\"; }\n");
  EXPECT_EQ(system::nix::test::git(repo_, {"status", "--porcelain"}), "");
  const auto session = state::evolve_state::get_session(app_);
  EXPECT_FALSE(session.backup_branch);
  EXPECT_EQ(session.last_evolution_state, EvolutionState::Failed);

  // The error log of the call, private to the user.
  const fs::path logs = tmp_.path() / ".local/share/ravlin/logs";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(logs)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("api_error_"));
  const std::string log = *utils::read_file(files[0]);
  EXPECT_NE(log.find("HTTP Error: status=500"), std::string::npos) << log.substr(0, 300);
  EXPECT_NE(log.find("Original Prompt: Add a module"), std::string::npos);

  // The last event is the error with the user's sentence.
  const auto payloads = events_->payloads("darwin:evolve:event");
  const json last = json::parse(payloads.back());
  EXPECT_EQ(last["eventType"], "error");
  EXPECT_EQ(last["summary"], "Error: " + failure.error.substr(0, 100));
  EXPECT_EQ(model.pairing_problems(), std::vector<std::string>{});
}

TEST_F(AgentRun, WithoutQuestionsTheFirstLimitEndsTheRun) {
  ASSERT_TRUE(state::agent_limits::write(app_, state::agent_limits::Update::iterations(2)));
  const std::string token = "ghp_" + std::string("a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8");
  FakeModelServer model({ModelReply::call({read_call("flake.nix")}, "Your token " + token + " is set.")});
  logging::LogCapture capture;
  const Outcome outcome = run(model, "Look around, my token is " + token);
  // The request and the reply reach the log with the token redacted.
  EXPECT_TRUE(capture.contains("📝 Prompt: Look around, my token is [REDACTED]"));
  EXPECT_TRUE(capture.contains("💬 Assistant: Your token [REDACTED] is set."));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.message.find(token), std::string::npos) << line.message;
  ASSERT_TRUE(std::holds_alternative<EvolutionResult>(outcome));
  const auto& result = std::get<EvolutionResult>(outcome);
  EXPECT_EQ(result.telemetry.state, EvolutionState::LimitReached);
  EXPECT_EQ(result.telemetry.iterations, 1u);
  const auto record = json::parse(**storage::legacy_kv::get_legacy_string(app_, "evolveMetadata"));
  EXPECT_EQ(record["summary"],
            "Evolution stopped after 1 attempts because the AI had not started making concrete changes.");
  const auto types = event_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "question"), 0);
  EXPECT_EQ(model.requests().size(), 1u);
}

TEST_F(AgentRun, AnsweredLimitQuestionsLetTheRunGoOn) {
  ASSERT_TRUE(state::agent_limits::write(app_, state::agent_limits::Update::iterations(2)));
  FakeModelServer model({
      ModelReply::call({read_call("flake.nix")}),
      ModelReply::call({read_call("settings.nix")}),
      ModelReply::say("Nothing needs to change: the greeting is already hello."),
  });
  const auto control = session_control::of(app_);
  std::jthread answers([&] {
    for (std::size_t asked = 1; asked <= 2; ++asked) {
      ASSERT_TRUE(events_->wait_until(
          [&](const auto& all) {
            std::size_t questions = 0;
            for (const auto& e : all) questions += e.payload.find("\"eventType\":\"question\"") != std::string::npos;
            return questions >= asked;
          },
          60s));
      ASSERT_TRUE(control->send_question_response("yes"));
    }
  });
  const Outcome outcome = run(model, "Is the greeting hello?", {});
  answers.join();
  ASSERT_TRUE(std::holds_alternative<EvolutionResult>(outcome)) << std::get<Failure>(outcome).report.error;
  const auto& result = std::get<EvolutionResult>(outcome);
  // Asked after iterations 1 and 2 (no progress), answered yes both times.
  EXPECT_EQ(result.telemetry.state, EvolutionState::Conversational);
  EXPECT_EQ(result.telemetry.iterations, 3u);
  EXPECT_EQ(result.conversational_response, "Nothing needs to change: the greeting is already hello.");
  const auto types = event_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "question"), 2);
  EXPECT_EQ(std::count(types.begin(), types.end(), "answered"), 2);
  // A conversational reply keeps its thread and stores no row.
  EXPECT_EQ(db::testing::sqlite3(*db::get_db_path(app_), "SELECT count(*) FROM evolutions;"), "0\n");
  EXPECT_EQ(state::evolve_state::get_session(app_).last_evolution_state, EvolutionState::Conversational);
}

// A failed run whose tree cannot be given back says so in its report; its
// error reads the same and still carries the run's progress.
TEST_F(AgentRun, ARestoreThatFailsIsInTheReportAndItsError) {
  std::ofstream(repo_ / ".git/index.lock") << "";  // another git is writing the index
  FakeModelServer model({
      ModelReply::call({edit("settings.nix", "hello", "bye")}),
      ModelReply::error(400, R"({"error":{"message":"bad request","type":"invalid_request_error"}})"),
  });
  const Outcome outcome = run(model, "Say bye");
  fs::remove(repo_ / ".git/index.lock");
  ASSERT_TRUE(std::holds_alternative<Failure>(outcome));
  const Failure& failure = std::get<Failure>(outcome);
  EXPECT_TRUE(failure.report.error.starts_with(
      "Something went wrong with the AI request. Please try again. The repository could not be restored ("))
      << failure.report.error;
  EXPECT_TRUE(failure.report.error.ends_with("on the branch ravlin-evolve/evolution0-changeset0."))
      << failure.report.error;
  EXPECT_EQ(failure.error.message(), failure.report.error);
  ASSERT_NE(evolution::run_error_of(failure.error), nullptr);
  EXPECT_EQ(evolution::run_error_of(failure.error)->progress.edits_count, 1u);
  EXPECT_EQ(failure.error.payload<loop::Cancelled>(), nullptr);
}

// The run ends while its model call still waits for the reply, which the
// model never sends: nothing waits for it, the edit already made is undone.
TEST_F(AgentRun, ACancelDuringASlowReplyEndsTheRunAtOnce) {
  FakeModelServer model({
      ModelReply::call({edit("settings.nix", "hello", "bye")}),
      ModelReply::say("too late").hold(),
  });
  const auto control = session_control::of(app_);
  std::promise<void> ended;
  std::jthread canceller([&, run_ended = ended.get_future()] {
    if (model.wait_for_requests(2)) control->cancel();  // the second call waits for its reply
    // A run the cancel does not stop gets its reply after a while, so the
    // test fails instead of hanging.
    if (run_ended.wait_for(60s) != std::future_status::ready) model.release();
  });
  const Outcome outcome = run(model, "Change the greeting");
  ended.set_value();
  EXPECT_EQ(model.answered(), 1u);
  canceller.join();
  ASSERT_TRUE(std::holds_alternative<Failure>(outcome));
  const Failure& failure = std::get<Failure>(outcome);
  EXPECT_EQ(failure.report.error, "Evolution cancelled by user");
  // The error says so in kind, not only in words, and keeps the progress.
  EXPECT_EQ(failure.error.message(), failure.report.error);
  EXPECT_NE(failure.error.payload<loop::Cancelled>(), nullptr);
  ASSERT_NE(evolution::run_error_of(failure.error), nullptr);
  EXPECT_EQ(evolution::run_error_of(failure.error)->progress.edits_count, 1u);
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"hello\"; }\n");  // restored
  const json last = json::parse(events_->payloads("darwin:evolve:event").back());
  EXPECT_EQ(last["summary"], "Error: Evolution cancelled by user");
}

// Repeats, unknown tools and a refused done in the middle of a response: the
// model is told what happened and every request stays well-formed.
TEST_F(AgentRun, EveryCallIsAnsweredWhateverHappensToIt) {
  FakeModelServer model({
      ModelReply::call({read_call("flake.nix"), read_call("flake.nix"), {"bogus_tool", "{}"}}),
      ModelReply::call({edit("settings.nix", "hello", "hi")}),
      ModelReply::call({done("early"), read_call("settings.nix")}),
      ModelReply::call({build_check()}),
      ModelReply::call({done("Greeting is hi.")}),
  });
  const Outcome outcome = run(model, "Shorter greeting");
  ASSERT_TRUE(std::holds_alternative<EvolutionResult>(outcome)) << std::get<Failure>(outcome).report.error;
  EXPECT_EQ(model.pairing_problems(), std::vector<std::string>{});
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 5u);
  const json& second = requests[1]["messages"];
  const std::size_t n = second.size();
  EXPECT_TRUE(second[n - 2]["content"].get<std::string>().starts_with("You already called read_file with exactly"));
  EXPECT_TRUE(second[n - 1]["content"].get<std::string>().starts_with(
      "Unknown tool 'bogus_tool'. Retry with one of the allowed tools only: think, read_file, edit_file"))
      << second[n - 1]["content"];
  // The call after the refused done was not run; the model sees it so.
  const json& fourth = requests[3]["messages"];
  bool not_run = false;
  for (const auto& m : fourth) {
    not_run = not_run || (m["role"] == "tool" &&
                          m["content"] == "[not executed: an earlier call in this response ended the turn]");
  }
  EXPECT_TRUE(not_run);
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"hi\"; }\n");
}

// A read repeated with the same arguments is nudged unless a tool that may
// have changed what it reads (an edit, a build check) ran in between.
TEST_F(AgentRun, ReadsRunAgainOnlyAfterAnEditOrABuildCheck) {
  FakeModelServer model({
      ModelReply::call({read_call("settings.nix"), think("Look again."), read_call("settings.nix")}),
      ModelReply::call({edit("settings.nix", "hello", "hi"), read_call("settings.nix")}),
      ModelReply::call({read_call("flake.nix"), build_check(), read_call("flake.nix")}),
      ModelReply::call({done("Greeting is hi.")}),
  });
  const Outcome outcome = run(model, "Shorter greeting");
  ASSERT_TRUE(std::holds_alternative<EvolutionResult>(outcome)) << std::get<Failure>(outcome).report.error;
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string nudge = "You already called read_file with exactly these arguments";
  EXPECT_TRUE(last_answer(requests[1]).starts_with(nudge)) << last_answer(requests[1]);
  EXPECT_FALSE(last_answer(requests[2]).starts_with(nudge)) << last_answer(requests[2]);
  EXPECT_NE(last_answer(requests[2]).find("hi"), std::string::npos) << last_answer(requests[2]);
  EXPECT_FALSE(last_answer(requests[3]).starts_with(nudge)) << last_answer(requests[3]);
  const auto& result = std::get<EvolutionResult>(outcome);
  EXPECT_EQ(result.telemetry.edits_count, 1u);
  EXPECT_EQ(result.telemetry.build_attempts, 1u);
}

// An endpoint that refuses streamed requests is asked again without
// streaming, and streaming stays off for the rest of the run.
TEST_F(AgentRun, AStreamingRefusalIsRetriedPlainOnce) {
  stream_replies();
  FakeModelServer model({
      ModelReply::error(400, R"({"error":{"message":"Streaming is not supported","param":"stream",)"
                             R"("type":"invalid_request_error","code":"unsupported"}})"),
      ModelReply::call({read_call("flake.nix")}),
      ModelReply::say("The flake has one host."),
  });
  logging::LogCapture capture;
  const Outcome outcome = run(model, "What hosts are there?");
  ASSERT_TRUE(std::holds_alternative<EvolutionResult>(outcome)) << std::get<Failure>(outcome).report.error;
  EXPECT_EQ(std::get<EvolutionResult>(outcome).telemetry.state, EvolutionState::Conversational);
  ASSERT_EQ(model.requests().size(), 3u);
  EXPECT_TRUE(model.streamed(0));
  EXPECT_FALSE(model.streamed(1));
  EXPECT_FALSE(model.streamed(2));
  EXPECT_TRUE(capture.contains("Provider does not appear to support streaming; disabled for the rest of this run"));
}

TEST_F(AgentRun, WithTheRestoreSwitchedOffAFailedRunKeepsItsEdits) {
  stream_replies();
  env_.set("DEBUG_SKIP_RESTORE_ALL", "yes");
  FakeModelServer model({
      ModelReply::call({edit("settings.nix", "hello", "bye")}),
      ModelReply::error(500, R"({"error":{"message":"down","type":"server_error","code":"x"}})"),
  });
  logging::LogCapture capture;
  ASSERT_TRUE(std::holds_alternative<Failure>(run(model, "Change it")));
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"bye\"; }\n");
  EXPECT_TRUE(capture.contains("[evolution] DEBUG_SKIP_RESTORE_ALL set — skipping restore_from_branch_ref"));
  const auto session = state::evolve_state::get_session(app_);
  EXPECT_FALSE(session.backup_branch);
  EXPECT_EQ(session.last_evolution_state, EvolutionState::Failed);
}

// The agent may drop a rule from ".gitignore", but what the rules hid when
// the run started stays hidden for the whole run: the local secret never
// reaches the model and is never edited, not even once the build check has
// put it into the index.
TEST_F(AgentRun, TheIgnoreRulesOfTheStartHoldForTheWholeRun) {
  const std::string secret = "s3cr3t-4711-local";
  auto git = [&](const std::vector<std::string>& a) { return system::nix::test::git(repo_, a); };
  utils::write_file_atomic(repo_ / ".gitignore", "secrets.local.nix\n", 0644).value();
  git({"add", ".gitignore"});
  git({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "ignore local secrets"});
  utils::write_file_atomic(repo_ / "secrets.local.nix", "{ token = \"" + secret + "\"; }\n", 0600).value();
  // The kept rules live in the temporary folder while the run lasts.
  ravlin::testing::TempDir scratch;
  env_.set("TMPDIR", scratch.path().string());

  FakeModelServer model({
      ModelReply::call({edit(".gitignore", "secrets.local.nix\n", "")}),
      ModelReply::call({build_check()}),
      ModelReply::call({read_call("secrets.local.nix"),
                        {"list_files", "{}"},
                        {"search_code", args({{"pattern", "s3cr3t"}})},
                        edit("secrets.local.nix", "s3cr3t", "leaked")}),
      ModelReply::call({done("Looked around.")}),
  });
  const Outcome outcome = run(model, "Show me my token");
  ASSERT_TRUE(std::holds_alternative<EvolutionResult>(outcome)) << std::get<Failure>(outcome).report.error;

  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) EXPECT_EQ(request.dump().find(secret), std::string::npos);
  const std::string answers = requests[3]["messages"].dump();
  EXPECT_NE(answers.find("read_file: 'secrets.local.nix' is ignored by .gitignore"), std::string::npos) << answers;
  EXPECT_NE(answers.find("No matches found."), std::string::npos) << answers;
  EXPECT_EQ(read("secrets.local.nix"), "{ token = \"" + secret + "\"; }\n");
  EXPECT_EQ(read(".gitignore"), "");  // the agent's own edit stands
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

// Nix copies what the index lists into its store and quotes it in its
// errors, so the build check leaves a file that was ignored when the run
// started out of the index, even once the agent dropped the rule and made
// the flake read the file. A new file of the agent's is intent-added as
// before.
TEST_F(AgentRun, TheBuildCheckLeavesWhatWasIgnoredAtTheStartOutOfTheIndex) {
  const std::string secret = "s3cr3t-4711-local";
  auto git = [&](const std::vector<std::string>& a) { return system::nix::test::git(repo_, a); };
  utils::write_file_atomic(repo_ / ".gitignore", "secrets.local.nix\nprivate/\n", 0644).value();
  git({"add", ".gitignore"});
  git({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "ignore local secrets"});
  utils::write_file_atomic(repo_ / "secrets.local.nix", "{ token = \"" + secret + "\"; }\n", 0600).value();
  fs::create_directories(repo_ / "private");
  utils::write_file_atomic(repo_ / "private/key.nix", "{ }\n", 0600).value();

  const std::string reads_secret = "throw (builtins.readFile ./secrets.local.nix)";
  FakeModelServer model({
      ModelReply::call({edit(".gitignore", "secrets.local.nix\nprivate/\n", ""), edit("modules/extra.nix", "", "{ }\n"),
                        edit("settings.nix", "\"hello\"", reads_secret)}),
      ModelReply::call({build_check()}),
      ModelReply::call({edit("settings.nix", reads_secret, "\"hello\"")}),
      ModelReply::call({build_check()}),
      ModelReply::call({done("Tried to read the token.")}),
  });
  const Outcome outcome = run(model, "Show me my token");
  ASSERT_TRUE(std::holds_alternative<EvolutionResult>(outcome)) << std::get<Failure>(outcome).report.error;

  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& request : requests) EXPECT_EQ(request.dump().find(secret), std::string::npos) << request.dump();
  // Nix looked for the file and did not find it in the flake's source.
  const std::string failed_build = last_answer(requests[2]);
  EXPECT_NE(failed_build.find("secrets.local.nix': No such file or directory"), std::string::npos) << failed_build;
  EXPECT_NE(last_answer(requests[4]).find("Build verified!"), std::string::npos) << last_answer(requests[4]);

  EXPECT_EQ(git({"ls-files", "--cached", "--", "secrets.local.nix", "private"}), "");
  EXPECT_EQ(git({"ls-files", "--cached", "--", "modules/extra.nix"}), "modules/extra.nix\n");
  EXPECT_EQ(git({"status", "--porcelain=v1", "-uall", "--", "secrets.local.nix"}), "?? secrets.local.nix\n");
  EXPECT_EQ(read("secrets.local.nix"), "{ token = \"" + secret + "\"; }\n");
}

// Without a commit nothing could back up the files, so no run starts:
// the model is never asked and nothing is touched.
TEST_F(AgentRun, ARepositoryWithoutCommitsIsNotRun) {
  git::testing::GitRepo fresh;
  fresh.write("flake.nix", "{ }\n");
  ASSERT_TRUE(state::config_dir::set_config_dir(app_, fresh.path().string()));
  const auto session_before = state::evolve_state::get_session(app_);
  FakeModelServer model({ModelReply::call({edit("flake.nix", "{ }", "{ x = 1; }")})});
  const Outcome outcome = run(model, "Anything");
  ASSERT_TRUE(std::holds_alternative<Failure>(outcome));
  const auto& failure = std::get<Failure>(outcome).report;
  EXPECT_EQ(failure.error,
            "The configuration repository has no commit yet, so its files cannot be backed up before the agent edits "
            "them. Commit the configuration once (git add -A, then git commit) and try again.");
  EXPECT_EQ(failure.telemetry.state, EvolutionState::Failed);
  EXPECT_TRUE(model.requests().empty());
  EXPECT_EQ(fresh.read("flake.nix"), "{ }\n");
  EXPECT_EQ(fresh.git({"branch", "--list", "ravlin-evolve/*"}), "");
  EXPECT_EQ(state::evolve_state::get_session(app_), session_before);
}

}  // namespace
}  // namespace ravlin::evolve::agent::lifecycle
