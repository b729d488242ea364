// The summary base of the current session, the changes since it with the
// base commit recorded, and the change map published from what is stored.

#include "state/summary_scope.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/pool.hpp"
#include "db/sqlite_cli.hpp"
#include "db/store_whole_diff_changeset.hpp"
#include "git/fixture.hpp"
#include "logging/capture.hpp"
#include "state/change_map.hpp"
#include "state/config_dir.hpp"
#include "state/evolve_state.hpp"
#include "state/managed_state.hpp"
#include "state_fixture.hpp"

namespace ravlin::state::summary_scope {
namespace {

// Gives each test an application whose configuration folder is a fresh git repository with no
// commits, so a test decides for itself whether a base commit exists.
class SummaryScopeTest : public ::testing::Test {
 protected:
  // The managed state is registered before the database and the configuration folder are set up on
  // the same application. A failed ASSERT in SetUp makes the framework skip the test body, so no
  // test runs on a half-built application.
  void SetUp() override {
    ASSERT_TRUE(register_managed_state(f_.app));
    ASSERT_TRUE(db::init(f_.app));
    ASSERT_TRUE(config_dir::set_config_dir(f_.app, repo_.path().string()));
  }
  // Stores a session in which only the two branch names are set; nullopt stands for a session that
  // never recorded that branch.
  void session(std::optional<std::string> rollback, std::optional<std::string> backup) {
    shared_types::EvolveSession s;
    s.rollback_branch = std::move(rollback);
    s.backup_branch = std::move(backup);
    evolve_state::write_session(f_.app, s);
  }

  testing::StateFixture f_;
  git::testing::GitRepo repo_;
};

TEST_F(SummaryScopeTest, TheBaseFollowsTheSessionsBranchesThatExist) {
  repo_.write("a.nix", "{ }\n");
  repo_.commit_all("first");
  // Branches can be made only after the commit above, since git needs a commit for them to point
  // at.
  repo_.git({"branch", "backup"});
  repo_.git({"branch", "rollback"});
  struct Case {
    std::optional<std::string> rollback, backup;
    std::string base;
  };
  // Rollback wins over backup, and a recorded name that no longer exists in the repository is
  // passed over just like a missing one. So "gone" with "backup" gives backup, and two dead names
  // fall through to HEAD.
  const Case cases[] = {
      {"rollback", "backup", "rollback"}, {"gone", "backup", "backup"},         {std::nullopt, "backup", "backup"},
      {"gone", "also-gone", "HEAD"},      {std::nullopt, std::nullopt, "HEAD"},
  };
  for (const Case& c : cases) {
    session(c.rollback, c.backup);
    EXPECT_EQ(active_summary_base_ref(f_.app), c.base);
  }
}

TEST_F(SummaryScopeTest, ScopeAndMapOfTheChangesSinceTheBase) {
  // No commit yet: nothing to summarise.
  auto none = load_summary_scope(f_.app, "HEAD");
  // The outer check is for an error, the inner one for a scope. Having nothing to summarise is a
  // success with an empty optional, and so is an unknown branch further down.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  repo_.write("a.nix", "{ a = 1; }\n");
  const std::string head = repo_.commit_all("first");
  auto clean = found_change_sets_since(f_.app, "HEAD");
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->empty());
  EXPECT_FALSE(*load_summary_scope(f_.app, "no-such-branch"));

  // One tracked file is modified and one new file is left untracked; both have to count as
  // changes.
  repo_.write("a.nix", "{ a = 2; }\n");
  repo_.write("b.nix", "{ b = 1; }\n");
  auto scope = load_summary_scope(f_.app, "HEAD");
  ASSERT_TRUE(scope && *scope) << (scope ? "" : scope.error().message());
  ASSERT_EQ((*scope)->changes.size(), 2u);
  EXPECT_EQ((*scope)->hashes, (std::vector<std::string>{(*scope)->changes[0].hash, (*scope)->changes[1].hash}));
  // The base commit is recorded once.
  const auto db_path = *db::get_db_path(f_.app);
  // The tool prints one row per line, so equality with a single id and newline also proves that
  // the hash has exactly one row.
  EXPECT_EQ(db::testing::sqlite3(db_path, "SELECT id FROM commits WHERE hash = '" + head + "';"),
            std::to_string((*scope)->base_commit_id) + "\n");
  EXPECT_EQ((*load_summary_scope(f_.app, "HEAD"))->base_commit_id, (*scope)->base_commit_id);

  // Nothing stored yet: every change is unsummarised.
  refresh_change_map(f_.app);
  auto map = change_map::get(f_.app);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->unsummarized_hashes, (*scope)->hashes);

  // A stored set for the base groups its changes.
  const auto pool = f_.app.try_state<db::DbPool>();
  std::vector<db::store_whole_diff_changeset::GroupedChange> grouped;
  // Both changes get the same text and are stored as one set, which comes back below as one group
  // of two with nothing left unsummarised.
  for (const auto& change : (*scope)->changes) grouped.push_back({change, "Tune the two modules"});
  ASSERT_TRUE(db::store_whole_diff_changeset::store(*pool, grouped, std::nullopt, (*scope)->base_commit_id,
                                                    std::nullopt, "Tune modules", std::nullopt));
  refresh_change_map(f_.app);
  map = change_map::get(f_.app);
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->unsummarized_hashes.empty());
  ASSERT_EQ(map->groups.size(), 1u);
  EXPECT_EQ(map->groups[0].changes.size(), 2u);
}

TEST_F(SummaryScopeTest, TheScopeOfABranchHoldsWhatWasCommittedSinceIt) {
  repo_.write("flake.nix", "{ }\n");
  repo_.commit_all("first");
  // The branch stays on the first commit while HEAD moves to the second. Seen from HEAD only the
  // uncommitted b.nix is new; seen from backup the committed a.nix is as well.
  repo_.git({"branch", "backup"});
  repo_.write("a.nix", "{ a = 1; }\n");
  repo_.commit_all("second");
  repo_.write("b.nix", "{ b = 1; }\n");

  const auto head = load_summary_scope(f_.app, "HEAD");
  ASSERT_TRUE(head && *head);
  ASSERT_EQ((*head)->changes.size(), 1u);
  EXPECT_EQ((*head)->changes[0].filename, "b.nix");
  const auto since_backup = load_summary_scope(f_.app, "backup");
  ASSERT_TRUE(since_backup && *since_backup);
  std::vector<std::string> files;
  for (const auto& c : (*since_backup)->changes) files.push_back(c.filename);
  EXPECT_EQ(files, (std::vector<std::string>{"a.nix", "b.nix"}));
  EXPECT_NE((*since_backup)->base_commit_id, (*head)->base_commit_id);
}

TEST_F(SummaryScopeTest, WithoutACommitTheMapIsEmptyNotAbsent) {
  repo_.write("flake.nix", "{ }\n");
  refresh_change_map(f_.app);
  const auto map = change_map::get(f_.app);
  ASSERT_TRUE(map);
  // An empty map is a real value and is published as an object with empty lists, unlike a cleared
  // map, which is published as null.
  EXPECT_EQ(*map, shared_types::SemanticChangeMap{});
  EXPECT_EQ(f_.events->payloads("change_map_changed"),
            (std::vector<std::string>{R"({"groups":[],"singles":[],"unsummarizedHashes":[]})"}));
}

TEST_F(SummaryScopeTest, ARefreshThatFailsLeavesTheMapAndLogs) {
  repo_.write("flake.nix", "{ }\n");
  repo_.commit_all("first");
  repo_.write("a.nix", "{ }\n");
  refresh_change_map(f_.app);
  const auto before = change_map::get(f_.app);
  ASSERT_TRUE(before);
  // The base commit cannot be recorded any more.
  db::testing::sqlite3(*db::get_db_path(f_.app), "ALTER TABLE commits RENAME TO commits_gone;");
  // Adds a change that a working refresh would put in the map. Without it, the map would compare
  // equal even if the refresh had succeeded.
  repo_.write("b.nix", "{ }\n");
  // Capturing starts after the first, successful refresh, so the single line expected below can
  // come only from the failing one.
  logging::LogCapture capture;
  refresh_change_map(f_.app);
  EXPECT_EQ(change_map::get(f_.app), before);
  const auto lines = capture.messages("ravlin::state::summary_scope");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[change_map] refresh failed: ")) << lines[0];
}

}  // namespace
}  // namespace ravlin::state::summary_scope
