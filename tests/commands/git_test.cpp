// The git commands on a real repository, with the history database, the
// build state and the session as the front end leaves them around a commit.

#include "commands/git.hpp"

#include <gtest/gtest.h>

#include "commands/road_fixture.hpp"
#include "logging/capture.hpp"
#include "state/build_state.hpp"
#include "state/change_map.hpp"
#include "state/evolve_state.hpp"
#include "state/git_state.hpp"
#include "utils/files.hpp"

namespace ravlin::commands::git {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::RoadFixture;

// Joins the googletest fixture with RoadFixture, through which the tests reach the harness h, the
// repository and the history database. Each test gets a fresh instance, so state left by one is
// not seen through the members of the next.
class GitCommands : public ::testing::Test, public RoadFixture {
 protected:
  // A session, a build state and a change map as an applied evolution
  // leaves them.
  void applied_change() {
    shared_types::EvolveSession session;
    session.evolution_id = 1;
    state::evolve_state::write_session(h.app, session);
    state::build_state::BuildState build;
    build.ravlin_built_store_path = "/nix/store/aaaa-system";
    build.current_nix_store_path = "/nix/store/aaaa-system";
    build.changeset_id = 7;
    build.built_at = 1700000000;
    // The hash is taken before the edit below is committed, so a test can tell afterwards whether
    // git_commit moved it on.
    build.head_commit_hash = rev();
    // A failed assertion here leaves only this helper, not the test that called it, which would go
    // on with incomplete state.
    ASSERT_TRUE(state::build_state::set(h.app, build));
    shared_types::SemanticChangeMap map;
    map.unsummarized_hashes = {"abc"};
    ASSERT_TRUE(state::change_map::update(h.app, map));
    // Left uncommitted on purpose: this edit is what git_commit finds to commit.
    write("settings.nix", "{ greeting = \"hey\"; }\n");
  }

  static std::size_t lines_starting(const logging::LogCapture& logs, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.message.starts_with(prefix);
    return n;
  }
};

TEST_F(GitCommands, CommitRecordsTheChangeEverywhere) {
  applied_change();
  logging::LogCapture logs;
  const json result = ok(h.call("git_commit", R"({"message":"Say hey"})"));
  const std::string hash = result["hash"];
  EXPECT_EQ(hash, rev());
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Say hey\n");
  // The tag is named after the first 8 characters of the hash and has to resolve to the full one.
  EXPECT_EQ(rev("ravlin-commit-" + hash.substr(0, 8)), hash);
  // An annotated tag would be an object of its own, and the answer would be "tag".
  EXPECT_EQ(git({"cat-file", "-t", "ravlin-commit-" + hash.substr(0, 8)}), "commit\n");  // lightweight
  EXPECT_EQ(sql("SELECT hash, tree_hash, message FROM commits;"), hash + "|" + rev("HEAD^{tree}") + "|Say hey\n");
  // The id is read back because the expected log line contains it. The query output ends in a line
  // break, which the substr below cuts off.
  const std::string row = sql("SELECT id FROM commits;");
  bool saved_line = false;
  for (const auto& line : logs.lines()) {
    saved_line = saved_line || line.message == "[git_commit] Saved commit to database (id=" +
                                                   row.substr(0, row.size() - 1) + ", hash=" + hash.substr(0, 8) + ")";
  }
  EXPECT_TRUE(saved_line);

  const auto build = *state::build_state::get(h.app);
  // The commit advances the recorded head and clears the changeset, 7 before, while the build time
  // and store path stay: committing does not change what was built.
  EXPECT_EQ(build.head_commit_hash, hash);
  EXPECT_EQ(build.changeset_id, std::nullopt);
  EXPECT_EQ(build.built_at, 1700000000);
  EXPECT_EQ(build.ravlin_built_store_path, "/nix/store/aaaa-system");
  EXPECT_EQ(state::evolve_state::get_session(h.app), shared_types::EvolveSession{});
  EXPECT_EQ(state::change_map::get(h.app), std::nullopt);
  // The published status must have been read again after the commit, as it shows no changed files
  // and the new head.
  const auto published = state::git_state::get(h.app).git_status;
  ASSERT_TRUE(published);
  EXPECT_TRUE(published->files.empty());
  EXPECT_EQ(published->head_commit_hash, hash);
}

TEST_F(GitCommands, NothingToCommitChangesNothing) {
  applied_change();
  // Undoes the edit made by applied_change, so the tree is clean while the session, build state
  // and change map are still in place.
  git({"checkout", "--", "settings.nix"});
  logging::LogCapture logs;
  EXPECT_EQ(h.call("git_commit", R"({"message":"x"})"), std::unexpected(std::string("nothing to commit")));
  // The failure is reported once, and the checks below show that it ends the command before the
  // tag, the database row and the clearing of state.
  EXPECT_EQ(lines_starting(logs, "command error "), 1u);
  EXPECT_EQ(git({"tag"}), "");
  EXPECT_EQ(sql("SELECT count(*) FROM commits;"), "0\n");
  EXPECT_EQ(state::build_state::get(h.app)->changeset_id, 7);
  EXPECT_EQ(state::evolve_state::get_session(h.app).evolution_id, 1);
  EXPECT_TRUE(state::change_map::get(h.app));
}

// After the commit, a tag that cannot be written only logs a warning.
TEST_F(GitCommands, ATagFailureOnlyWarns) {
  applied_change();
  fs::remove_all(repo / ".git" / "refs" / "tags");
  // With a plain file where git keeps its tags directory, no tag can be created below it, while
  // the commit itself is unaffected.
  ASSERT_TRUE(utils::write_file_atomic(repo / ".git" / "refs" / "tags", "in the way"));
  logging::LogCapture logs;
  const json result = ok(h.call("git_commit", R"({"message":"Say hey"})"));
  EXPECT_EQ(result["hash"], rev());
  EXPECT_EQ(lines_starting(logs, "[git_commit] Failed to tag commit: "), 1u);
  // The steps after the tag still run: the row is saved, the head is updated and the session is
  // reset.
  EXPECT_EQ(sql("SELECT count(*) FROM commits;"), "1\n");
  EXPECT_EQ(state::build_state::get(h.app)->head_commit_hash, rev());
  EXPECT_EQ(state::evolve_state::get_session(h.app), shared_types::EvolveSession{});
}

// A build state that cannot be read is left alone without a word.
TEST_F(GitCommands, AnUnreadableBuildStateIsSkippedSilently) {
  write("settings.nix", "{ greeting = \"hey\"; }\n");
  // A directory at the path of the store file makes reading it fail, which is different from the
  // file simply not being there.
  fs::create_directories(h.data(std::string(state::build_state::kStoreFile)));
  logging::LogCapture logs;
  EXPECT_TRUE(h.call("git_commit", R"({"message":"m"})"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("build state"), std::string::npos) << line.message;
  EXPECT_EQ(state::evolve_state::get_session(h.app), shared_types::EvolveSession{});
}

TEST_F(GitCommands, DiffContentsOfFiles) {
  write("settings.nix", "{ greeting = \"hey\"; }\n");
  write("new.nix", "{ }\n");
  // No filenames give an empty object, not null, so the caller can look up keys without a special
  // case.
  EXPECT_EQ(ok(h.call("git_file_diff_contents", R"({"filenames":[]})")), json::object());
  const json both = ok(h.call("git_file_diff_contents", R"({"filenames":["settings.nix","new.nix","settings.nix",)"
                                                        R"("../outside","/etc/passwd"]})"));
  // The result is keyed by filename, so settings.nix, asked for twice, appears once. A new file
  // has an empty original. Paths outside the repository get an entry with both sides empty instead
  // of failing the whole call.
  EXPECT_EQ(
      both,
      (json{{"settings.nix", {{"original", "{ greeting = \"hello\"; }\n"}, {"modified", "{ greeting = \"hey\"; }\n"}}},
            {"new.nix", {{"original", ""}, {"modified", "{ }\n"}}},
            {"../outside", {{"original", ""}, {"modified", ""}}},
            {"/etc/passwd", {{"original", ""}, {"modified", ""}}}}));
}

TEST_F(GitCommands, StatusAndTheCachedState) {
  state::git_state::set_upstream_update_available(h.app, true);
  write("settings.nix", "{ greeting = \"hey\"; }\n");
  // Nothing published yet: a status is read and published.
  const json state = ok(h.call("get_git_state"));
  EXPECT_EQ(state["externalBuildDetected"], false);
  EXPECT_EQ(state["upstreamUpdateAvailable"], true);
  EXPECT_EQ(state["gitStatus"]["files"].size(), 1u);
  // Published now: answered as held, even after the tree changed.
  write("other.nix", "{ }\n");
  // Still the one file from the first reading, though the tree now has two changed files.
  EXPECT_EQ(ok(h.call("get_git_state")), state);
  EXPECT_EQ(ok(h.call("git_status"))["files"].size(), 2u);
  EXPECT_EQ(ok(h.call("get_git_state")), state);  // git_status publishes nothing
  EXPECT_EQ(ok(h.call("git_status_and_cache"))["files"].size(), 2u);
  // The held state moves from one file to two only now, because git_status_and_cache publishes
  // what it reads.
  EXPECT_EQ(ok(h.call("get_git_state"))["gitStatus"]["files"].size(), 2u);
}

TEST_F(GitCommands, RefreshAfterOneFileWithoutARepository) {
  shared_types::SemanticChangeMap map;
  map.unsummarized_hashes = {"abc"};
  ASSERT_TRUE(state::change_map::update(h.app, map));
  logging::LogCapture logs;
  // The directory is no repository, so reading its state fails. The function only warns, and still
  // drops the change map, which would otherwise go on describing the files as they were before the
  // edit.
  refresh_after_single_file_change(h.app, h.tmp / "nowhere");
  EXPECT_EQ(lines_starting(logs, "[git] Failed to refresh git state: "), 1u);
  EXPECT_EQ(state::change_map::get(h.app), std::nullopt);
}

}  // namespace
}  // namespace ravlin::commands::git
