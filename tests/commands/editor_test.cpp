// The editor and language-server commands through the dispatcher, on a real
// repository, with a fake nixd found only on the agents' search path.
#include "commands/editor.hpp"

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "editor/lsp.hpp"
#include "git/fixture.hpp"
#include "logging/capture.hpp"
#include "state/config_dir.hpp"
#include "testing/case_insensitive_dir.hpp"
#include "wire/json.hpp"

namespace ravlin::commands::editor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CommandHarness;

// Wraps a text as a failed Answer, so one comparison checks both that the call failed and its
// exact words.
Answer error(std::string text) { return std::unexpected(std::move(text)); }
// Quotes and escapes a text as a JSON string, used both for expected answers and for arguments
// spliced into a request.
std::string json(std::string_view text) { return wire::dump(wire::Value(std::string(text))); }

// The configuration directory is the subfolder hosts, not the repository's root, so the two
// possible bases for a relative path give different files: taken from hosts, "hosts/flake.nix"
// would mean hosts/hosts/flake.nix.
struct EditorFiles : ::testing::Test {
  CommandHarness h;
  git::testing::GitRepo repo;
  void SetUp() override {
    repo.write("hosts/flake.nix", "{ outputs = _: { }; }\n");
    repo.write(".ravlin/settings.json", "{}");
    repo.commit_all("init");
    // A fatal failure here keeps the test body from running, so no test goes on without a
    // configuration directory.
    ASSERT_TRUE(state::config_dir::set_config_dir(h.app, (repo / "hosts").string()));
  }
};

TEST_F(EditorFiles, ReadsAndWritesInsideTheRepository) {
  logging::LogCapture logs;
  // Paths are relative to the repository, above the configuration directory.
  EXPECT_EQ(h.call("editor_read_file", R"({"relPath":"hosts/flake.nix"})"), Answer(json("{ outputs = _: { }; }\n")));
  // This file lies outside hosts, so it can be read only if the repository, not the configuration
  // directory, is the limit.
  EXPECT_EQ(h.call("editor_read_file", R"({"relPath":".ravlin/settings.json"})"), Answer(json("{}")));

  // Neither modules nor modules/new exists yet: the write has to create the parent folders as
  // well.
  EXPECT_EQ(h.call("editor_write_file", R"({"relPath":"modules/new/a.nix","content":"{ x = [ 1 ]; }\n"})"),
            Answer("null"));
  EXPECT_EQ(repo.read("modules/new/a.nix"), "{ x = [ 1 ]; }\n");

  // An unbalanced Nix file is refused before anything is written.
  const auto refused = h.call("editor_write_file", R"({"relPath":"hosts/flake.nix","content":"{ outputs = _: { ;\n"})");
  // The refused text opens two braces and closes none; the file must still hold its committed
  // content.
  ASSERT_FALSE(refused);
  EXPECT_EQ(repo.read("hosts/flake.nix"), "{ outputs = _: { }; }\n");
  const auto refused_new = h.call("editor_write_file", R"({"relPath":"fresh/b.nix","content":"[ 1 2"})");
  ASSERT_FALSE(refused_new);
  // The folder is missing too, which shows that the balance check comes before the parent folders
  // are created.
  EXPECT_FALSE(fs::exists(repo / "fresh"));

  EXPECT_FALSE(h.call("editor_write_file", R"({"relPath":"x.nix"})"));  // the frame's argument error
  // The capture covers the whole test, so neither the two unbalanced writes nor the missing
  // argument was logged as a command error.
  EXPECT_FALSE(logs.contains("command error"));
}

TEST_F(EditorFiles, PathsThatLeaveTheRepositoryAreRefused) {
  testing::TempDir outside{"ravlin-outside"};
  outside.write("secret.nix", "{ }");
  // A path through this link is relative and has no "..", so its text looks harmless; only
  // following the link shows that it ends outside the repository.
  fs::create_symlink(outside.path(), repo / "link-out");
  struct Case {
    std::string path;
    std::string error;  // the resolver's refusal
  };
  // The second path enters hosts, returns to the root with the first ".." and leaves it with the
  // second, so a check of the first component alone would miss it.
  const std::vector<Case> cases = {
      {"../outside.nix", "Path escapes the config directory"},
      {"hosts/../../x.nix", "Path escapes the config directory"},
      {(outside / "secret.nix").string(), "Absolute paths are not allowed"},
      {"link-out/secret.nix", "E_PATH_OUTSIDE_GIT_REPO"},
  };
  // Reading and writing must give the same refusal for a path. Only the start of the error is
  // compared, which leaves room for details after it.
  for (const auto& c : cases) {
    const std::string rel = wire::dump(wire::Value(c.path));
    const auto read = h.call("editor_read_file", R"({"relPath":)" + rel + "}");
    ASSERT_FALSE(read) << c.path;
    EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
    const auto write = h.call("editor_write_file", R"({"relPath":)" + rel + R"(,"content":"{ }"})");
    ASSERT_FALSE(write) << c.path;
    EXPECT_TRUE(write.error().starts_with(c.error)) << write.error();
  }
  EXPECT_EQ(testing::read_file(outside / "secret.nix"), "{ }");
  // Taken literally, "../outside.nix" would have been created right beside the repository's
  // folder.
  EXPECT_FALSE(fs::exists(repo.path().parent_path() / "outside.nix"));
}

// Whatever spelling of ".git" a Mac's or Windows' file system takes for the
// repository's own folder is refused; the app's ".ravlin" files stay open
// to the editor.
TEST_F(EditorFiles, TheGitFolderIsClosedUnderEveryName) {
  const std::string config = repo.read(".git/config");
  // Besides letter case, the list has the Windows short name GIT~1, a trailing dot that Windows
  // drops, and a zero-width character that a Mac's file system can ignore. The last path reaches
  // the folder only once "hosts/.." is folded away.
  for (const std::string path : {".git/config", ".GIT/config", ".Git/hooks/pre-commit", "GIT~1/config", ".git./config",
                                 ".gi\u200Ct/config", "hosts/../.gIT/hooks/post-merge"}) {
    SCOPED_TRACE(path);
    const auto write = h.call("editor_write_file", R"({"relPath":)" + json(path) + R"(,"content":"touch pwned"})");
    // The refusal repeats the path as the caller spelled it, not in its resolved form.
    EXPECT_EQ(write, error("Refusing to write " + path + ": files inside the repository's .git folder are not edited"));
  }
  EXPECT_EQ(repo.read(".git/config"), config);
  // Where these names are distinct, a write that got through would make a new folder and leave
  // .git/config as it was, so the comparison above would not notice it.
  for (const char* made : {".GIT", ".Git", "GIT~1", ".git.", ".gi\u200Ct"}) {
    EXPECT_FALSE(fs::exists(repo / made)) << made;
  }
  EXPECT_EQ(h.call("editor_write_file", R"({"relPath":".ravlin/settings.json","content":"{\"a\":1}"})"),
            Answer("null"));
  EXPECT_EQ(repo.read(".ravlin/settings.json"), "{\"a\":1}");
}

// On a file system that ignores letter case ".GIT/config" is the real file.
TEST(EditorFilesWithoutLetterCase, OtherLetterCasesOfTheGitFolderAreRefused) {
  auto made = testing::CaseInsensitiveDir::make();
  if (const auto* reason = std::get_if<std::string>(&made)) GTEST_SKIP() << *reason;
  // The directory stays owned by the variant, which is declared before the harness and the
  // repository and so is destroyed after them.
  const fs::path root = std::get<std::unique_ptr<testing::CaseInsensitiveDir>>(made)->path() / "repo";
  CommandHarness h;
  git::testing::GitRepo repo(root);
  repo.write("flake.nix", "{ outputs = _: { }; }\n");
  repo.commit_all("init");
  ASSERT_TRUE(state::config_dir::set_config_dir(h.app, root.string()));
  const std::string config = repo.read(".git/config");
  // Proves that the other spelling really opens the same file here; otherwise the refusals below
  // would say nothing about this kind of file system.
  ASSERT_TRUE(fs::exists(root / ".GIT/config"));
  for (const std::string path : {".GIT/config", ".Git/hooks/pre-commit"}) {
    const auto write = h.call("editor_write_file", R"({"relPath":)" + json(path) + R"(,"content":"touch pwned"})");
    EXPECT_EQ(write, error("Refusing to write " + path + ": files inside the repository's .git folder are not edited"));
  }
  EXPECT_EQ(repo.read(".git/config"), config);
  EXPECT_FALSE(repo.exists(".git/hooks/pre-commit"));
}

// Calls answer at once, while messages and exits arrive later as events, so the test waits for an
// event before it checks what depends on it.
TEST(LanguageServerCommands, MessagesTravelBothWaysAsEvents) {
  CommandHarness h;
  // A fatal assertion inside the helper only leaves the helper; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(h.install_fake_nixd());
  logging::LogCapture logs;

  EXPECT_EQ(h.call("lsp_send", R"({"message":"x"})"), error("nixd is not running"));
  EXPECT_EQ(h.call("lsp_start"), Answer("null"));
  EXPECT_EQ(h.call("lsp_start"), error("nixd is already running"));
  // The protocol gives a message's length in bytes. This body has 27 characters but 33 bytes, so a
  // length counted in characters would cut it short.
  const std::string body = R"({"id":1,"text":"Grüße – ✓"})";
  EXPECT_EQ(h.call("lsp_send", R"({"message":)" + json(body) + "}"), Answer("null"));
  ASSERT_TRUE(h.events->wait_for("lsp:message", 1, 30s));
  // The event carries the message as one JSON string, not as a parsed object.
  EXPECT_EQ(h.events->payloads("lsp:message"), std::vector<std::string>{json(body)});

  EXPECT_EQ(h.call("lsp_stop"), Answer("null"));
  ASSERT_TRUE(h.events->wait_for("lsp:exit", 1, 30s));
  // Stopping is idempotent: with no server left it still answers null, unlike a send.
  EXPECT_EQ(h.call("lsp_stop"), Answer("null"));
  EXPECT_EQ(h.call("lsp_send", R"({"message":"x"})"), error("nixd is not running"));
  // A stop followed at once by a start: the new server stays.
  EXPECT_EQ(h.call("lsp_start"), Answer("null"));
  EXPECT_EQ(h.call("lsp_stop"), Answer("null"));
  EXPECT_EQ(h.call("lsp_start"), Answer("null"));
  // Events are counted from the start of the test, so the second exit belongs to the server just
  // stopped; the first came from the earlier stop.
  ASSERT_TRUE(h.events->wait_for("lsp:exit", 2, 30s));  // the stopped server's reader has ended
  // Checked only after the old reader has ended, because its cleanup must not clear the state of
  // the server that replaced it.
  EXPECT_TRUE(ravlin::editor::lsp::is_running(h.app));
  EXPECT_EQ(h.call("lsp_stop"), Answer("null"));
  EXPECT_FALSE(logs.contains("command error"));

  // Without nixd anywhere the start fails and a later start is possible.
  fs::remove(h.home / ".local/bin/nixd");
  const auto missing = h.call("lsp_start");
  ASSERT_FALSE(missing);
  // Only the fixed start and end are compared, as the reason between them comes from the failed
  // spawn.
  EXPECT_TRUE(missing.error().starts_with("Failed to spawn nixd: ")) << missing.error();
  EXPECT_TRUE(missing.error().ends_with(". Is nixd installed?")) << missing.error();
  EXPECT_FALSE(ravlin::editor::lsp::is_running(h.app));
}

}  // namespace
}  // namespace ravlin::commands::editor
