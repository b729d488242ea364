// Running the AI command-line programs: fakes of our own on PATH that record
// their arguments and standard input.
#include "ai/cli.hpp"

#include <signal.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "testing/run.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace ravlin::ai::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The order matters because a program is taken from the first folder that has it: what the user's
// own PATH finds wins, and the added folders only fill gaps.
TEST(AugmentedPath, InheritedPathFirstThenTheUsualFolders) {
  EXPECT_EQ(augmented_path("/usr/bin:/bin", "/home/u"),
            "/usr/bin:/bin:/home/u/.local/bin:/home/u/.cargo/bin:/usr/local/bin:/opt/homebrew/bin");
  // No empty entry: it would mean the working directory.
  EXPECT_EQ(augmented_path("", "/home/u"), "/home/u/.local/bin:/home/u/.cargo/bin:/usr/local/bin:/opt/homebrew/bin");
  // Empty entries are dropped at the start, in the middle and at the end. An empty home folder
  // leaves the two home entries directly under "/".
  EXPECT_EQ(augmented_path(":/a::/b:", ""), "/a:/b:/.local/bin:/.cargo/bin:/usr/local/bin:/opt/homebrew/bin");

  testing::ScopedEnv env;
  env.set("PATH", "/x").set("HOME", "/h");
  EXPECT_EQ(augmented_path(), "/x:/h/.local/bin:/h/.cargo/bin:/usr/local/bin:/opt/homebrew/bin");
  // The form without arguments reads both variables itself and treats an unset one as empty.
  env.unset("PATH").unset("HOME");
  EXPECT_EQ(augmented_path(), "/.local/bin:/.cargo/bin:/usr/local/bin:/opt/homebrew/bin");
}

TEST(ProgramArguments, TheModelIsPassedOnlyWhereItMeansSomething) {
  using V = std::vector<std::string>;
  struct Case {
    CliTool tool;
    std::string model;
    V args;
  };
  // A model equal to the tool's own name means its default and is left out: "claude" is dropped
  // for Claude but passed to Codex. OpenCode gets no model, so even "-x" is accepted there, as it
  // never reaches the command line.
  const std::vector<Case> cases = {
      {CliTool::Claude, "sonnet", {"-p", "--output-format", "json", "--model", "sonnet"}},
      {CliTool::Claude, "claude", {"-p", "--output-format", "json"}},
      {CliTool::Claude, "", {"-p", "--output-format", "json"}},
      {CliTool::Codex, "o3", {"--quiet", "--model", "o3"}},
      {CliTool::Codex, "codex", {"--quiet"}},
      {CliTool::Codex, "claude", {"--quiet", "--model", "claude"}},
      {CliTool::OpenCode, "anthropic/claude", {"-p"}},
      {CliTool::OpenCode, "-x", {"-p"}},
  };
  for (const auto& c : cases) {
    auto args = program_arguments(c.tool, c.model);
    ASSERT_TRUE(args) << c.model;
    EXPECT_EQ(*args, c.args) << program_name(c.tool) << " " << c.model;
  }
  // A model that starts with a dash would be read by the program as an option of its own, here one
  // that changes its permissions, so it is refused before anything is run.
  auto option = program_arguments(CliTool::Claude, "--dangerously-skip-permissions");
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().message(), "Invalid model for Claude CLI: '--dangerously-skip-permissions'");
}

class RunCliProcess : public ::testing::Test {
 protected:
  // The fakes' folder comes first so that they win over installed programs; the system folders
  // stay for the `cat`, `env` and `head` the scripts call. HOME is moved so that the added home
  // folders are not the real ones.
  void SetUp() override { env.set("PATH", bin.string() + ":/usr/bin:/bin").set("HOME", (tmp / "home").string()); }

  // In these scripts "$0" is the script's path, so files such as "$0.argv" land beside it in
  // `bin`, where the tests read them.
  void fake(const std::string& name, const std::string& body) { testing::write_script(bin, name, body); }

  testing::ScopedEnv env;
  testing::TempDir tmp;
  // Built from `tmp`, so it has to be declared after it.
  fs::path bin = tmp / "bin";
};

TEST_F(RunCliProcess, ThePromptGoesInOnStandardInputAndTheOutputComesBackWhole) {
  fake("claude",
       "printf '%s\\n' \"$@\" > \"$0.argv\"; cat > \"$0.stdin\"; echo \"$PATH\" > \"$0.path\"; printf '  reply "
       "\\377\\n\\n'");
  // "two words" must arrive as one argument, which shows that no shell splits the command line.
  auto out = run_cli_process("claude", {"-p", "two words"}, "line one\nline two", 10s);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "  reply \uFFFD\n\n");  // untrimmed, invalid UTF-8 replaced
  EXPECT_EQ(testing::read_file(bin / "claude.argv"), "-p\ntwo words\n");
  EXPECT_EQ(testing::read_file(bin / "claude.stdin"), "line one\nline two");
  EXPECT_EQ(testing::read_file(bin / "claude.path"),
            bin.string() + ":/usr/bin:/bin:" + (tmp / "home/.local/bin").string() + ":" +
                (tmp / "home/.cargo/bin").string() + ":/usr/local/bin:/opt/homebrew/bin\n");
}

// An AI agent is a model client: it gets the model API keys this process
// holds (and only those of the application's secrets).
TEST_F(RunCliProcess, TheAgentGetsTheModelKeysButNoOtherSecret) {
  env.set("OPENAI_API_KEY", "sk-model-key").set("VLLM_API_KEY", "vllm-key");
  env.set("SENTRY_DSN", "https://k@dsn.invalid/1");
  // Cleared so that a key from the developer's own environment cannot reach the output; a key this
  // process does not hold must not appear at all.
  env.unset("OPENROUTER_API_KEY");
  // The script empties its input before it answers; exiting with the prompt unread could end the
  // run in a write error instead.
  fake("codex", "cat > /dev/null; env");
  auto out = run_cli_process("codex", {}, "prompt", 10s);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find("OPENAI_API_KEY=sk-model-key\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("VLLM_API_KEY=vllm-key\n"), std::string::npos) << *out;
  EXPECT_EQ(out->find("OPENROUTER_API_KEY"), std::string::npos) << *out;
  // Looks for the value and not the name, so it would also be found under another variable.
  EXPECT_EQ(out->find("dsn.invalid"), std::string::npos) << *out;
}

TEST_F(RunCliProcess, FailuresNameTheProgram) {
  fake("silent", "cat > /dev/null; exit 1");
  fake("loud", "cat > /dev/null; echo 'out text'; echo '  bad flag  ' >&2; exit 2");
  fake("talks", "cat > /dev/null; echo '  only stdout '; exit 3");
  fake("killed", "cat > /dev/null; kill -TERM $$");
  struct Case {
    std::string program;
    std::string message;
  };
  // Standard error is quoted, trimmed, even when there is standard output ("loud"); standard
  // output stands in when standard error is empty ("talks"), and "(no output)" when both are. The
  // last program has no script, so starting it fails.
  const std::vector<Case> cases = {
      {"silent", "'silent' exited with exit status: 1: (no output)"},
      {"loud", "'loud' exited with exit status: 2: bad flag"},
      {"talks", "'talks' exited with exit status: 3: only stdout"},
      {"killed", "'killed' exited with signal: 15 (SIGTERM): (no output)"},
      {"claude-missing",
       "'claude-missing' not found in PATH. Please install it first. (No such file or directory (os error 2))"},
  };
  for (const auto& c : cases) {
    auto out = run_cli_process(c.program, {}, "prompt", 10s);
    ASSERT_FALSE(out) << c.program;
    EXPECT_EQ(out.error().message(), c.message);
  }
}

// Both outputs beyond the pipe buffers before the input is read: the run
// writes, reads and waits at once.
TEST_F(RunCliProcess, LargeOutputsOnBothStreamsDoNotDeadlock) {
  // The script reads its input last, through `wc -c`. A run that wrote the whole prompt first
  // would block on a full input pipe while the script blocks on its full output pipes.
  fake("codex", "head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2; wc -c");
  auto out = run_cli_process("codex", {}, std::string(1 << 20, 'i'), 60s);
  ASSERT_TRUE(out) << out.error().message();
  // 300000 letters from standard output, then 8 characters: the seven digits of 1048576 and a line
  // break. The letters sent to standard error are not part of the answer.
  EXPECT_EQ(out->size(), 300000u + 8u);
  EXPECT_TRUE(out->ends_with("1048576\n")) << out->substr(out->size() - 10);
}

// An answer is bounded as a reply over HTTP is: a program that writes on
// and on is killed with what it started, and its output is not read on.
TEST_F(RunCliProcess, AnAnswerLargerThanTheBoundEndsTheRunWithAClearError) {
  fake("claude", "cat > /dev/null; sleep 1000 & echo $! > \"$0.child\"; yes");
  // The time-out is long so that the size bound, not the time, ends the run.
  auto out = run_cli_process("claude", {}, "prompt", 100s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "'claude' wrote more than 16 MiB, far more than any model's answer, so it was not read.");
  std::string child = testing::read_file(bin / "claude.child");
  child.pop_back();
  EXPECT_TRUE(testing::wait_for_exit(std::stoi(child), 30s)) << child;
}

TEST_F(RunCliProcess, AProgramThatStopsReadingFailsWithTheWriteError) {
  fake("opencode", "exit 0");
  // 1 MiB does not fit in a pipe, so the write is sure to fail; a short prompt could be taken up
  // by the pipe unread. The error is reported although the program exits with 0.
  auto out = run_cli_process("opencode", {}, std::string(1 << 20, 'i'), 10s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Broken pipe (os error 32)");
}

TEST_F(RunCliProcess, ATimeOutKillsTheProgramsProcessGroup) {
  // The background `sleep` inherits the output pipes. If only the script were killed, they would
  // stay open and a run that reads to the end would go on waiting.
  fake("claude", "sleep 1000 & echo $! > \"$0.child\"; cat > /dev/null; sleep 1000");
  const auto start = std::chrono::steady_clock::now();
  auto out = run_cli_process("claude", {}, "prompt", 1s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "'claude' timed out after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  std::string child = testing::read_file(bin / "claude.child");
  child.pop_back();
  // The background child was killed with its group. A killed process takes a
  // moment to die and may linger as a zombie until it is reaped.
  EXPECT_TRUE(testing::wait_for_exit(std::stoi(child), 30s)) << child;
}

TEST_F(RunCliProcess, AStopRequestEndsTheRun) {
  fake("claude", "cat > /dev/null; sleep 1000");
  std::stop_source stop;
  // Stopped before the run starts: a request made earlier must count as well, and not just one
  // that arrives during the wait.
  stop.request_stop();
  auto out = run_cli_process("claude", {}, "prompt", 100s, stop.get_token());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "claude: cancelled");
}

}  // namespace
}  // namespace ravlin::ai::cli
