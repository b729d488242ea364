// Discarding a session's changes on real repositories, finalize's first
// step, and the restore-commit rows in a real database.

#include "rebuild/rollback/rollback.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/db_fixture.hpp"
#include "db/restore_commits.hpp"
#include "git/fixture.hpp"
#include "logging/capture.hpp"
#include "platform/events.hpp"
#include "state/config_dir.hpp"
#include "state/evolve_state.hpp"
#include "state/git_state.hpp"
#include "state/managed_state.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::rebuild {
namespace {

using shared_types::EvolveSession;

// Gives each test its own repository with one commit, an application with a database, and a
// listener. Tests build a session by hand, store it, and then look at what a discard does to the
// files, the stored state and the events.
class Rollback : public ::testing::Test {
 protected:
  testing::TempDir tmp{"ravlin-rollback"};
  testing::ScopedEnv env;
  git::testing::GitRepo repo;
  // Uses tmp, so it has to be declared after it.
  platform::AppHandle app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  std::shared_ptr<platform::RecordingListener> events = std::make_shared<platform::RecordingListener>();
  std::string head;
  const std::string branch = "ravlin-evolve/evolution7-changeset0";

  void SetUp() override {
    env.set("RAVLIN_APP_DATA_DIR", (tmp / "appdata").string());
    ASSERT_TRUE(db::init(app));
    ASSERT_TRUE(state::register_managed_state(app));
    ASSERT_TRUE(state::config_dir::set_config_dir(app, repo.path().string()));
    repo.write("flake.nix", "{ }\n");
    head = repo.commit_all("init");
    // Listening starts last, so events from the setup are not recorded and a test may expect none
    // at all.
    app.listen(events);
  }
  void TearDown() override { app.shutdown(); }

  // The snapshot the lifecycle takes before a run: today's tree on a commit
  // whose first parent is HEAD.
  void snapshot() {
    // commit-tree writes a commit without moving HEAD or touching the working tree, so the
    // snapshot is visible only through the branch.
    const std::string commit = repo.git({"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "ravlin backup: " + branch});
    // The output ends in a line feed; the first 40 characters are the hash.
    repo.git({"branch", "-f", branch, commit.substr(0, 40)});
  }
  // One change to a tracked file and one untracked file, since a discard has to restore the first
  // and delete the second.
  void evolution_edits() {
    repo.write("flake.nix", "{ edited = true; }\n");
    repo.write("new.nix", "{ }\n");
  }
  EvolveSession session_with_branch() {
    return EvolveSession{.evolution_id = 7,
                         .current_changeset_id = std::nullopt,
                         .backup_branch = branch,
                         .rollback_branch = branch,
                         .rollback_store_path = "/nix/store/abc-darwin-system",
                         .rollback_changeset_id = 3,
                         .last_evolution_state = std::nullopt};
  }
  void store(const EvolveSession& s) { state::evolve_state::write_session(app, s); }
};

// The session's store path and changeset id are handed back in the result, because the stored
// session is empty afterwards and could no longer provide them.
TEST_F(Rollback, RestoresTheTreeFromTheRollbackBranchAndClearsTheSession) {
  snapshot();
  evolution_edits();
  store(session_with_branch());
  // Set to true beforehand, so that the false expected below shows the discard cleared it.
  ASSERT_TRUE(
      state::git_state::set_rebuild_needed_from_check(app, state::git_state::rebuild_needed_check_revision(app), true));
  auto result = rollback::rollback_erase(app);
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(result->rollback_store_path, "/nix/store/abc-darwin-system");
  EXPECT_EQ(result->rollback_changeset_id, 3);
  EXPECT_EQ(repo.read("flake.nix"), "{ }\n");
  EXPECT_FALSE(repo.exists("new.nix"));
  // The files are restored without moving HEAD to the snapshot's commit.
  EXPECT_EQ(repo.head(), head);
  EXPECT_EQ(state::evolve_state::get_session(app), EvolveSession{});
  EXPECT_FALSE(state::git_state::get(app).rebuild_needed);
  EXPECT_TRUE(state::git_state::get(app).git_status.has_value());
  EXPECT_FALSE(events->payloads("evolve_state_changed").empty());
}

// The snapshot's parent is the first commit, while HEAD has since moved to another. Restoring the
// snapshot's tree would undo outside.nix, so the discard is refused before files, session or
// events are touched.
TEST_F(Rollback, ACommitMadeOutsideSinceTheSnapshotIsRefusedAndNothingChanges) {
  snapshot();
  repo.write("outside.nix", "{ }\n");
  repo.commit_all("made in a terminal");
  evolution_edits();
  store(session_with_branch());
  auto result = rollback::rollback_erase(app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Refusing to discard: the session's backup snapshot predates commits made outside ravlin. Restart the "
            "evolve flow instead.");
  EXPECT_EQ(repo.read("flake.nix"), "{ edited = true; }\n");
  EXPECT_TRUE(repo.exists("new.nix"));
  EXPECT_EQ(state::evolve_state::get_session(app), session_with_branch());
  EXPECT_TRUE(events->payloads("evolve_state_changed").empty());
}

// No snapshot is taken here, so the branch named by the first session does not exist. A session
// that names a branch or an evolution keeps the edits in place; only an empty session lets them be
// discarded. In all three cases the session ends up empty.
TEST_F(Rollback, WithoutABranchOnlyManualEditsAreDiscarded) {
  struct Case {
    EvolveSession session;
    bool discarded;
  };
  EvolveSession gone_branch = session_with_branch();  // its branch was deleted
  EvolveSession evolution_only;
  evolution_only.evolution_id = 9;
  const std::vector<Case> cases = {{gone_branch, false}, {evolution_only, false}, {EvolveSession{}, true}};
  // The case that discards comes last. The first two leave the edits where they are, and writing
  // them again gives the same files.
  for (const auto& c : cases) {
    evolution_edits();
    store(c.session);
    // A new capture for each round, so that the message of the first case is not looked for among
    // the logs of a later one.
    logging::LogCapture logs;
    auto result = rollback::rollback_erase(app);
    ASSERT_TRUE(result) << result.error().full_message();
    EXPECT_EQ(result->rollback_store_path, c.session.rollback_store_path);
    EXPECT_EQ(result->rollback_changeset_id, c.session.rollback_changeset_id);
    EXPECT_EQ(repo.exists("new.nix"), !c.discarded);
    EXPECT_EQ(repo.read("flake.nix"), c.discarded ? "{ }\n" : "{ edited = true; }\n");
    EXPECT_EQ(state::evolve_state::get_session(app), EvolveSession{});
    // The message is due only when the session names a branch; without one there is nothing to
    // look for.
    EXPECT_EQ(logs.contains("[rollback] rollback branch " + branch + " not found, skipping git restore"),
              c.session.rollback_branch.has_value());
  }
}

// The answer is a pair of the repository's status and the stored session. The same status is also
// kept in the git state, so later readers see what finalize started from.
TEST_F(Rollback, FinalizePreparationStoresTheStatusAndAnswersTheSession) {
  repo.write("flake.nix", "{ changed = 1; }\n");
  EvolveSession session;
  session.evolution_id = 4;
  store(session);
  auto prepared = finalize_apply::prepare(app);
  ASSERT_TRUE(prepared) << prepared.error().full_message();
  EXPECT_EQ(prepared->first.head_commit_hash, head);
  // One entry, for the edited flake.nix.
  EXPECT_EQ(prepared->first.changes.size(), 1u);
  EXPECT_EQ(prepared->second.evolution_id, 4);
  EXPECT_EQ(state::git_state::get(app).git_status, prepared->first);
}

// The commit hash identifies the row, so a second record replaces the origin.
TEST(RestoreCommits, RecordingTheSameCommitTwiceKeepsOneRowWithTheLastOrigin) {
  db::testing::Database database;
  ASSERT_TRUE(db::restore_commits::record_origin(database.pool(), "new", "first"));
  ASSERT_TRUE(db::restore_commits::record_origin(database.pool(), "new", "second"));
  // The query reads the whole table, so a leftover row with "first" would show up as a second
  // line.
  EXPECT_EQ(database.sql("SELECT commit_hash, origin_hash FROM restore_commits;"), "new|second\n");
}

}  // namespace
}  // namespace ravlin::rebuild
