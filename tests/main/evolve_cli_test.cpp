// `ravlin evolve` as a user runs it: the real program against a fake
// OpenAI-compatible model on loopback, on a git repository holding a flake
// that Debian's nix checks offline, with the application data folder and the
// home folder in temporary folders.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/sqlite_cli.hpp"
#include "system/nix/fixture.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/offline_nix.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeModelServer;
using testing::FakeToolCall;
using testing::ModelReply;

const std::string kFlake = system::nix::test::greeting_flake();

FakeToolCall call(std::string name, const json& arguments) { return {std::move(name), arguments.dump()}; }

class EvolveCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = sandbox_.flake("config", {{"flake.nix", kFlake}, {"settings.nix", "{ greeting = \"hello\"; }\n"}});
    head_ = git({"rev-parse", "HEAD"});
    env_ = testing::base_environment(home());
    for (auto& [name, value] : testing::offline_nix_variables(home())) env_[name] = value;
    env_["RAVLIN_APP_DATA_DIR"] = app_data().string();
    env_["NO_COLOR"] = "1";
  }

  fs::path home() const { return sandbox_.home(); }
  fs::path app_data() const { return tmp_.path() / "app-data"; }
  std::string git(const std::vector<std::string>& args) const { return system::nix::test::git(repo_, args); }
  std::string read(const std::string& rel) const { return testing::read_file(repo_ / rel); }

  process::Output evolve(const FakeModelServer& model, const std::string& prompt,
                         const std::vector<std::string>& extra = {}) {
    env_["VLLM_API_BASE"] = model.base_url();
    std::vector<std::string> args = {"evolve",       prompt,     "--config",          repo_.string(),
                                     "--host",       "my-mac",   "--evolve-provider", "openai_compatible",
                                     "--evolve-model", "fake-model"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_program(testing::built_program("ravlin"), args, env_, std::nullopt, std::chrono::seconds(120));
  }

  system::nix::test::NixSandbox sandbox_;
  testing::TempDir tmp_;
  fs::path repo_;
  std::string head_;
  process::Environment env_;
};

TEST_F(EvolveCommand, EditsChecksTheBuildAndWritesTheResult) {
  FakeModelServer model({
      ModelReply::call({call("think", {{"category", "planning"}, {"thought", "Edit settings.nix."}})}),
      ModelReply::call({call("edit_file", {{"path", "settings.nix"}, {"search", "hello"}, {"replace", "hello world"}})}),
      ModelReply::call({call("done", {{"summary", "too early"}})}),
      ModelReply::call({call("build_check", json::object())}),
      ModelReply::call({call("done", {{"summary", "The greeting is now hello world."}})}),
  });
  const fs::path out = tmp_.path() / "r.json";
  const auto run = evolve(model, "Say hello world", {"--out", out.string()});
  ASSERT_EQ(run.status.code, 0) << run.stdout_text << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "Starting evolution with prompt: Say hello world\nEvolution completed successfully\n"
                             "Wrote output to " + out.string() + "\n");
  EXPECT_EQ(model.pairing_problems(), std::vector<std::string>{});
  ASSERT_EQ(model.requests().size(), 5u);
  // The command line offers no questions.
  const auto requests = model.requests();
  for (const auto& tool : requests[0]["tools"]) EXPECT_NE(tool["function"]["name"], "ask_user");

  EXPECT_EQ(read("settings.nix"), "{ greeting = \"hello world\"; }\n");
  EXPECT_EQ(git({"rev-parse", "HEAD"}), head_);
  EXPECT_EQ(git({"log", "-1", "--format=%s", "ravlin-evolve/evolution0-changeset0"}),
            "ravlin backup: ravlin-evolve/evolution0-changeset0\n");

  const json result = json::parse(testing::read_file(out));
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["state"], "generated");
  EXPECT_EQ(result["prompt"], "Say hello world");
  EXPECT_EQ(result["evolveProvider"], "openai_compatible");
  EXPECT_EQ(result["evolveModel"], "fake-model");
  EXPECT_EQ(result["maxIterations"], 25);
  EXPECT_EQ(result["maxOutputTokens"], 32768);
  EXPECT_EQ(result["maxTokenBudget"], 750000);
  EXPECT_EQ(result["result"]["telemetry"]["iterations"], 5);
  EXPECT_EQ(result["result"]["telemetry"]["buildAttempts"], 1);
  EXPECT_EQ(result["result"]["evolveState"]["backupBranch"], "ravlin-evolve/evolution0-changeset0");
  // Keys in byte order, two-space indentation, no final line break.
  const std::string text = testing::read_file(out);
  EXPECT_TRUE(text.starts_with("{\n  \"evolveModel\": \"fake-model\",\n  \"evolveProvider\""));
  EXPECT_TRUE(text.ends_with("}"));

  // What the application keeps: the run record, the session, the history row.
  const json settings = json::parse(testing::read_file(app_data() / "settings.json"));
  const json record = json::parse(settings["evolveMetadata"].get<std::string>());
  EXPECT_EQ(record["state"], "generated");
  EXPECT_EQ(record["summary"], "The greeting is now hello world.");
  const json session = json::parse(testing::read_file(app_data() / "evolve-state.json"));
  EXPECT_EQ(session["backupBranch"], "ravlin-evolve/evolution0-changeset0");
  EXPECT_EQ(session["lastEvolutionState"], "generated");
  EXPECT_EQ(session["evolutionId"], 1);
  EXPECT_EQ(db::testing::sqlite3(app_data() / "ravlin.db", "SELECT count(*) FROM evolutions;"), "1\n");
}

TEST_F(EvolveCommand, AFailedModelCallRestoresTheTreeAndExitsOne) {
  testing::write_file(app_data() / "global-preferences.json", R"({"experimentalStreamingEvolve": true})");
  FakeModelServer model({
      ModelReply::call({call("edit_file", {{"path", "modules/new.nix"}, {"search", ""}, {"replace", "{ }\n"}})}),
      ModelReply::error(500, R"({"error":{"message":"upstream exploded","type":"server_error","code":"boom"}})"),
  });
  const fs::path out = tmp_.path() / "r.json";
  const auto run = evolve(model, "Add a module", {"--out", out.string()});
  EXPECT_EQ(run.status.code, 1);
  EXPECT_TRUE(model.streamed(1));
  const json result = json::parse(testing::read_file(out));
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["state"], "failed");
  const std::string message = result["result"]["error"];
  EXPECT_FALSE(message.empty());
  EXPECT_NE(run.stdout_text.find("Evolution failed: " + message + "\n"), std::string::npos) << run.stdout_text;
  EXPECT_NE(run.stderr_text.find("Evolution failed: Evolution failed: " + message + "\n"), std::string::npos)
      << run.stderr_text;

  EXPECT_FALSE(fs::exists(repo_ / "modules/new.nix"));
  EXPECT_EQ(git({"status", "--porcelain"}), "");
  std::vector<fs::path> logs;
  for (const auto& entry : fs::recursive_directory_iterator(home())) {
    if (entry.path().filename().string().starts_with("api_error_")) logs.push_back(entry.path());
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].parent_path(), home() / ".local/share/ravlin/logs");
  EXPECT_NE(testing::read_file(logs[0]).find("HTTP Error: status=500"), std::string::npos);
}

TEST_F(EvolveCommand, AReachedLimitStopsTheRunWithoutAsking) {
  FakeModelServer model({ModelReply::call({call("read_file", {{"path", "flake.nix"}})})});
  const fs::path out = tmp_.path() / "r.json";
  const auto run = evolve(model, "Look around", {"--max-iterations", "2", "--out", out.string()});
  ASSERT_EQ(run.status.code, 0) << run.stderr_text;
  EXPECT_NE(run.stdout_text.find("Evolution stopped after reaching a safety limit (iterations, build attempts, "
                                 "token budget, or stale progress). Review any partial changes and re-run with "
                                 "adjusted limits to continue.\n"),
            std::string::npos);
  const json result = json::parse(testing::read_file(out));
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["state"], "limitReached");
  EXPECT_EQ(result["maxIterations"], 2);
  EXPECT_EQ(model.requests().size(), 1u);
  // The limit was stored with the configuration.
  const json limits = json::parse(testing::read_file(repo_ / ".ravlin/settings.json"));
  EXPECT_EQ(limits["maxIterations"], 2);
}

TEST_F(EvolveCommand, AConfigurationPathThatIsNoDirectoryIsRefused) {
  FakeModelServer model({ModelReply::say("unused")});
  env_["RAVLIN_LOGFILE"] = (tmp_.path() / "cli.log").string();
  const auto run = testing::run_program(testing::built_program("ravlin"),
                                        {"evolve", "x", "--config", (repo_ / "flake.nix").string()}, env_);
  EXPECT_EQ(run.status.code, 1);
  EXPECT_NE(run.stderr_text.find("Evolution failed: Config path must be an existing directory: " +
                                 (repo_ / "flake.nix").string()),
            std::string::npos);
  EXPECT_TRUE(model.requests().empty());
  // The log file was flushed before the process ended.
  EXPECT_NE(testing::read_file(tmp_.path() / "cli.log").find("CLI evolution failed"), std::string::npos);
}

}  // namespace
}  // namespace ravlin
