// Restoring an earlier commit on a real repository: prepare, then finalize
// or abort, with the history database and the build state recorded.

#include "commands/restore.hpp"

#include <gtest/gtest.h>

#include "commands/road_fixture.hpp"
#include "logging/capture.hpp"
#include "state/build_state.hpp"
#include "state/git_state.hpp"
#include "utils/files.hpp"

namespace ravlin::commands::restore {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::RoadFixture;

class RestoreCommands : public ::testing::Test, public RoadFixture {
 protected:
  void SetUp() override {
    first = rev();
    write("settings.nix", "{ greeting = \"second\"; }\n");
    write("extra.nix", "{ }\n");
    second = commit("second");
  }

  std::string call_with_target(std::string_view command, const std::string& target) {
    const Answer answer = h.call(command, json{{"targetHash", target}}.dump());
    return answer ? *answer : "error: " + answer.error();
  }

  static std::size_t lines_starting(const logging::LogCapture& logs, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.message.starts_with(prefix);
    return n;
  }

  std::string first, second;
};

TEST_F(RestoreCommands, PrepareThenFinalizeCommitsTheRestore) {
  write("scratch.txt", "uncommitted\n");
  EXPECT_EQ(call_with_target("prepare_restore", first), "null");
  EXPECT_EQ(rev(), second);  // HEAD stays
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"hello\"; }\n");
  EXPECT_FALSE(fs::exists(repo / "extra.nix"));
  EXPECT_FALSE(fs::exists(repo / "scratch.txt"));
  EXPECT_FALSE(state::git_state::get(h.app).git_status);  // nothing published by prepare

  EXPECT_EQ(call_with_target("finalize_restore", first), "null");
  const std::string restored = rev();
  EXPECT_EQ(rev("HEAD^"), second);
  EXPECT_EQ(rev("HEAD^{tree}"), rev(first + "^{tree}"));
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Restore commit " + first.substr(0, 8) + "\n");
  EXPECT_EQ(rev("ravlin-commit-" + restored.substr(0, 8)), restored);
  EXPECT_EQ(sql("SELECT commit_hash, origin_hash FROM restore_commits;"), restored + "|" + first + "\n");
  const auto published = state::git_state::get(h.app).git_status;
  ASSERT_TRUE(published);
  EXPECT_EQ(published->head_commit_hash, restored);
  EXPECT_EQ(state::build_state::get(h.app)->head_commit_hash, restored);
}

TEST_F(RestoreCommands, FinalizeWithNothingToCommitRecordsNothing) {
  EXPECT_EQ(call_with_target("prepare_restore", second), "null");
  logging::LogCapture logs;
  EXPECT_EQ(call_with_target("finalize_restore", second), "error: Failed to commit restored files");
  EXPECT_EQ(lines_starting(logs, "command error "), 1u);
  EXPECT_EQ(rev(), second);
  EXPECT_EQ(sql("SELECT count(*) FROM restore_commits;"), "0\n");
}

// A short target is used whole in the message and stored unchanged.
TEST_F(RestoreCommands, AShortTargetIsUsedWhole) {
  const std::string target = first.substr(0, 6);
  EXPECT_EQ(call_with_target("prepare_restore", target), "null");
  EXPECT_EQ(call_with_target("finalize_restore", target), "null");
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Restore commit " + target + "\n");
  EXPECT_EQ(sql("SELECT origin_hash FROM restore_commits;"), target + "\n");
}

// The tag and the origin only log their failures.
TEST_F(RestoreCommands, TagAndOriginFailuresOnlyWarn) {
  EXPECT_EQ(call_with_target("prepare_restore", first), "null");
  fs::remove_all(repo / ".git" / "refs" / "tags");
  ASSERT_TRUE(utils::write_file_atomic(repo / ".git" / "refs" / "tags", "in the way"));
  sql("DROP TABLE restore_commits;");
  logging::LogCapture logs;
  EXPECT_EQ(call_with_target("finalize_restore", first), "null");
  EXPECT_EQ(lines_starting(logs, "[finalize_restore] Failed to tag commit: "), 1u);
  EXPECT_EQ(lines_starting(logs, "[finalize_restore] Failed to record restore origin: "), 1u);
  for (const auto& line : logs.lines()) {
    if (line.message.starts_with("[finalize_restore]")) {
      EXPECT_EQ(line.target, kFinalizeLogTarget);
    }
  }
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Restore commit " + first.substr(0, 8) + "\n");
}

// An insert that cannot even start (the application is shutting down) is
// logged as the abnormal end of its task, and the restore still succeeds.
TEST_F(RestoreCommands, AnOriginTaskThatCannotRunOnlyWarns) {
  EXPECT_EQ(call_with_target("prepare_restore", first), "null");
  h.app.tasks().shutdown();
  logging::LogCapture logs;
  EXPECT_EQ(run_finalize_restore(h.app, first), Result<void>{});
  EXPECT_EQ(lines_starting(logs, "[finalize_restore] Failed to record restore origin (panic): "), 1u);
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Restore commit " + first.substr(0, 8) + "\n");
}

TEST_F(RestoreCommands, AbortDiscardsButKeepsIgnoredFiles) {
  write(".gitignore", "ignored.txt\n");
  commit("ignore");
  write("ignored.txt", "keep me\n");
  EXPECT_EQ(h.call("abort_restore"), Answer("null"));  // clean: nothing changes
  EXPECT_EQ(call_with_target("prepare_restore", first), "null");
  write("untracked.txt", "x\n");
  EXPECT_EQ(h.call("abort_restore"), Answer("null"));
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"second\"; }\n");
  EXPECT_FALSE(fs::exists(repo / "untracked.txt"));
  EXPECT_EQ(read("ignored.txt"), "keep me\n");
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

TEST_F(RestoreCommands, PrepareOfAnUnknownTargetChangesNothing) {
  write("settings.nix", "{ greeting = \"local\"; }\n");
  logging::LogCapture logs;
  const std::string answer = call_with_target("prepare_restore", "0123456789abcdef0123456789abcdef01234567");
  EXPECT_TRUE(answer.starts_with("error: ")) << answer;
  EXPECT_EQ(lines_starting(logs, "command error "), 1u);
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"local\"; }\n");
  EXPECT_EQ(err(h.call("prepare_restore", "{}")),
            "invalid args `targetHash` for command `prepare_restore`: missing field `targetHash`");
}

// The message takes the first 8 characters of the target, never a part of
// one: a branch whose name begins with three-byte characters names the
// commit, and the history page shows the same text for the restore.
TEST_F(RestoreCommands, TheMessageCutsTheTargetByCharacters) {
  const std::string branch = "\u20ac\u20ac\u20ac-stable";
  git({"branch", branch, first});
  EXPECT_EQ(call_with_target("prepare_restore", branch), "null");
  EXPECT_EQ(call_with_target("finalize_restore", branch), "null");
  const std::string message = "Restore commit \u20ac\u20ac\u20ac-stab";
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), message + "\n");
  EXPECT_EQ(sql("SELECT origin_hash FROM restore_commits;"), branch + "\n");
  const json page = ok(h.call("get_history"));
  ASSERT_FALSE(page["items"].empty());
  EXPECT_EQ(page["items"][0]["hash"], rev());
  EXPECT_EQ(page["items"][0]["message"], message);
}

// A target that names no commit of the repository is refused before
// anything is written: no commit, no tag, no origin, the prepared files stay.
TEST_F(RestoreCommands, FinalizeRefusesATargetThatNamesNoCommit) {
  EXPECT_EQ(call_with_target("prepare_restore", first), "null");
  const std::string prepared = git({"status", "--porcelain"});
  ASSERT_NE(prepared, "");
  const std::string tags = git({"tag", "--list"});
  for (const std::string& target :
       {std::string("0123456789abcdef0123456789abcdef01234567"), std::string("no-such-branch"),
        std::string("\u00e9t\u00e9\u00e9t\u00e9"), first + "^{tree}", std::string("HEAD:flake.nix"), std::string(),
        std::string("HEAD\0x", 6)}) {
    SCOPED_TRACE(target);
    logging::LogCapture logs;
    EXPECT_EQ(call_with_target("finalize_restore", target), "error: Failed to resolve restore target");
    EXPECT_EQ(lines_starting(logs, "command error "), 1u);
    EXPECT_EQ(rev(), second);
    EXPECT_EQ(git({"tag", "--list"}), tags);
    EXPECT_EQ(git({"status", "--porcelain"}), prepared);
    EXPECT_EQ(sql("SELECT count(*) FROM restore_commits;"), "0\n");
  }
  // Any revision that names a commit still works.
  EXPECT_EQ(call_with_target("finalize_restore", "HEAD~1"), "null");
  EXPECT_EQ(rev("HEAD^{tree}"), rev(first + "^{tree}"));
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Restore commit HEAD~1\n");
}

}  // namespace
}  // namespace ravlin::commands::restore
