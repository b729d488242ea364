// The permission and AI-tool commands through the dispatcher; the tools are
// fake programs in folders of the agents' search path.
#include "commands/cli_tool.hpp"

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "logging/capture.hpp"
#include "testing/run.hpp"
#include "wire/json.hpp"

namespace ravlin::commands::cli_tool {
namespace {

namespace fs = std::filesystem;
using test::CommandHarness;

// A failed Answer, so that EXPECT_EQ can compare a refusal's whole text just as it compares a
// success.
Answer error(std::string text) { return std::unexpected(std::move(text)); }

// PATH is cut down to one temporary folder, so tools installed in the machine's usual PATH folders
// cannot change the results. The link keeps which reachable there.
struct CliTools : ::testing::Test {
  CommandHarness h;
  fs::path bin = h.tmp / "bin";
  void SetUp() override {
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/which", bin / "which");
    h.env.set("PATH", bin.string());
  }
};

TEST_F(CliTools, InstalledToolsAreFoundOnTheSearchPath) {
  EXPECT_EQ(h.call("check_cli_tools"), Answer(R"({"claude":false,"codex":false,"opencode":false})"));
  // claude only under ~/.local/bin, opencode on PATH itself, codex not runnable.
  testing::write_script(h.home / ".local/bin", "claude", "exit 0\n");
  testing::write_script(bin, "opencode", "exit 0\n");
  // Mode 0644 has no execute bit, so a file of the right name is still not reported as installed.
  testing::write_file(h.home / ".cargo/bin/codex", "not executable", 0644);
  EXPECT_EQ(h.call("check_cli_tools"), Answer(R"({"claude":true,"codex":false,"opencode":true})"));
}

TEST_F(CliTools, ModelsOfOpencode) {
  const fs::path args = h.tmp / "args";
  testing::write_script(
      h.home / ".local/bin", "opencode",
      "printf '%s\\n' \"$@\" > '" + args.string() +
          "'\nprintf 'openai/gpt-5\\r\\n\\n   anthropic/claude  \\n\\n\\t\\nopenai/gpt-5\\n\\377x\\n'\n");
  // Of the seven printed lines the three blank ones are dropped and the rest trimmed, the carriage
  // return included. Order and the repeated openai/gpt-5 are kept, and the byte 0xFF, which is not
  // valid UTF-8, becomes the replacement character.
  EXPECT_EQ(h.call("list_cli_models", R"({"tool":"opencode"})"),
            Answer(R"(["openai/gpt-5","anthropic/claude","openai/gpt-5","�x"])"));
  EXPECT_EQ(testing::read_file(args), "models\n");

  // The script writes this file whenever it runs, so its absence after the loop proves that none
  // of these names, not even the differently cased one, started the program.
  fs::remove(args);
  for (const char* tool : {"claude", "codex", "", "OpenCode"}) {
    EXPECT_EQ(h.call("list_cli_models", std::string(R"({"tool":")") + tool + "\"}"), Answer("[]")) << tool;
  }
  EXPECT_FALSE(fs::exists(args));

  // A failing exit discards the line already printed and gives an empty list, not an error.
  testing::write_script(h.home / ".local/bin", "opencode", "echo 'a/b'\nexit 1\n");
  EXPECT_EQ(h.call("list_cli_models", R"({"tool":"opencode"})"), Answer("[]"));

  // A program that cannot be started is an error, unlike one that exits with a failure, yet it is
  // not logged as a command error.
  fs::remove(h.home / ".local/bin/opencode");
  logging::LogCapture logs;
  EXPECT_EQ(h.call("list_cli_models", R"({"tool":"opencode"})"),
            error("Failed to run 'opencode models': No such file or directory (os error 2)"));
  EXPECT_FALSE(logs.contains("command error"));
  EXPECT_FALSE(h.call("list_cli_models", "{}"));
}

TEST(PermissionCommands, StateRequestAndRefresh) {
  CommandHarness h;
  EXPECT_EQ(h.call("get_permissions"), Answer("null"));
  logging::LogCapture logs;
  EXPECT_EQ(h.call("permissions_request", R"({"permissionId":"camera"})"), error("Unknown permission: camera"));
  EXPECT_TRUE(logs.contains("command error"));

  EXPECT_EQ(h.call("refresh_permissions"), Answer("null"));
  // Fatal on a mismatch, because the first payload is indexed below.
  ASSERT_EQ(h.events->payloads("permissions_changed").size(), 1u);
  const auto state = h.call("get_permissions");
  ASSERT_TRUE(state);
  // Both sides are parsed, so the stored state and the announced one are compared by value and not
  // by key order or spacing.
  EXPECT_EQ(wire::parse(*state).value(), wire::parse(h.events->payloads("permissions_changed")[0]).value());
  EXPECT_EQ(wire::parse(*state).value()["permissions"].size(), 6u);

  // A request answers the permission's record and leaves the stored state.
  fs::create_directories(h.home / "Documents");
  const auto documents = h.call("permissions_request", R"({"permissionId":"documents"})");
  ASSERT_TRUE(documents) << documents.error();
  EXPECT_EQ(wire::parse(*documents).value()["id"], "documents");
  EXPECT_EQ(h.call("get_permissions"), state);
}

}  // namespace
}  // namespace ravlin::commands::cli_tool
