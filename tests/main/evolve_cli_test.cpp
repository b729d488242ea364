// `ravlin evolve` as a user runs it (see evolve_cli_fixture.hpp).

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "db/sqlite_cli.hpp"
#include "main/evolve_cli_fixture.hpp"
#include "testing/scripted_server.hpp"
#include "testing/wait.hpp"

namespace ravlin::evolve_cli_test {
namespace {

TEST_F(EvolveCommand, EditsChecksTheBuildAndWritesTheResult) {
  FakeModelServer model({
      ModelReply::call({call("think", {{"category", "planning"}, {"thought", "Edit settings.nix."}})}),
      ModelReply::call(
          {call("edit_file", {{"path", "settings.nix"}, {"search", "hello"}, {"replace", "hello world"}})}),
      ModelReply::call({call("done", {{"summary", "too early"}})}),
      ModelReply::call({call("build_check", json::object())}),
      ModelReply::call({call("done", {{"summary", "The greeting is now hello world."}})}),
  });
  const fs::path out = tmp_.path() / "r.json";
  const auto run = evolve(model, "Say hello world", {"--out", out.string()});
  ASSERT_EQ(run.status.code, 0) << run.stdout_text << run.stderr_text;
  EXPECT_EQ(run.stdout_text,
            "Starting evolution with prompt: Say hello world\nEvolution completed successfully\n"
            "Wrote output to " +
                out.string() + "\n");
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

// The model's key reaches the model and nothing else: the build check's nix
// runs without it. The history the run keeps is the user's alone.
TEST_F(EvolveCommand, TheModelKeyStaysWithTheModelAndTheHistoryIsPrivate) {
  const auto real_nix = process::find_program("nix", env_["PATH"]);
  ASSERT_TRUE(real_nix);
  const fs::path wrappers = tmp_.path() / "wrappers";
  const fs::path seen = tmp_.path() / "nix-environment";
  testing::write_script(wrappers, "nix", "env >> '" + seen.string() + "'\nexec '" + real_nix->string() + "' \"$@\"\n");
  env_["PATH"] = wrappers.string() + ":" + env_["PATH"];
  env_["VLLM_API_KEY"] = "vllm-key-4711";
  env_["OPENAI_API_KEY"] = "sk-openai-4711";
  FakeModelServer model({
      ModelReply::call({call("build_check", json::object())}),
      ModelReply::call({call("done", {{"summary", "Checked."}})}),
  });
  const auto run = evolve(model, "Check the build");
  ASSERT_EQ(run.status.code, 0) << run.stdout_text << run.stderr_text;
  const auto requests = model.raw_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer vllm-key-4711");
  const std::string environment = testing::read_file(seen);
  EXPECT_NE(environment.find("NIX_CONFIG="), std::string::npos) << environment;
  EXPECT_EQ(environment.find("4711"), std::string::npos) << environment;

  EXPECT_EQ(testing::file_mode(app_data()), 0700);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = app_data() / (std::string("ravlin.db") + suffix);
    if (suffix[0] == '\0' || fs::exists(file)) {
      EXPECT_EQ(testing::file_mode(file), 0600) << file;
    }
  }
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

// A result file that cannot be written fails the finished run, and the
// message names the file once, then the system's words.
TEST_F(EvolveCommand, AResultFileThatCannotBeWrittenFailsTheRunAndNamesItOnce) {
  FakeModelServer model({ModelReply::say("Nothing needs to change.")});
  const fs::path out = tmp_.path() / "no-such-folder" / "r.json";
  const auto run = evolve(model, "What is installed?", {"--out", out.string()});
  EXPECT_EQ(run.status.code, 1) << run.stderr_text;
  EXPECT_NE(run.stdout_text.find("(conversational response \u2014 no changes made)\n"), std::string::npos)
      << run.stdout_text;
  EXPECT_NE(run.stderr_text.find("Evolution failed: Failed to write output file " + out.string() +
                                 ": No such file or directory (os error 2)\n"),
            std::string::npos)
      << run.stderr_text;
  EXPECT_FALSE(fs::exists(out.parent_path()));
}

// Ctrl-C (SIGINT to the terminal's process group) or SIGTERM while the model
// thinks: the run is cancelled the way the desktop cancels it, the
// repository comes back as it was (index included), the result file is
// written, the failure line is printed and the status is 1.
TEST_F(EvolveCommand, AnInterruptCancelsTheRunAndGivesTheRepositoryBack) {
  struct Case {
    int sig;
    bool to_group;
  };
  for (const Case c : {Case{SIGINT, true}, Case{SIGTERM, false}}) {
    SCOPED_TRACE(strsignal(c.sig));
    fresh_world(std::to_string(c.sig));
    users_work();
    const RepositoryState before = repository_state();
    FakeModelServer model({
        ModelReply::call({call("edit_file", {{"path", "notes.nix"}, {"search", "3"}, {"replace", "4"}}),
                          call("edit_file", {{"path", "modules/new.nix"}, {"search", ""}, {"replace", "{ }\n"}})}),
        ModelReply::say("never sent").hold(),
    });
    const fs::path out = tmp_.path() / "interrupted.json";
    auto running = start_evolve(model, "Change the notes", {"--out", out.string()});
    ASSERT_TRUE(model.wait_for_requests(2));
    ASSERT_EQ(testing::read_file(repo_ / "notes.nix"), "{ v = 4; }\n");  // the agent's edit is in
    running->signal(c.sig, c.to_group);
    const process::Output run = running->wait();
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status.code, 1) << run.status.describe() << "\n" << run.stderr_text;
    // A backup holds the repository: a second interrupt would wait for the
    // restore, and the hint says so.
    EXPECT_NE(run.stderr_text.find("Interrupted: cancelling the evolution and giving the repository back as it "
                                   "was. Interrupt again to end the program once that is done, a third time to end "
                                   "it at once.\n"),
              std::string::npos)
        << run.stderr_text;
    EXPECT_TRUE(run.stdout_text.ends_with("Evolution failed: Evolution cancelled by user\nWrote output to " +
                                          out.string() + "\n"))
        << run.stdout_text;
    EXPECT_NE(run.stderr_text.find("Evolution failed: Evolution failed: Evolution cancelled by user\n"),
              std::string::npos);
    const json result = json::parse(testing::read_file(out));
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["state"], "failed");
    EXPECT_EQ(result["result"]["error"], "Evolution cancelled by user");
    EXPECT_EQ(repository_state(), before);
    fs::remove(out);
  }
}

// A SIGTERM while the build check's `nix` runs: Nix and what it started are
// ended with it, none is left behind, and the run ends as a cancelled one.
TEST_F(EvolveCommand, AnInterruptDuringTheBuildCheckEndsNixAndWhatItStarted) {
  const fs::path marks = tmp_.path() / "marks";
  fs::create_directories(marks);
  testing::write_script(sandbox_.fake_bin(), "nix",
                        "echo $$ > '" + (marks / "nix.pid").string() + "'\nsleep 600 &\necho $! > '" +
                            (marks / "tmp").string() + "'\nmv '" + (marks / "tmp").string() + "' '" +
                            (marks / "sleep.pid").string() + "'\nwait\n");
  env_["PATH"] = sandbox_.fake_bin().string() + ":" + env_["PATH"];
  const std::string settings_before = read("settings.nix");
  FakeModelServer model({
      ModelReply::call({call("edit_file", {{"path", "settings.nix"}, {"search", "hello"}, {"replace", "bye"}})}),
      ModelReply::call({call("build_check", json::object())}),
  });
  const fs::path out = tmp_.path() / "r.json";
  auto running = start_evolve(model, "Say bye", {"--out", out.string()});
  ASSERT_TRUE(testing::wait_for_path(marks / "sleep.pid"));
  const pid_t nix = std::stoi(testing::read_file(marks / "nix.pid"));
  const pid_t sleeper = std::stoi(testing::read_file(marks / "sleep.pid"));
  running->signal(SIGTERM);
  const process::Output run = running->wait();
  const bool nix_ended = testing::process_ended(nix);
  const bool sleeper_ended = testing::process_ended(sleeper);
  if (!nix_ended) ::kill(nix, SIGKILL);
  if (!sleeper_ended) ::kill(sleeper, SIGKILL);
  EXPECT_TRUE(nix_ended);
  EXPECT_TRUE(sleeper_ended);
  EXPECT_EQ(run.status.code, 1) << run.status.describe();
  EXPECT_NE(run.stdout_text.find("Evolution failed: Evolution cancelled by user\n"), std::string::npos)
      << run.stdout_text;
  EXPECT_EQ(json::parse(testing::read_file(out))["ok"], false);
  EXPECT_EQ(read("settings.nix"), settings_before);
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

// A stuck summary model after the agent finished: the first interrupt ends
// the summaries, and the run that finished is kept (its edits, its record).
TEST_F(EvolveCommand, AnInterruptEndsAStuckSummaryAndKeepsTheFinishedRun) {
  FakeModelServer model({
      ModelReply::call({call("edit_file", {{"path", "settings.nix"}, {"search", "hello"}, {"replace", "bye"}})}),
      ModelReply::say("Changed the greeting."),
      ModelReply::say("never sent").hold(),
  });
  const fs::path out = tmp_.path() / "r.json";
  auto running = start_evolve(
      model, "Say bye",
      {"--summary-provider", "openai_compatible", "--summary-model", "fake-summary", "--out", out.string()});
  ASSERT_TRUE(model.wait_for_requests(3));
  EXPECT_EQ(model.requests()[2]["model"], "fake-summary");
  running->signal(SIGINT, true);
  const process::Output run = running->wait();
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status.code, 0) << run.status.describe() << "\n" << run.stderr_text;
  EXPECT_NE(run.stdout_text.find("Evolution completed successfully\n"), std::string::npos) << run.stdout_text;
  EXPECT_EQ(json::parse(testing::read_file(out))["state"], "generated");
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"bye\"; }\n");
}

// A second interrupt while the first is still being handled ends the
// program at once, by that signal. Here the program is stuck writing to a
// standard output nobody reads (a pager that stopped reading).
TEST_F(EvolveCommand, ASecondInterruptEndsTheProgramAtOnce) {
  FakeModelServer model({ModelReply::say("unused")});
  const fs::path out = tmp_.path() / "r.json";
  const std::string prompt(100 * 1024, 'x');  // more than a pipe holds
  env_["RAVLIN_LOG"] = "ravlin=debug";
  auto running = start_evolve(model, prompt, {"--out", out.string()}, /*read_stdout=*/false);
  // Once the program has started (before that an interrupt ends any
  // program), wherever the first interrupt finds it, it blocks in printing
  // the prompt, before the run.
  ASSERT_TRUE(running->wait_for_stderr("ravlin process booted"));
  running->signal(SIGINT, true);
  ASSERT_TRUE(running->wait_for_stderr("Interrupted: cancelling the evolution."));
  EXPECT_FALSE(running->ended());
  running->signal(SIGINT, true);
  const process::Output run = running->wait();
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status.signal, SIGINT) << run.status.describe();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(model.requests().empty());
}

// The backup never writes the user's index, and a failed run gives it back
// byte for byte: partial staging, unstaged edits, untracked and
// intent-to-add files all keep their state.
TEST_F(EvolveCommand, TheUsersIndexIsLeftAsItWas) {
  struct Case {
    std::string name;
    std::vector<ModelReply> script;
    int status;
  };
  const std::vector<Case> cases = {
      {"conversational", {ModelReply::say("There is nothing to change.")}, 0},
      {"failed",
       {ModelReply::call({call("edit_file", {{"path", "notes.nix"}, {"search", "3"}, {"replace", "4"}}),
                          call("edit_file", {{"path", "modules/new.nix"}, {"search", ""}, {"replace", "{ }\n"}})}),
        ModelReply::error(400, R"({"error":{"message":"bad request","type":"invalid_request_error"}})")},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_world(c.name);
    users_work();
    const RepositoryState before = repository_state();
    FakeModelServer model(c.script);
    const auto run = evolve(model, "Look at the notes");
    EXPECT_EQ(run.status.code, c.status) << run.stdout_text << run.stderr_text;
    EXPECT_EQ(repository_state(), before);
    // The backup holds the working tree as it was, whatever was staged.
    EXPECT_EQ(git({"show", "ravlin-evolve/evolution0-changeset0:notes.nix"}), "{ v = 3; }\n");
    EXPECT_EQ(git({"show", "ravlin-evolve/evolution0-changeset0:draft.nix"}), "{ draft = true; }\n");
  }
}

// A run that edits and checks the build keeps what the user staged: only the
// build check's intent-to-add marks are added to the index, and they stay:
// the user's untracked draft is marked too (Nix sees only what git knows),
// an ignored file is not.
TEST_F(EvolveCommand, AFinishedRunKeepsWhatTheUserStaged) {
  users_work();
  const std::string staged_before = git({"diff", "--cached"});
  FakeModelServer model({
      ModelReply::call({call("edit_file", {{"path", "settings.nix"}, {"search", "hello"}, {"replace", "bye"}})}),
      ModelReply::call({call("build_check", json::object())}),
      ModelReply::call({call("done", {{"summary", "Said bye."}})}),
  });
  const auto run = evolve(model, "Say bye");
  ASSERT_EQ(run.status.code, 0) << run.stdout_text << run.stderr_text;
  EXPECT_NE(last_answer(model.requests().at(2)).find("Build verified!"), std::string::npos);
  EXPECT_EQ(git({"diff", "--cached"}), staged_before);
  EXPECT_EQ(git({"show", ":notes.nix"}), "{ v = 2; }\n");
  EXPECT_EQ(read("notes.nix"), "{ v = 3; }\n");
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"bye\"; }\n");
  const std::string status = git({"status", "--porcelain=v1", "-uall"});
  EXPECT_NE(status.find("MM notes.nix\n"), std::string::npos) << status;
  EXPECT_NE(status.find(" M settings.nix\n"), std::string::npos) << status;
  EXPECT_NE(status.find(" D old.nix\n"), std::string::npos) << status;
  EXPECT_NE(status.find(" A draft.nix\n"), std::string::npos) << status;
  EXPECT_NE(status.find(" A planned.nix\n"), std::string::npos) << status;
  EXPECT_EQ(git({"ls-files", "--cached", "--", "draft.nix", "local.secret"}), "draft.nix\n");
}

// A repository without a commit gives the backup nothing to stand on: the
// run is refused before the model is asked, and nothing is touched.
TEST_F(EvolveCommand, ARepositoryWithoutCommitsIsRefused) {
  const fs::path fresh = tmp_.path() / "fresh";
  fs::create_directories(fresh);
  system::nix::test::git(fresh, {"init", "-q"});
  testing::write_file(fresh / "flake.nix", kFlake);
  testing::write_file(fresh / "settings.nix", "{ greeting = \"hello\"; }\n");
  repo_ = fresh;
  FakeModelServer model({
      ModelReply::call({call("edit_file", {{"path", "settings.nix"}, {"search", "hello"}, {"replace", "bye"}})}),
      ModelReply::error(400, R"({"error":{"message":"bad request"}})"),
  });
  const fs::path out = tmp_.path() / "r.json";
  const auto run = evolve(model, "Say bye", {"--out", out.string()});
  EXPECT_EQ(run.status.code, 1);
  EXPECT_NE(run.stdout_text.find("Evolution failed: The configuration repository has no commit yet, so its files "
                                 "cannot be backed up before the agent edits them. Commit the configuration once (git "
                                 "add -A, then git commit) and try again.\n"),
            std::string::npos)
      << run.stdout_text;
  EXPECT_EQ(json::parse(testing::read_file(out))["ok"], false);
  EXPECT_TRUE(model.requests().empty());
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"hello\"; }\n");
  EXPECT_EQ(git({"branch", "--list", "ravlin-evolve/*"}), "");
}

// The command line has no one to answer `ask_user`: a call to it is answered
// at once as an unknown tool, naming the tools the model may use.
TEST_F(EvolveCommand, AWithheldToolIsAnsweredAsUnknown) {
  FakeModelServer model({
      ModelReply::call({call("ask_user", {{"question", "Which greeting?"}})}),
      ModelReply::say("I will keep the greeting."),
  });
  const auto run = evolve(model, "Change the greeting", {}, std::chrono::seconds(60));
  ASSERT_FALSE(run.timed_out) << "the run waited for an answer";
  ASSERT_EQ(run.status.code, 0) << run.stderr_text;
  ASSERT_EQ(model.requests().size(), 2u);
  const std::string answer = last_answer(model.requests()[1]);
  EXPECT_TRUE(
      answer.starts_with("Unknown tool 'ask_user'. Retry with one of the allowed tools only: think, read_file,"))
      << answer;
  EXPECT_NE(answer.find(", done."), std::string::npos) << answer;
  EXPECT_EQ(answer.find(", ask_user"), std::string::npos) << answer;
  EXPECT_EQ(model.pairing_problems(), std::vector<std::string>{});
}

// Arguments that are not JSON are not run with nothing in their place: the
// model is told where its text stopped being JSON, every time it sends it.
TEST_F(EvolveCommand, ArgumentsThatAreNotJsonAreToldWhereTheyBreak) {
  const FakeToolCall broken{"read_file", R"({"path": "flake.nix")"};
  FakeModelServer model({ModelReply::call({broken}), ModelReply::call({broken}), ModelReply::say("Giving up.")});
  const auto run = evolve(model, "Read the flake");
  ASSERT_EQ(run.status.code, 0) << run.stderr_text;
  ASSERT_EQ(model.requests().size(), 3u);
  const std::string expected =
      "Error: the arguments of this read_file call are not valid JSON (EOF while parsing an object at line 1 column "
      "20), so the tool did not run. Call it again with its arguments as "
      "one JSON object.";
  EXPECT_EQ(last_answer(model.requests()[1]), expected);
  EXPECT_EQ(last_answer(model.requests()[2]), expected);
}

// The user's own NIX_CONFIG (access tokens, substituters, features of their
// own) reaches the build check, with the features it needs added.
TEST_F(EvolveCommand, TheUsersNixConfigReachesTheBuildCheck) {
  repo_ = sandbox_.flake("ca", {{"flake.nix", R"({
  outputs = { self }: {
    darwinConfigurations."my-mac".system = derivation {
      name = "darwin-system-ca";
      system = "x86_64-linux";
      builder = "/bin/sh";
      args = [ "-c" "echo hi > $out" ];
      __contentAddressed = true;
      outputHashMode = "recursive";
      outputHashAlgo = "sha256";
    };
  };
}
)"}});
  env_["NIX_CONFIG"] = "experimental-features = ca-derivations";
  FakeModelServer model({ModelReply::call({call("build_check", json::object())}), ModelReply::say("It builds.")});
  const auto run = evolve(model, "Does it build?");
  ASSERT_EQ(run.status.code, 0) << run.stderr_text;
  ASSERT_EQ(model.requests().size(), 2u);
  const std::string answer = last_answer(model.requests()[1]);
  EXPECT_NE(answer.find("Build verified!"), std::string::npos) << answer;
}

// Failed model calls are told as what they are, and the reply's status is
// in the log line and the error record.
TEST_F(EvolveCommand, HttpFailuresAreToldAsWhatTheyAre) {
  const std::string key = "Please make sure you've entered a valid API key in Settings.";
  // Filled in with the address of the case's server.
  const std::string wrong_address =
      "The AI provider's address <address> answered 404 Not Found. Please check the base URL in Settings.";
  const std::string unreadable =
      "The AI provider sent a reply that could not be read. Please check the base URL in Settings and try again.";
  struct Case {
    std::string name;
    bool ollama;
    testing::ScriptedReply reply;
    std::string sentence;
    std::optional<int> status;  // in the error record
  };
  const std::vector<Case> cases = {
      {"refused token",
       false,
       {401, R"({"error":{"message":"Invalid token","type":"invalid_request_error","code":"invalid_token"}})"},
       key,
       401},
      {"forbidden", false, {403, R"({"error":{"message":"Project not allowed","code":"forbidden"}})"}, key, 403},
      {"plain refusal", false, {401, "Unauthorized", "text/plain"}, key, 401},
      {"wrong base URL", false, {404, "404 page not found", "text/plain"}, wrong_address, 404},
      {"web page", false, {200, "<html><body>Welcome</body></html>", "text/html"}, unreadable, std::nullopt},
      {"ollama refusal", true, {401, R"({"error":"unauthorized"})"}, key, 401},
      {"ollama wrong base URL", true, {404, "404 page not found", "text/plain"}, wrong_address, 404},
      {"ollama web page", true, {200, "<html><body>Welcome</body></html>", "text/html"}, unreadable, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedServer fake(c.ollama ? "/api/chat" : "/v1/chat/completions", {c.reply});
    fs::remove_all(home() / ".local/share/ravlin/logs");
    env_["VLLM_API_BASE"] = fake.url("/v1");
    std::vector<std::string> args = {"evolve", "Hi", "--config", repo_.string(), "--host", "my-mac"};
    if (c.ollama) {
      args.insert(args.end(), {"--evolve-provider", "ollama", "--ollama-url", fake.url(""), "--evolve-model", "m"});
    } else {
      args.insert(args.end(), {"--evolve-provider", "openai_compatible", "--evolve-model", "fake-model"});
    }
    const auto run = testing::run_program(testing::built_program("ravlin"), args, env_);
    EXPECT_EQ(run.status.code, 1);
    std::string sentence = c.sentence;
    if (const auto at = sentence.find("<address>"); at != std::string::npos) {
      sentence.replace(at, 9, fake.url(c.ollama ? "/api/chat" : "/v1/chat/completions"));
    }
    EXPECT_NE(run.stdout_text.find("Evolution failed: " + sentence + "\n"), std::string::npos) << run.stdout_text;
    if (!c.status) continue;
    const std::string status = std::to_string(*c.status);
    if (!c.ollama) {
      EXPECT_NE(run.stderr_text.find("failed status=" + status + " ("), std::string::npos) << run.stderr_text;
    }
    // The failure's diagnostic line, for either provider.
    const std::string provider = c.ollama ? "ollama" : "openai_compatible";
    const std::size_t line_start = run.stderr_text.find("AI API HTTP error (redacted) provider=\"" + provider + "\"");
    if (line_start == std::string::npos) {
      ADD_FAILURE() << "no diagnostic line: " << run.stderr_text;
    } else {
      const std::string line = run.stderr_text.substr(line_start, run.stderr_text.find('\n', line_start) - line_start);
      EXPECT_NE(line.find(" response_status=" + status + " "), std::string::npos) << line;
    }
    std::string record;
    for (const auto& entry : fs::directory_iterator(home() / ".local/share/ravlin/logs")) {
      record += testing::read_file(entry.path());
    }
    EXPECT_NE(record.find("HTTP Error: status=" + status + " "), std::string::npos) << record;
  }
}

// When the working tree cannot be given back after a failed run, the user is
// told so, with the branch that holds the files as they were.
TEST_F(EvolveCommand, ARestoreThatFailsSaysSoAndNamesTheBackup) {
  testing::write_file(repo_ / ".git/index.lock", "");  // another git is writing the index
  FakeModelServer model({
      ModelReply::call({call("edit_file", {{"path", "settings.nix"}, {"search", "hello"}, {"replace", "bye"}})}),
      ModelReply::error(400, R"({"error":{"message":"bad request","type":"invalid_request_error"}})"),
  });
  const fs::path out = tmp_.path() / "r.json";
  const auto run = evolve(model, "Say bye", {"--out", out.string()});
  EXPECT_EQ(run.status.code, 1);
  EXPECT_NE(run.stdout_text.find("Evolution failed: Something went wrong with the AI request. Please try again. The "
                                 "repository could not be restored ("),
            std::string::npos)
      << run.stdout_text;
  const std::string error = json::parse(testing::read_file(out))["result"]["error"];
  EXPECT_NE(error.find("the index is locked"), std::string::npos) << error;
  EXPECT_TRUE(
      error.ends_with("); its files as they were before the run are on the branch "
                      "ravlin-evolve/evolution0-changeset0."))
      << error;
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"bye\"; }\n");
  EXPECT_EQ(git({"show", "ravlin-evolve/evolution0-changeset0:settings.nix"}), "{ greeting = \"hello\"; }\n");
}
}  // namespace
}  // namespace ravlin::evolve_cli_test
