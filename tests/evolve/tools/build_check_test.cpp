// The build_check tool: Debian's real nix on offline flakes for passing and
// failing builds, and a fake nix for the arguments, streaming and cancel.

#include "evolve/tools/build_check.hpp"

#include <gtest/gtest.h>

#include "system/nix/fixture.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::tools::build_check {
namespace {

namespace fs = std::filesystem;
using system::nix::test::NixSandbox;
using wire::Value;

// Nix evaluates lazily, so the throw in broken strikes only when that host is asked for, and
// my.mac passes from the same flake.
const std::string kFlake = system::nix::test::darwin_flake(R"(
  "my.mac" = { system = mkSystem "mac"; };
  broken = { system = throw "this host does not evaluate"; };
)");

// Begins with the quote that closes the host name, so a test puts "FAILED for 'my.mac" directly in
// front of it.
const std::string kFailed =
    "':\n\nTip: Re-run build_check with show_trace=true if you need additional debugging details.";

class BuildCheck : public ::testing::Test {
 protected:
  // Sets only the host; the folder, output and cancel token in env_ stay as the test left them
  // from one call to the next. The tool is reached by its name through execute_tool().
  Result<ToolResult> check(const std::string& host, const char* args) {
    env_.host_attr = host;
    return execute_tool(env_, "build_check", Value::parse(args));
  }
  NixSandbox sandbox_;
  ToolEnvironment env_;
};

TEST_F(BuildCheck, Definition) {
  ai::messages::Tool tool = definition();
  EXPECT_EQ(tool.name, "build_check");
  EXPECT_EQ(tool.description,
            "Validate the Nix flake by running a dry-run build. This checks for syntax errors and evaluation errors "
            "WITHOUT actually building derivations. Call this BEFORE calling 'done' to ensure your changes are valid. "
            "If the build fails, analyze the error and fix it before trying again.");
  EXPECT_EQ(
      wire::dump(tool.parameters),
      R"json({"properties":{"show_trace":{"description":"Include --show-trace in nix build for deeper stack traces (default: false)","type":"boolean"}},"type":"object"})json");
}

TEST_F(BuildCheck, RealNixPassesAndFails) {
  env_.config_dir = sandbox_.flake("config", {{"flake.nix", kFlake}});
  auto passed = check("my.mac", "{}");
  ASSERT_TRUE(passed) << passed.error().message();
  const auto* ok = passed->get_if<ToolResult::BuildCheck>();
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(ok->passed) << ok->stderr_text;
  EXPECT_EQ(ok->message, "✓ Build check passed for 'my.mac'");

  std::string streamed;
  OutputSink sink = [&](std::string_view chunk) { streamed += chunk; };
  env_.output = &sink;
  auto failed = check("broken", R"({"show_trace": "true"})");
  // A failing build is still a successful Result with passed set to false; a cancel, by contrast,
  // gives an error.
  ASSERT_TRUE(failed) << failed.error().message();
  const auto* bad = failed->get_if<ToolResult::BuildCheck>();
  ASSERT_NE(bad, nullptr);
  EXPECT_FALSE(bad->passed);
  EXPECT_EQ(bad->message, "✗ Build check FAILED for 'broken" + kFailed);
  EXPECT_NE(bad->stderr_text.find("this host does not evaluate"), std::string::npos) << bad->stderr_text;
  // The streamed output is what the result holds, line by line.
  EXPECT_NE(streamed.find("this host does not evaluate"), std::string::npos) << streamed;
}

TEST_F(BuildCheck, ArgumentsStreamingAndCancel) {
  sandbox_.use_fake_bin();
  const fs::path argv = sandbox_.root() / "argv";
  // The fake writes its arguments one to a line, overwriting the file on each run, then prints one
  // line to each stream and fails. With SLOW set it stops after the first line and becomes a 60
  // second sleep; exec replaces the shell, so the sleep is the very process that was started.
  sandbox_.fake("nix",
                "printf '%s\\n' \"$@\" > '" + argv.string() +
                    "'\necho first line\nif [ -n \"$SLOW\" ]; then exec sleep 60; fi\necho second >&2\nexit 1\n");
  env_.config_dir = sandbox_.flake("config", {{"flake.nix", kFlake}});

  struct Case {
    const char* args;
    bool streaming;
    std::string argv;
  };
  // The dot in my.mac would split the attribute path, so the host name stands in quotes.
  const std::string target = ".#darwinConfigurations.\"my.mac\".system";
  // The trace is switched on by true or by the text "true", but not by the number 1. Streaming
  // adds --verbose ahead of --show-trace.
  const Case cases[] = {
      {"{}", false, "build\n" + target + "\n--dry-run\n"},
      {R"({"show_trace": 1})", false, "build\n" + target + "\n--dry-run\n"},
      {R"({"show_trace": true})", false, "build\n" + target + "\n--dry-run\n--show-trace\n"},
      {R"({"show_trace": "true"})", true, "build\n" + target + "\n--dry-run\n--verbose\n--show-trace\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string streamed;
    OutputSink sink = [&](std::string_view chunk) { streamed += chunk; };
    env_.output = c.streaming ? &sink : nullptr;
    auto result = check("my.mac", c.args);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(testing::read_file(argv), c.argv);
    const auto* failed = result->get_if<ToolResult::BuildCheck>();
    EXPECT_EQ(*result, (ToolResult{ToolResult::BuildCheck{"✗ Build check FAILED for 'my.mac" + kFailed, "first line\n",
                                                          "second\n", false}}));
    if (c.streaming) {
      // Sizes are compared because the two streams can arrive in either order: 11 + 7 = 18
      // characters for the two lines.
      EXPECT_EQ(streamed.size(), failed->stdout_text.size() + failed->stderr_text.size());
    }
  }

  // A cancel while Nix runs ends the call with the cancel text.
  testing::ScopedEnv slow;
  slow.set("SLOW", "1");
  std::stop_source cancel;
  env_.cancel = cancel.get_token();
  // The cancel comes with the first output, so Nix is surely running by then, and the 60 second
  // sleep keeps it from finishing first.
  OutputSink stop_on_output = [&](std::string_view) { cancel.request_stop(); };
  env_.output = &stop_on_output;
  auto cancelled = check("my.mac", "{}");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "Build check cancelled");
}

// The model's API key (and every other secret the application reads from
// its environment) stays out of the build the model asks for, in both forms.
TEST_F(BuildCheck, TheBuildGetsNoSecretOfTheApplication) {
  testing::ScopedEnv secrets;
  for (const char* name : {"VLLM_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY", "SENTRY_DSN",
                           "SUBMITTED_FEEDBACK_DSN", "VITE_POSTHOG_KEY"}) {
    // The values share a prefix, so one search of the environment finds a leak of any of these
    // names.
    secrets.set(name, std::string("secret-of-") + name);
  }
  // Shows that the environment is passed on at all; without it an empty one would pass the secret
  // check too.
  secrets.set("RAVLIN_PLAIN_MARKER", "plain");
  sandbox_.use_fake_bin();
  const fs::path seen = sandbox_.root() / "environment";
  // Appends, so both runs end up in the one file searched below.
  sandbox_.fake("nix", "env >> '" + seen.string() + "'\necho built\n");
  env_.config_dir = sandbox_.flake("config", {{"flake.nix", kFlake}});
  const OutputSink sink = [](std::string_view) {};
  // A null output gives the plain form and a sink the streaming one. The cast is needed because
  // both list entries must have the same pointer type.
  for (const OutputSink* output : {static_cast<const OutputSink*>(nullptr), &sink}) {
    env_.output = output;
    auto result = check("my.mac", "{}");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->get_if<ToolResult::BuildCheck>()->passed);
  }
  const std::string environment = testing::read_file(seen);
  EXPECT_EQ(environment.find("secret-of-"), std::string::npos) << environment;
  EXPECT_NE(environment.find("RAVLIN_PLAIN_MARKER=plain"), std::string::npos);
  EXPECT_NE(environment.find("NIX_CONFIG="), std::string::npos);
}

}  // namespace
}  // namespace ravlin::evolve::tools::build_check
