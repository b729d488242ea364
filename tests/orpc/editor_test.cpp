// The editor and language-server groups as the front end calls them: a real
// repository with a symbolic link out of it, and a fake nixd found only on
// the agents' search path.
#include "orpc/editor.hpp"

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "git/fixture.hpp"
#include "logging/capture.hpp"
#include "orpc/app_router.hpp"
#include "orpc/caller.hpp"
#include "state/config_dir.hpp"
#include "wire/json.hpp"

namespace ravlin::orpc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::test::CommandHarness;
using test::errors_logged;

// Runs the editor and language-server procedures through a Caller and checks both their replies
// and their effects: files in a temporary repository, or events recorded by the harness. This
// function turns text into a quoted and escaped JSON string, so paths and whole messages can be
// spliced into raw request text. Events arrive on their own time, so the second test waits for a
// count before it reads payloads.
std::string json(std::string_view text) { return wire::dump(wire::Value(std::string(text))); }

struct EditorProcedures : ::testing::Test {
  CommandHarness h;
  Router router = app_router();
  test::Caller p{router, h.app};
};

TEST_F(EditorProcedures, FilesInsideTheRepositoryOnly) {
  std::vector<std::string> ours;
  for (const auto& key : router.keys())
    if (key.starts_with("editor.") || key.starts_with("lsp.")) ours.push_back(key);
  // The comparison is exact and ordered, so a procedure added under either prefix must be listed
  // here too.
  EXPECT_EQ(ours,
            (std::vector<std::string>{"editor.readFile", "editor.writeFile", "lsp.start", "lsp.send", "lsp.stop"}));

  git::testing::GitRepo repo;
  repo.write("hosts/flake.nix", "{ outputs = _: { }; }\n");
  repo.commit_all("init");
  // The config directory is a subfolder, yet the paths below start at the repository root:
  // "hosts/flake.nix" is found and "modules/a.nix" lands beside hosts.
  ASSERT_TRUE(state::config_dir::set_config_dir(h.app, (repo / "hosts").string()));
  testing::TempDir outside{"ravlin-outside"};
  outside.write("secret.nix", "{ }");
  fs::create_symlink(outside.path(), repo / "link-out");
  logging::LogCapture logs;

  EXPECT_EQ(p.ok("editor.readFile", R"({"relPath":"hosts/flake.nix"})"), "{ outputs = _: { }; }\n");
  EXPECT_EQ(p.ok("editor.writeFile", R"({"relPath":"modules/a.nix","content":"{ x = 1; }\n"})"), nullptr);
  EXPECT_EQ(repo.read("modules/a.nix"), "{ x = 1; }\n");
  // The content does not parse as Nix. The write is refused before the file is touched, so the old
  // text is read back.
  EXPECT_FALSE(p.failure("editor.writeFile", R"({"relPath":"hosts/flake.nix","content":"{ ;"})").empty());
  EXPECT_EQ(repo.read("hosts/flake.nix"), "{ outputs = _: { }; }\n");
  // The list's element type is deduced from the first entry alone, so that one has to spell out
  // std::pair and std::string. The link's path is relative and has no "..", so only resolving it
  // shows that it leaves the repository.
  for (const auto& [path, message] : {std::pair{std::string("../x.nix"), "Path escapes the config directory"},
                                      {(outside / "secret.nix").string(), "Absolute paths are not allowed"},
                                      {"link-out/secret.nix", "E_PATH_OUTSIDE_GIT_REPO"}}) {
    const std::string rel = json(path);
    EXPECT_TRUE(p.failure("editor.readFile", R"({"relPath":)" + rel + "}").starts_with(message)) << path;
    EXPECT_TRUE(p.failure("editor.writeFile", R"({"relPath":)" + rel + R"(,"content":"{ }"})").starts_with(message))
        << path;
  }
  EXPECT_EQ(testing::read_file(outside / "secret.nix"), "{ }");
  EXPECT_EQ(errors_logged(logs, "command error"), 0u);
  // One refused write of broken Nix, plus a read and a write for each of three paths: 1 + 3 * 2 =
  // 7. The call below is made after this count.
  EXPECT_EQ(errors_logged(logs, "orpc error"), 7u);
  EXPECT_EQ(p.call("editor.writeFile", R"({"relPath":"x.nix"})").status, 400);
}

TEST_F(EditorProcedures, LanguageServerMessagesTravelAsEvents) {
  ASSERT_NO_FATAL_FAILURE(h.install_fake_nixd());
  logging::LogCapture logs;

  EXPECT_EQ(p.failure("lsp.send", R"({"message":"x"})"), "nixd is not running");
  EXPECT_EQ(p.ok("lsp.start"), nullptr);
  EXPECT_EQ(p.failure("lsp.start"), "nixd is already running");
  // Several of these characters take more than one byte in UTF-8, so a length counted in
  // characters would cut the message short.
  const std::string body = R"({"id":1,"text":"Grüße – ✓"})";
  EXPECT_EQ(p.ok("lsp.send", R"({"message":)" + json(body) + "}"), nullptr);
  ASSERT_TRUE(h.events->wait_for("lsp:message", 1, 30s));
  EXPECT_EQ(h.events->payloads("lsp:message"), std::vector<std::string>{json(body)});
  // A stop then a start at once: one exit for the stopped process, the new one keeps running.
  EXPECT_EQ(p.ok("lsp.stop"), nullptr);
  EXPECT_EQ(p.ok("lsp.start"), nullptr);
  ASSERT_TRUE(h.events->wait_for("lsp:exit", 1, 30s));
  EXPECT_EQ(p.ok("lsp.send", R"({"message":)" + json(R"({"id":2})") + "}"), nullptr);
  // Counts run from the start of the test, so 2 means one message more than the earlier wait saw.
  // It can only come from the second process, as the first has already exited.
  ASSERT_TRUE(h.events->wait_for("lsp:message", 2, 30s));
  EXPECT_EQ(p.ok("lsp.stop"), nullptr);
  ASSERT_TRUE(h.events->wait_for("lsp:exit", 2, 30s));
  EXPECT_EQ(p.ok("lsp.stop"), nullptr);  // stopping nothing is fine
  // The last stop had no process to end, so it adds no third exit.
  EXPECT_EQ(h.events->payloads("lsp:exit").size(), 2u);
  EXPECT_EQ(errors_logged(logs, "command error"), 0u);
}

}  // namespace
}  // namespace ravlin::orpc
