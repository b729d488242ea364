// `ravlin evolve` giving the repository back: whatever the model sends as a
// path, whatever the repository's line-ending rules, nested repositories,
// repeated interrupts and a killed run; and replies that are too large or
// come from something that is no model server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "main/evolve_cli_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/scripted_server.hpp"
#include "testing/test_build.hpp"
#include "testing/wait.hpp"

namespace ravlin::evolve_cli_test {
namespace {

constexpr std::string_view kBadRequest = R"({"error":{"message":"bad request","type":"invalid_request_error"}})";

// A whole chat-completions reply calling one tool.
std::string tool_call_reply(const std::string& name, const json& arguments) {
  json message{{"role", "assistant"},
               {"content", nullptr},
               {"tool_calls", json::array({{{"id", "call_1"},
                                            {"type", "function"},
                                            {"function", {{"name", name}, {"arguments", arguments.dump()}}}}})}};
  return json{{"id", "r"},
              {"model", "fake-model"},
              {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}})}}
      .dump();
}

// Every answer the model got to its tool calls, in order.
std::vector<std::string> tool_answers(const FakeModelServer& model) {
  std::vector<std::string> answers;
  const auto requests = model.requests();
  if (requests.empty()) return answers;
  for (const auto& message : requests.back()["messages"]) {
    if (message["role"] == "tool") answers.push_back(message["content"].get<std::string>());
  }
  return answers;
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A path holding a NUL is refused by every tool that takes one, before
// anything is judged or written: the text after the NUL would otherwise
// choose the check while the file system writes the text before it.
TEST_F(EvolveCommand, APathHoldingANulIsRefusedByEveryTool) {
  const std::string flake_before = read("flake.nix");
  const std::string nul_flake = std::string("flake.nix") + '\0';
  const std::string nul_evil = std::string("modules/darwin/evil.nix") + '\0' + ".txt";
  FakeModelServer model({
      ModelReply::call({
          call("edit_file", {{"path", nul_flake}, {"search", "outputs"}, {"replace", "outputs = {{{"}}),
          call("edit_file", {{"path", nul_evil}, {"search", ""}, {"replace", "this is not nix"}}),
          call("read_file", {{"path", nul_flake}}),
          call("edit_nix_file", {{"path", nul_flake}, {"action", {{"set", {{"path", "x"}, {"value", 1}}}}}}),
          call("list_files", {{"pattern", std::string("*.nix") + '\0'}}),
          call("search_code", {{"pattern", "greeting"}, {"file_pattern", std::string("*.nix") + '\0'}}),
          call("ensure_secret",
               {{"name", "token"}, {"inject", {{"type", "nix_file"}, {"file", nul_flake}, {"target", "a.b"}}}}),
      }),
      ModelReply::say("I could not edit anything."),
  });
  const auto run = evolve(model, "Break the flake");
  ASSERT_EQ(run.status.code, 0) << run.stdout_text << run.stderr_text;
  const auto answers = tool_answers(model);
  ASSERT_EQ(answers.size(), 7u);
  for (const auto& answer : answers) {
    EXPECT_NE(answer.find("holds a NUL character, which no file name can hold"), std::string::npos) << answer;
  }
  EXPECT_EQ(read("flake.nix"), flake_before);
  EXPECT_FALSE(fs::exists(repo_ / "modules"));
  EXPECT_FALSE(fs::exists(repo_ / "secrets"));
}

// The check is chosen by the file that is written, not by the text of the
// argument: a path that names flake.nix in another spelling, or a link to
// it, gets the Nix check as flake.nix does.
TEST_F(EvolveCommand, TheCheckIsChosenByTheFileWritten) {
  const std::string flake_before = read("flake.nix");
  fs::create_symlink("flake.nix", repo_ / "flake-link.txt");
  FakeModelServer model({
      ModelReply::call({
          call("edit_file", {{"path", "flake.nix/."}, {"search", ""}, {"replace", "{ broken"}}),
          call("edit_file", {{"path", "flake-link.txt"}, {"search", ""}, {"replace", "{ broken"}}),
          call("edit_file", {{"path", "flake-link.txt"}, {"search", "outputs"}, {"replace", "outputs = {{"}}),
      }),
      ModelReply::say("Nothing changed."),
  });
  const auto run = evolve(model, "Break the flake");
  ASSERT_EQ(run.status.code, 0) << run.stdout_text << run.stderr_text;
  // The model is told that the edit failed; the log says why.
  ASSERT_EQ(tool_answers(model).size(), 3u);
  EXPECT_EQ(occurrences(run.stderr_text, "Syntax error in "), 3u) << run.stderr_text;
  EXPECT_EQ(read("flake.nix"), flake_before);
}

// A submodule (and any folder holding a repository of its own) is outside
// what the snapshot holds, so the agent's tools do not write there; the
// user's own change inside it stays as it was after the run failed.
TEST_F(EvolveCommand, TheToolsDoNotWriteInsideANestedRepository) {
  const fs::path inner = tmp_.path() / "inner-src";
  fs::create_directories(inner);
  system::nix::test::git(inner, {"init", "-q", "-b", "main"});
  testing::write_file(inner / "inner.txt", "inner\n");
  system::nix::test::git(inner, {"add", "-A"});
  system::nix::test::git(inner,
                         {"-c", "user.name=me", "-c", "user.email=me@example.invalid", "commit", "-q", "-m", "i"});
  git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.string(), "sub"});
  git({"-c", "user.name=me", "-c", "user.email=me@example.invalid", "commit", "-q", "-m", "sub"});
  testing::write_file(repo_ / "sub/inner.txt", "the user's own change\n");
  fs::create_directories(repo_ / "vendor");
  system::nix::test::git(repo_ / "vendor", {"init", "-q"});
  testing::write_file(repo_ / "vendor/lib.nix", "{ }\n");
  const RepositoryState before = repository_state();

  FakeModelServer model({
      ModelReply::call({
          call("edit_file", {{"path", "sub/inner.txt"}, {"search", "own"}, {"replace", "agent's"}}),
          call("edit_file", {{"path", "sub/new.txt"}, {"search", ""}, {"replace", "new\n"}}),
          call("edit_file", {{"path", "vendor/lib.nix"}, {"search", "{ }"}, {"replace", "{ a = 1; }"}}),
          call("edit_nix_file", {{"path", "vendor/lib.nix"}, {"action", {{"set", {{"path", "a"}, {"value", 1}}}}}}),
      }),
      ModelReply::error(400, std::string(kBadRequest)),
  });
  const auto run = evolve(model, "Edit the submodule");
  EXPECT_EQ(run.status.code, 1) << run.stdout_text << run.stderr_text;
  ASSERT_EQ(tool_answers(model).size(), 4u);
  EXPECT_EQ(occurrences(run.stderr_text, "lies inside the nested repository `sub`"), 2u) << run.stderr_text;
  EXPECT_EQ(occurrences(run.stderr_text, "lies inside the nested repository `vendor`"), 2u) << run.stderr_text;
  // The restore went through: nothing in the failure says otherwise.
  EXPECT_EQ(run.stdout_text.find("could not be restored"), std::string::npos) << run.stdout_text;
  EXPECT_EQ(read("sub/inner.txt"), "the user's own change\n");
  EXPECT_EQ(repository_state(), before);
}

// An untracked folder holding a repository of its own is left alone by the
// restore, which goes on with the other paths and reports no failure.
TEST_F(EvolveCommand, AnUntrackedNestedRepositoryDoesNotStopTheRestore) {
  fs::create_directories(repo_ / "vendor");
  system::nix::test::git(repo_ / "vendor", {"init", "-q"});
  testing::write_file(repo_ / "vendor/lib.nix", "{ }\n");
  const RepositoryState before = repository_state();
  FakeModelServer model({
      ModelReply::call({call("edit_file", {{"path", "zz/after-vendor.nix"}, {"search", ""}, {"replace", "{ }\n"}}),
                        call("edit_file", {{"path", "a/before-vendor.nix"}, {"search", ""}, {"replace", "{ }\n"}})}),
      ModelReply::error(400, std::string(kBadRequest)),
  });
  const auto run = evolve(model, "Add two modules");
  EXPECT_EQ(run.status.code, 1);
  EXPECT_NE(run.stdout_text.find("Evolution failed: Something went wrong with the AI request. Please try again.\n"),
            std::string::npos)
      << run.stdout_text;
  EXPECT_FALSE(fs::exists(repo_ / "zz"));
  EXPECT_FALSE(fs::exists(repo_ / "a"));
  EXPECT_EQ(read("vendor/lib.nix"), "{ }\n");
  EXPECT_EQ(repository_state(), before);
}

// Line endings come back as they were, whatever .gitattributes or
// core.autocrlf say: a committed file with CRLF that the agent edited, an
// untracked one nobody touched, and one whose committed form has LF.
TEST_F(EvolveCommand, LineEndingsComeBackAsTheyWere) {
  struct Case {
    std::string name;
    std::string attributes;  // empty: no .gitattributes
    std::string autocrlf;    // empty: unset
  };
  const std::vector<Case> cases = {
      {"text-auto", "* text=auto\n", ""},
      {"text-auto-autocrlf-false", "* text=auto\n", "false"},
      {"autocrlf-true", "", "true"},
      {"text-auto-autocrlf-true", "* text=auto\n", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_world(c.name);
    if (!c.autocrlf.empty()) git({"config", "core.autocrlf", c.autocrlf});
    // Committed with CRLF in the blob (before any rule applied), then the
    // rules; a file committed under them; an untracked one.
    testing::write_file(repo_ / "crlf.txt", "one\r\ntwo\r\n");
    git({"-c", "core.autocrlf=false", "add", "crlf.txt"});
    git({"-c", "user.name=me", "-c", "user.email=me@example.invalid", "commit", "-q", "-m", "crlf"});
    if (!c.attributes.empty()) testing::write_file(repo_ / ".gitattributes", c.attributes);
    testing::write_file(repo_ / "normalised.txt", "a\r\nb\r\n");
    git({"add", "-A"});
    git({"-c", "user.name=me", "-c", "user.email=me@example.invalid", "commit", "-q", "-m", "rules"});
    testing::write_file(repo_ / "untracked.txt", "x\r\ny\r\n");
    testing::write_file(repo_ / "crlf.txt", "one\r\ntwo\r\nthree\r\n");  // the user's own edit
    const RepositoryState before = repository_state();

    FakeModelServer model({
        ModelReply::call({call("edit_file", {{"path", "crlf.txt"}, {"search", "two"}, {"replace", "2"}}),
                          call("edit_file", {{"path", "normalised.txt"}, {"search", "a"}, {"replace", "A"}})}),
        ModelReply::error(400, std::string(kBadRequest)),
    });
    const auto run = evolve(model, "Edit the text files");
    EXPECT_EQ(run.status.code, 1) << run.stdout_text << run.stderr_text;
    EXPECT_EQ(read("crlf.txt"), "one\r\ntwo\r\nthree\r\n");
    EXPECT_EQ(read("untracked.txt"), "x\r\ny\r\n");
    EXPECT_EQ(read("normalised.txt"), before.files.at("normalised.txt"));
    EXPECT_EQ(repository_state(), before);
  }
}

// A run killed before it ended leaves its backup branch holding the tree as
// it was before that run: the next run keeps it, takes its own backup under
// a name of its own and says so on one line. A run that ended keeps the
// ordinary name for the next one.
TEST_F(EvolveCommand, TheBackupOfAKilledRunIsKept) {
  users_work();
  const std::string branch = "ravlin-evolve/evolution0-changeset0";
  {
    FakeModelServer model({
        ModelReply::call({call("edit_file", {{"path", "notes.nix"}, {"search", "3"}, {"replace", "4"}})}),
        ModelReply::say("never sent").hold(),
    });
    auto running = start_evolve(model, "Change the notes");
    ASSERT_TRUE(model.wait_for_requests(2));
    running->signal(SIGKILL);
    const process::Output run = running->wait();
    EXPECT_EQ(run.status.signal, SIGKILL);
  }
  ASSERT_EQ(read("notes.nix"), "{ v = 4; }\n");  // the killed run's edit
  const std::string snapshot = git({"rev-parse", branch});

  FakeModelServer model({
      ModelReply::call({call("edit_file", {{"path", "settings.nix"}, {"search", "hello"}, {"replace", "bye"}})}),
      ModelReply::error(400, std::string(kBadRequest)),
  });
  const auto second = evolve(model, "Say bye");
  EXPECT_EQ(second.status.code, 1);
  const std::string notice = "The branch " + branch +
                             " holds the repository as it was before an interrupted run; it is kept, and this run's "
                             "backup is on the branch " +
                             branch + "-2.\n";
  EXPECT_NE(second.stdout_text.find(notice), std::string::npos) << second.stdout_text;
  EXPECT_EQ(git({"rev-parse", branch}), snapshot);
  EXPECT_EQ(git({"show", branch + ":notes.nix"}), "{ v = 3; }\n");
  EXPECT_EQ(git({"show", branch + "-2:notes.nix"}), "{ v = 4; }\n");
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"hello\"; }\n");

  // The kept branch stays kept for the runs after it, which say so again;
  // a backup whose run ended is taken again under the same name.
  const auto third = evolve(model, "Say bye again");
  EXPECT_EQ(third.status.code, 1);
  EXPECT_NE(third.stdout_text.find(notice), std::string::npos) << third.stdout_text;
  EXPECT_EQ(git({"rev-parse", branch}), snapshot);
  EXPECT_EQ(git({"branch", "--list", "ravlin-evolve/*", "--format=%(refname:short)"}), branch + "\n" + branch + "-2\n");

  // Once the user deletes the kept branch, runs take the ordinary name and
  // say nothing.
  git({"branch", "-D", branch});
  const auto fourth = evolve(model, "Say bye once more");
  EXPECT_EQ(fourth.status.code, 1);
  EXPECT_EQ(fourth.stdout_text.find("interrupted run"), std::string::npos) << fourth.stdout_text;
  EXPECT_EQ(git({"show", branch + ":notes.nix"}), "{ v = 4; }\n");
}

// The test build holds its restore still where a test wants it: before the
// index is given back, the restore writes `paused` and waits until something
// opens the FIFO `go` for writing and closes it.
struct RestoreGate {
  fs::path paused, go;
};

// A second interrupt while the repository is being restored says at once
// where the files are and ends the program only once the restore is done; a
// third ends it at once, after saying the same.
TEST_F(EvolveCommand, InterruptsDuringTheRestoreSayWhereTheFilesAre) {
  for (const int interrupts : {2, 3}) {
    SCOPED_TRACE(interrupts);
    fresh_world(std::to_string(interrupts));
    users_work();
    const RepositoryState before = repository_state();
    const RestoreGate gate{tmp_.path() / ("paused-" + std::to_string(interrupts)),
                           tmp_.path() / ("go-" + std::to_string(interrupts))};
    ASSERT_EQ(::mkfifo(gate.go.c_str(), 0600), 0);
    const fs::path program = testing::install_test_build(
        "ravlin-test", tmp_.path() / ("bin-" + std::to_string(interrupts)) / "ravlin",
        {{"restoreGate", {{"paused", gate.paused.string()}, {"go", gate.go.string()}}}});
    FakeModelServer model({
        ModelReply::call({call("edit_file", {{"path", "notes.nix"}, {"search", "3"}, {"replace", "4"}}),
                          call("edit_file", {{"path", "modules/new.nix"}, {"search", ""}, {"replace", "{ }\n"}})}),
        ModelReply::say("never sent").hold(),
    });
    testing::BackgroundProgram running(program, evolve_args(model, "Change the notes"), env_);
    ASSERT_TRUE(model.wait_for_requests(2));
    running.signal(SIGINT, true);
    ASSERT_TRUE(testing::wait_for_path(gate.paused));
    const std::string line =
        "the repository is being restored; its files as they were before the run are on the branch "
        "ravlin-evolve/evolution0-changeset0";
    running.signal(SIGINT, true);
    ASSERT_TRUE(running.wait_for_stderr(line));
    EXPECT_FALSE(running.ended());
    if (interrupts == 3) {
      running.signal(SIGINT, true);
      const process::Output run = running.wait();
      EXPECT_EQ(run.status.signal, SIGINT) << run.status.describe();
      std::size_t said = 0;
      for (auto at = run.stderr_text.find(line); at != std::string::npos; at = run.stderr_text.find(line, at + 1)) {
        ++said;
      }
      EXPECT_EQ(said, 2u) << run.stderr_text;
      continue;
    }
    // Let the restore finish: the program ends then, with the repository
    // as it was.
    const int fd = ::open(gate.go.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const process::Output run = running.wait();
    EXPECT_EQ(run.status.signal, SIGINT) << run.status.describe() << run.stderr_text;
    EXPECT_EQ(repository_state(), before);
  }
}

// A reply larger than any real one is not read whole: it ends the call with
// a clear error, whether it has an end (a 20 MB answer) or none.
TEST_F(EvolveCommand, RepliesTooLargeEndTheRunWithAClearError) {
  struct Case {
    std::string name;
    bool endless;
    bool streamed;
  };
  for (const Case& c :
       {Case{"large", false, false}, Case{"endless", true, false}, Case{"endless-stream", true, true}}) {
    SCOPED_TRACE(c.name);
    fresh_world(c.name);
    if (c.streamed) {
      testing::write_file(fs::path(env_["RAVLIN_APP_DATA_DIR"]) / "global-preferences.json",
                          R"({"experimentalStreamingEvolve": true})");
    }
    testing::LoopbackServer server;
    std::atomic<int> served{0};
    auto sent = std::make_shared<std::atomic<std::size_t>>(0);
    server.post("/v1/chat/completions", [&, sent](const httplib::Request&, httplib::Response& res) {
      if (served++ == 0) {
        const std::string first = tool_call_reply("edit_file",
                                                  {{"path", "settings.nix"}, {"search", "hello"}, {"replace", "bye"}});
        if (!c.streamed) {
          res.set_content(first, "application/json");
          return;
        }
        const json message = json::parse(first)["choices"][0]["message"];
        const std::string events =
            "data: " +
            json{{"id", "r"},
                 {"choices", json::array({{{"index", 0},
                                           {"delta",
                                            {{"tool_calls", json::array({{
                                                                {"index", 0},
                                                                {"id", "call_1"},
                                                                {"function", message["tool_calls"][0]["function"]},
                                                            }})}}}}})}}
                .dump() +
            "\n\ndata: [DONE]\n\n";
        res.set_content(events, "text/event-stream");
        return;
      }
      if (!c.endless) {
        const std::string reply = R"({"id":"r","choices":[{"index":0,"message":{"role":"assistant","content":")" +
                                  std::string(20 << 20, 'x') + R"("},"finish_reason":"stop"}]})";
        res.set_content(reply, "application/json");
        return;
      }
      const std::string piece =
          c.streamed
              ? "data: " +
                    json{{"id", "r"},
                         {"choices", json::array({{{"index", 0}, {"delta", {{"content", std::string(4000, 'y')}}}}})}}
                        .dump() +
                    "\n\n"
              : std::string(64 * 1024, ' ');
      res.set_chunked_content_provider(c.streamed ? "text/event-stream" : "application/json",
                                       [piece, sent, c](std::size_t, httplib::DataSink& sink) {
                                         if (sent->load() == 0 && !c.streamed) sink.write("{\"choices\": [", 13);
                                         for (;;) {
                                           if (!sink.write(piece.data(), piece.size())) return false;
                                           *sent += piece.size();
                                           // Far past any bound the client could keep: it never stopped reading.
                                           if (*sent > (std::size_t{512} << 20)) return false;
                                         }
                                       });
    });
    server.start();
    env_["VLLM_API_BASE"] = server.url("/v1");
    std::vector<std::string> args = {"evolve",         "Say bye",   "--config",          repo_.string(),
                                     "--host",         "my-mac",    "--evolve-provider", "openai_compatible",
                                     "--evolve-model", "fake-model"};
    const auto run = testing::run_program(testing::built_program("ravlin"), args, env_, std::nullopt,
                                          std::chrono::seconds(120));
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status.code, 1) << run.stdout_text << run.stderr_text;
    EXPECT_NE(run.stdout_text.find("Evolution failed: The AI provider sent a reply larger than 16 MiB, far more than "
                                   "any model's answer, so it was not read. Please check the base URL in Settings.\n"),
              std::string::npos)
        << run.stdout_text;
    EXPECT_EQ(read("settings.nix"), "{ greeting = \"hello\"; }\n");
    if (c.endless) {
      EXPECT_LT(sent->load(), std::size_t{64} << 20);
    }
  }
}

// Something that is no model server (a wrong base URL) answers with a
// status that asking again will not change: the run ends at once and says
// which status came from which address. A time-out of the request (408) is
// asked again.
TEST_F(EvolveCommand, AnAddressThatIsNoModelServerIsNotAskedAgain) {
  struct Case {
    testing::ScriptedReply reply;
    std::string status;
  };
  const std::vector<Case> cases = {
      {{501, "<html>Not Implemented</html>", "text/html"}, "501 Not Implemented"},
      {{505, "HTTP Version Not Supported", "text/plain"}, "505 HTTP Version Not Supported"},
      {{405, "Method Not Allowed", "text/plain"}, "405 Method Not Allowed"},
      {{400, "<html>Bad Request</html>", "text/html"}, "400 Bad Request"},
      {{404, "404 page not found", "text/plain"}, "404 Not Found"},
      {{410, "gone", "text/plain"}, "410 Gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testing::ScriptedServer fake("/v1/chat/completions", {c.reply});
    env_["VLLM_API_BASE"] = fake.url("/v1");
    const auto run = testing::run_program(testing::built_program("ravlin"),
                                          {"evolve", "Hi", "--config", repo_.string(), "--host", "my-mac",
                                           "--evolve-provider", "openai_compatible", "--evolve-model", "fake-model"},
                                          env_, std::nullopt, std::chrono::seconds(60));
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status.code, 1);
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_NE(run.stdout_text.find("Evolution failed: The AI provider's address " + fake.url("/v1/chat/completions") +
                                   " answered " + c.status + ". Please check the base URL in Settings.\n"),
              std::string::npos)
        << run.stdout_text;
  }

  testing::ScriptedServer slow(
      "/v1/chat/completions",
      {{408, "Request Timeout", "text/plain"},
       {200, R"({"id":"r","choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})"}});
  env_["VLLM_API_BASE"] = slow.url("/v1");
  const auto run = testing::run_program(testing::built_program("ravlin"),
                                        {"evolve", "Hi", "--config", repo_.string(), "--host", "my-mac",
                                         "--evolve-provider", "openai_compatible", "--evolve-model", "fake-model"},
                                        env_, std::nullopt, std::chrono::seconds(60));
  EXPECT_EQ(run.status.code, 0) << run.stdout_text << run.stderr_text;
  EXPECT_GE(slow.requests().size(), 2u);
}

}  // namespace
}  // namespace ravlin::evolve_cli_test
