#include "process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "testing/run.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace ravlin::process {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesBothOutputsAndExitCode) {
  Command c("sh", {"-c", "echo out; echo err >&2; exit 3"});
  auto r = run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "out\n");
  EXPECT_EQ(r->stderr_text, "err\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.describe(), "exit status: 3");
}

TEST(Process, LargeStdinIsWrittenWhileOutputIsRead) {
  // Both directions exceed the pipe buffers: a runner that wrote all input
  // before reading would deadlock.
  std::string input(4 * 1024 * 1024, 'a');
  Command c("cat");
  c.stdin_data = input;
  c.timeout = 30s;
  auto r = run(c);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->stdout_text.size(), input.size());
}

TEST(Process, InputTheChildDoesNotReadIsAWriteErrorNotASignal) {
  Command c("sh", {"-c", "echo early; exit 3"});
  c.stdin_data = std::string(4 * 1024 * 1024, 'a');
  c.timeout = 30s;
  auto r = run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdin_error, EPIPE);
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->stdout_text, "early\n");

  Command reads("cat");
  reads.stdin_data = "all of it";
  auto whole = run(reads);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->stdin_error, std::nullopt);
}

TEST(Process, EnvironmentIsGivenWholeAndItsPathFindsTheProgram) {
  testing::TempDir dir;
  testing::write_script(dir.path(), "fakeprog", "echo \"fake:$FOO:${HOME:-nohome}\"\n");
  Command c("fakeprog");
  c.env = Environment{{"PATH", dir.path().string() + ":/usr/bin:/bin"}, {"FOO", "bar"}};
  auto r = run(c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text, "fake:bar:nohome\n");
}

// The application's secrets (model API keys, the build's tokens) live in
// this process's environment; no child gets them unless its command hands
// them over itself.
TEST(Process, ChildrenNeverInheritTheSecretVariables) {
  testing::ScopedEnv env;
  std::vector<std::string> secrets;
  for (std::string_view name : kModelKeyVariables) secrets.emplace_back(name);
  for (std::string_view name : kTokenVariables) secrets.emplace_back(name);
  for (const std::string& name : secrets) env.set(name, "secret-of-" + name);
  env.set("RAVLIN_PLAIN_MARKER", "plain-value");

  auto printed = [](const Command& command) {
    auto r = run(command);
    EXPECT_TRUE(r && r->status.success());
    return r ? r->stdout_text : std::string();
  };
  Command inherit("env");
  Command derived("env");
  derived.env = current_environment();
  (*derived.env)["EXTRA"] = "1";
  for (const std::string& out : {printed(inherit), printed(derived)}) {
    EXPECT_NE(out.find("RAVLIN_PLAIN_MARKER=plain-value\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret-of-"), std::string::npos) << out;
  }
  for (const std::string& name : secrets) {
    EXPECT_TRUE(is_secret_variable(name));
    EXPECT_FALSE(current_environment().contains(name)) << name;
  }
  EXPECT_FALSE(is_secret_variable("PATH"));
  // A detached child goes without them too.
  testing::TempDir dir;
  Command detached("sh", {"-c", "env > \"$0\"", (dir / "env").string()});
  utils::TaskGroup reapers;
  ASSERT_TRUE(spawn_detached(detached, reapers));
  reapers.wait_idle();
  const std::string out = testing::read_file(dir / "env");
  EXPECT_NE(out.find("RAVLIN_PLAIN_MARKER=plain-value\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret-of-"), std::string::npos) << out;
  // An environment given whole is given as it is.
  Command given("env");
  given.env = Environment{{"PATH", "/usr/bin:/bin"}, {"VLLM_API_KEY", "handed-over"}};
  EXPECT_EQ(printed(given), "PATH=/usr/bin:/bin\nVLLM_API_KEY=handed-over\n");
}

TEST(Process, AFailedStartNamesTheProgram) {
  testing::TempDir tmp;
  // Not found on PATH, and found but not executable.
  testing::write_file(tmp / "not-executable", "#!/bin/sh\n", 0644);
  const std::vector<std::tuple<Command, std::string, std::string>> cases = {
      {Command("definitely-not-a-program-ravlin"),
       "definitely-not-a-program-ravlin: No such file or directory (os error 2)",
       "No such file or directory (os error 2)"},
      {Command((tmp / "not-executable").string()),
       (tmp / "not-executable").string() + ": Permission denied (os error 13)", "Permission denied (os error 13)"},
  };
  for (const auto& [command, text, system_error] : cases) {
    auto r = run(command);
    ASSERT_FALSE(r) << command.program;
    EXPECT_EQ(r.error().message(), text);
    ASSERT_NE(r.error().payload<StartFailure>(), nullptr);
    EXPECT_EQ(r.error().payload<StartFailure>()->system_error, system_error);
  }
}

TEST(Process, WorkingDirectoryIsSet) {
  testing::TempDir dir;
  Command c("pwd");
  c.cwd = dir.path();
  auto r = run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, dir.path().string() + "\n");
}

TEST(Process, TimeLimitKillsTheChild) {
  // A child that started another one, and one that closed its outputs (pipes
  // at their end do not mean the child has ended): both are stopped in time.
  for (const char* script : {"sleep 30 & sleep 30; echo never", "exec >/dev/null 2>&1; sleep 30"}) {
    Command c("sh", {"-c", script});
    c.timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = run(c);
    ASSERT_TRUE(r) << script;
    EXPECT_TRUE(r->timed_out) << script;
    EXPECT_EQ(r->status.signal, SIGKILL) << script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << script;
  }
}

TEST(Process, StopRequestCancelsARunAndKillsItsProcessGroup) {
  // A child that started another one, and one that closed its outputs: the
  // stop ends both at once, with no time limit set.
  for (const char* script : {"sleep 30 & echo $! > \"$0.pid\"; echo ready > \"$0\"; sleep 30",
                             "exec >/dev/null 2>&1; echo ready > \"$0\"; sleep 30"}) {
    SCOPED_TRACE(script);
    testing::TempDir tmp;
    const auto fifo = tmp / "ready";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::stop_source stop;
    auto ran = std::async(std::launch::async, [&] {
      return run(Command("sh", {"-c", script, fifo.string()}), stop.get_token());
    });
    EXPECT_EQ(testing::read_file(fifo), "ready\n");  // the child runs
    const auto start = std::chrono::steady_clock::now();
    stop.request_stop();
    auto r = ran.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sh: cancelled");
    EXPECT_EQ(r.error().payload<StartFailure>(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    if (std::filesystem::exists(tmp / "ready.pid")) {
      std::string pid = testing::read_file(tmp / "ready.pid");
      pid.pop_back();
      // The grandchild goes with the group: the signal lands at once, its
      // end (gone, or a zombie until init reaps it) follows within moments;
      // left alone it would sleep for 30 s.
      EXPECT_TRUE(testing::wait_for_exit(std::stoi(pid), 20s)) << pid;
    }
  }
  // A token already stopped: nothing runs to its end.
  std::stop_source stopped;
  stopped.request_stop();
  const auto start = std::chrono::steady_clock::now();
  auto r = run(Command("sleep", {"30"}), stopped.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sleep: cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, OutputPastItsBoundKillsTheChildAndKeepsTheBoundsWorth) {
  // Endless output on either stream, from a child that started another one
  // writing too: the run ends, the group is killed, the text is the bound's
  // worth. Output of exactly the bound is no excess.
  struct Case {
    const char* script;
    bool too_large;
    std::size_t out, err;
  };
  const Case cases[] = {
      {"yes out & yes out", true, 100000, 0},
      {"yes err >&2", true, 0, 100000},
      {"head -c 100000 /dev/zero; head -c 100000 /dev/zero >&2", false, 100000, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Command command("sh", {"-c", c.script});
    command.max_output_bytes = 100000;
    command.timeout = 60s;
    const auto start = std::chrono::steady_clock::now();
    auto r = run(command);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->too_large, c.too_large);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->stdout_text.size(), c.out);
    EXPECT_EQ(r->stderr_text.size(), c.err);
    EXPECT_EQ(r->status.signal, c.too_large ? std::optional<int>(SIGKILL) : std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
}

TEST(Process, ChildEndingAfterClosingItsOutputsIsNoTimeOut) {
  Command c("sh", {"-c", "echo before; exec >/dev/null 2>&1; sleep 0.3; exit 4"});
  c.timeout = 20s;
  auto r = run(c);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.code, 4);
  EXPECT_EQ(r->stdout_text, "before\n");
}

TEST(Process, DroppingAChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = Child::spawn(Command("sleep", {"30"}), Stdio::Null, Stdio::Null, Stdio::Null);
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Reaped: the pid no longer names a process (or a zombie) of ours.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(Process, DetachedChildRunsOnAndIsReaped) {
  testing::TempDir tmp;
  const auto marker = tmp / "marker";
  const auto go = tmp / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Held open by the test, so that what it writes waits in the pipe for the
  // child to read it.
  const int go_fd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(go_fd, 0);
  // The child outlives the call until the test lets it go, then leaves its
  // pid behind.
  Command c("sh", {"-c", "read -r line < \"$1\"; echo $$ > \"$0\"", marker.string(), go.string()});
  utils::TaskGroup reapers;
  ASSERT_TRUE(spawn_detached(c, reapers));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(reapers.running(), std::vector<std::string>{"reap-sh"});
  EXPECT_EQ(::write(go_fd, "go\n", 3), 3);
  reapers.wait_idle();  // the reaper ends when the child does
  ::close(go_fd);
  std::string pid = testing::read_file(marker);
  while (!pid.empty() && (pid.back() == '\n')) pid.pop_back();
  ASSERT_FALSE(pid.empty());
  // Reaped, not left as a zombie: its /proc entry is gone.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid));

  // Once the group has shut down, the caller reaps the child itself.
  reapers.shutdown();
  ASSERT_TRUE(spawn_detached(Command("sh", {"-c", "echo late > \"$0\"", (tmp / "late").string()}), reapers));
  EXPECT_EQ(testing::read_file(tmp / "late"), "late\n");
}

TEST(Process, DetachedStartOfAMissingProgramFails) {
  utils::TaskGroup reapers;
  auto started = spawn_detached(Command("ravlin-no-such-program"), reapers);
  ASSERT_FALSE(started);
  EXPECT_TRUE(reapers.running().empty());
}

TEST(Process, ReadLinesInterleavesBothPipesAndKeepsAFinalPartialLine) {
  auto child = Child::spawn(Command("sh", {"-c", "printf 'a\\r\\nb\\n'; printf 'e1\\n' >&2; printf tail"}), Stdio::Null,
                            Stdio::Pipe, Stdio::Pipe);
  ASSERT_TRUE(child);
  std::vector<std::string> out, err;
  child->read_lines([&](std::string_view l) { out.emplace_back(l); }, [&](std::string_view l) { err.emplace_back(l); });
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "tail"}));
  EXPECT_EQ(err, (std::vector<std::string>{"e1"}));
}

TEST(Process, StandardErrorCanShareTheStandardOutputPipeInWriteOrder) {
  auto child = Child::spawn(Command("sh", {"-c", "echo 1; echo 2 >&2; echo 3; echo 4 >&2"}), Stdio::Null, Stdio::Pipe,
                            Stdio::ToStdout);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->stderr_fd(), -1);
  std::vector<std::string> lines;
  child->read_lines([&](std::string_view l) { lines.emplace_back(l); }, nullptr);
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(lines, (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(Process, ReadLinesCallsIdleWhenNoLineCameForItsInterval) {
  // After its first line the child prints bytes without a line break, more
  // often than the interval, until the idle call makes the file it waits for.
  testing::TempDir dir;
  const auto go = dir / "go";
  auto child = Child::spawn(Command("sh", {"-c", "echo a; while [ ! -e '" + go.string() +
                                                     "' ]; do printf x; sleep 0.02; done; echo; echo b"}),
                            Stdio::Null, Stdio::Pipe, Stdio::Null);
  ASSERT_TRUE(child);
  std::vector<std::string> events;
  child->read_lines([&](std::string_view l) { events.emplace_back(l.substr(0, 1)); }, nullptr, {},
                    {.after = 100ms, .call = [&] {
                       if (events.empty() || events.back() != "idle") events.emplace_back("idle");
                       std::ofstream(go).put('\n');
                     }});
  ASSERT_TRUE(child->wait());
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], "a");
  EXPECT_EQ(events[1], "idle");
  EXPECT_EQ(events[2], "x");
  EXPECT_EQ(events[3], "b");
}

TEST(Process, StopRequestEndsReadingAndKillsTheChild) {
  auto child = Child::spawn(Command("sh", {"-c", "while true; do echo tick; sleep 0.05; done"}), Stdio::Null,
                            Stdio::Pipe, Stdio::Null);
  ASSERT_TRUE(child);
  std::stop_source stop;
  int ticks = 0;
  child->read_lines(
      [&](std::string_view) {
        if (++ticks == 3) stop.request_stop();
      },
      nullptr, stop.get_token());
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_GE(ticks, 3);
}

}  // namespace
}  // namespace ravlin::process
