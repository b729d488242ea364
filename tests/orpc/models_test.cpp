// The models and cli groups as the front end calls them: model lists in the
// key-value file of a temporary application, and the AI tools as fake
// programs in folders of the agents' search path.
#include "orpc/models.hpp"

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "logging/capture.hpp"
#include "orpc/app_router.hpp"
#include "orpc/caller.hpp"
#include "storage/legacy_kv.hpp"
#include "testing/run.hpp"
#include "wire/json.hpp"

namespace ravlin::orpc {
namespace {

namespace fs = std::filesystem;
using commands::test::CommandHarness;
using test::errors_logged;

// PATH is narrowed to one temporary folder, so AI tools installed on the test machine cannot
// change the results. The member order counts: p needs router and h.app, and bin needs h.tmp, so h
// comes first.
struct ModelProcedures : ::testing::Test {
  CommandHarness h;
  Router router = app_router();
  test::Caller p{router, h.app};
  fs::path bin = h.tmp / "bin";
  void SetUp() override {
    fs::create_directories(bin);
    // PATH holds nothing but this folder, so a lookup that starts which by name needs the link to
    // find it.
    fs::create_symlink("/usr/bin/which", bin / "which");
    h.env.set("PATH", bin.string());
  }
};

TEST_F(ModelProcedures, CachedListsPerProvider) {
  std::vector<std::string> ours;
  for (const auto& key : router.keys())
    if (key.starts_with("cli.") || key.starts_with("models.")) ours.push_back(key);
  EXPECT_EQ(ours, (std::vector<std::string>{"cli.checkTools", "cli.listModels", "models.getCached", "models.setCached",
                                            "models.clearCached"}));

  const wire::Value ok{{"ok", true}};
  // A provider without a list answers null, which the front end can tell from a list.
  EXPECT_EQ(p.ok("models.getCached", R"({"provider":"ollama"})"), nullptr);
  EXPECT_EQ(p.ok("models.setCached", R"({"provider":"ollama","models":["b","a"]})"), ok);
  // The list comes back in the order it was stored, here b before a, not sorted.
  EXPECT_EQ(p.ok("models.getCached", R"({"provider":"ollama"})"), wire::Value({"b", "a"}));
  EXPECT_EQ(p.ok("models.getCached", R"({"provider":"Ollama"})"), nullptr);  // another key
  // Storing an empty list is accepted, but it reads back as null, the same as having no list.
  EXPECT_EQ(p.ok("models.setCached", R"({"provider":"x","models":[]})"), ok);
  EXPECT_EQ(p.ok("models.getCached", R"({"provider":"x"})"), nullptr);
  // This writes past setCached, straight under the provider's key. A stored list whose elements
  // are not strings reads as null instead of failing the call.
  ASSERT_TRUE(storage::legacy_kv::set_json_value(h.app, "cachedModels_y", wire::Value::array({1, 2})));
  EXPECT_EQ(p.ok("models.getCached", R"({"provider":"y"})"), nullptr);
  EXPECT_EQ(p.ok("models.clearCached", R"({"provider":"ollama"})"), ok);
  // Clearing a provider that never had a list succeeds as well.
  EXPECT_EQ(p.ok("models.clearCached", R"({"provider":"never"})"), ok);
  EXPECT_EQ(p.ok("models.getCached", R"({"provider":"ollama"})"), nullptr);
  // Element types are checked on input, so a list of numbers is refused here with 400.
  EXPECT_EQ(p.call("models.setCached", R"({"provider":"x","models":[1]})").status, 400);
}

TEST(ModelProceduresStore, FailuresAreCommandErrors) {
  // The fixture builds its harness with the default argument, so this test makes its own harness,
  // router and caller.
  CommandHarness h(false);
  Router router = app_router();
  test::Caller p{router, h.app};
  // A folder in this place makes reading and writing fail even for root, whom file permissions
  // would not stop.
  fs::create_directories(h.data("settings.json"));  // a folder where the file belongs
  logging::LogCapture logs;
  // The first element names std::pair because the loop's element type is deduced from it; the bare
  // braces after it convert to that type.
  for (const auto& [path, input] : {std::pair{"models.getCached", R"({"provider":"a"})"},
                                    {"models.setCached", R"({"provider":"a","models":["m"]})"},
                                    {"models.clearCached", R"({"provider":"a"})"}})
    EXPECT_NE(p.failure(path, input).find("settings.json"), std::string::npos) << path;
  // Three failing calls give three lines from the commands and three from the procedure layer.
  EXPECT_EQ(errors_logged(logs, "command error"), 3u);
  EXPECT_EQ(errors_logged(logs, "orpc error"), 3u);
}

TEST_F(ModelProcedures, ToolsAndTheModelsOfOpencode) {
  testing::write_script(bin, "codex", "exit 0\n");
  EXPECT_EQ(p.ok("cli.checkTools"), wire::Value::parse(R"({"claude":false,"codex":true,"opencode":false})"));

  // This folder is not in the PATH set above, so the tool is found through the home folder. Its
  // output tests the line handling: "  openai/gpt-5 \r\n" becomes "openai/gpt-5", and the blank
  // line is dropped.
  testing::write_script(h.home / ".local/bin", "opencode", "printf '  openai/gpt-5 \\r\\n\\nanthropic/claude\\n'\n");
  EXPECT_EQ(p.ok("cli.listModels", R"({"tool":"opencode"})"), wire::Value({"openai/gpt-5", "anthropic/claude"}));
  EXPECT_EQ(p.ok("cli.checkTools")["opencode"], true);
  // An absent tool and a name in other letter case both answer an empty list, not an error.
  for (const char* tool : {"claude", "OpenCode"})
    EXPECT_EQ(p.ok("cli.listModels", fmt::format(R"({{"tool":"{}"}})", tool)), wire::Value::array()) << tool;
  // A failing exit status discards what was printed: a/b does not appear in the list.
  testing::write_script(h.home / ".local/bin", "opencode", "echo 'a/b'\nexit 1\n");
  EXPECT_EQ(p.ok("cli.listModels", R"({"tool":"opencode"})"), wire::Value::array());

  // A program that cannot be started is a failure, unlike one that runs and exits with 1. It is
  // logged by the procedure layer alone, with no command error.
  fs::remove(h.home / ".local/bin/opencode");
  logging::LogCapture logs;
  EXPECT_TRUE(p.failure("cli.listModels", R"({"tool":"opencode"})").starts_with("Failed to run 'opencode models': "));
  EXPECT_EQ(errors_logged(logs, "command error"), 0u);
  EXPECT_EQ(errors_logged(logs, "orpc error"), 1u);
}

}  // namespace
}  // namespace ravlin::orpc
