/*
 * Checks the record of the last build and the question whether the present state is already built.
 * record_build notes the store path behind the system profile, the head commit and the time, and
 * adds a change set to the history database when there are changes. current_state_built then
 * compares the profile and a list of changes with that record, so either a moved profile or a
 * different set of changes makes it answer false. The fixture fakes the profile with links, so no
 * real system is involved.
 */
#include "state/build_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "db/pool.hpp"
#include "db/schema.hpp"
#include "db/sqlite_cli.hpp"
#include "git/fixture.hpp"
#include "git/query.hpp"
#include "storage/legacy_kv.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "utils/clock.hpp"

namespace ravlin::state::build_state {
namespace {

namespace fs = std::filesystem;
using shared_types::Change;

// An application with its data under a temporary folder, a history
// database, a configuration repository with one commit and a system profile
// that is a chain of links into a fake store.
class BuildStateTest : public ::testing::Test {
 protected:
  // The order is needed: the schema is set up before the pool opens the database, the files exist
  // before the commit, and the profile link exists before a test records a build.
  void SetUp() override {
    // This variable redirects the data folder, as a later test does on purpose. Left set from
    // outside, it would send the record away from the path that stored_file reads.
    env.unset("RAVLIN_APP_DATA_DIR");
    const fs::path db_file = tmp / "ravlin.db";
    ASSERT_TRUE(db::schema::init_schema(db_file));
    app.manage(std::make_shared<db::DbPool>(db::pool::build_pool(db_file).value()));
    app.manage(std::make_shared<SystemProfile>(SystemProfile{tmp / "profiles/system"}));
    ASSERT_TRUE(storage::legacy_kv::set_legacy_string(app, "configDir", repo.path().string()));
    repo.write("flake.nix", "{ }\n");
    repo.write("a.nix", "a\n");
    repo.write("b.nix", "b\n");
    head = repo.commit_all("init");
    generation_1 = activate("aaaa-darwin-system", 1);
  }

  // Points the profile at a new generation; answers its store path.
  std::string activate(const std::string& name, int number) {
    // Builds the chain profiles/system to system-1-link to store/aaaa-darwin-system for number 1.
    // Each call needs a new number, because creating a link fails when its name is taken.
    const fs::path store_dir = tmp / "store" / name;
    fs::create_directories(store_dir);
    const fs::path link = tmp / "profiles" / ("system-" + std::to_string(number) + "-link");
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(store_dir, link);
    const fs::path profile = tmp / "profiles/system";
    // Removes the link itself, not what it points to, so earlier generations stay on disk. Without
    // it the new profile link could not be created.
    fs::remove(profile);
    // The target is a bare file name, which resolves against the folder holding the profile link.
    fs::create_directory_symlink(link.filename(), profile);
    // The canonical form is returned because the temporary folder may itself lie behind a link,
    // and the recorded path is compared as text.
    return fs::canonical(store_dir).string();
  }

  shared_types::GitStatus status() { return git::query::status(repo.path()).value(); }

  std::string stored_file() {
    return ravlin::testing::read_file(tmp / ".local/share/com.halvenbrix.ravlin/build-state.json");
  }

  ravlin::testing::ScopedEnv env;
  ravlin::testing::TempDir tmp;
  git::testing::GitRepo repo;
  utils::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  // Declared after tmp and clock because it uses both, and members are destroyed in reverse, so
  // the clock outlives the handle that points to it.
  platform::AppHandle app = platform::AppHandle::create(
      {.folders = platform::UserFolders::under(tmp.path()), .clock = &clock});
  std::string head;
  std::string generation_1;
};

TEST_F(BuildStateTest, BuildWithoutChangesHasNoChangeSet) {
  EXPECT_EQ(get(app).value(), BuildState{});
  EXPECT_FALSE(current_state_built(app, {}));  // nothing built yet

  ASSERT_TRUE(record_build(app, status()));
  // The positional fields are current store path, change set id, head commit, build time and the
  // path built by the application. Both paths are equal because nothing has moved the profile
  // since.
  EXPECT_EQ(get(app).value(), (BuildState{generation_1, std::nullopt, head, 1700000000, generation_1}));
  EXPECT_EQ(stored_file(),
            fmt::format("{{\n  \"buildState\": {{\n    \"builtAt\": 1700000000,\n    \"changesetId\": null,\n"
                        "    \"currentNixStorePath\": \"{0}\",\n    \"headCommitHash\": \"{1}\",\n"
                        "    \"ravlinBuiltStorePath\": \"{0}\"\n  }}\n}}",
                        generation_1, head));
  EXPECT_TRUE(current_state_built(app, {}));
  // A build of a clean tree leaves the id empty and adds no row to the history.
  EXPECT_EQ(db::testing::sqlite3(tmp / "ravlin.db", "SELECT count(*) FROM change_sets;"), "0\n");

  // The stored record is unchanged here; only the profile now leads elsewhere, and that alone
  // turns the answer to false.
  activate("bbbb-darwin-system", 2);  // a build made outside the application
  EXPECT_FALSE(current_state_built(app, {}));
}

TEST_F(BuildStateTest, BuiltChangesMatchAsASetUntilTheProfileMoves) {
  // Two tracked files are modified and one new file is added, which makes the three changes
  // expected below.
  repo.write("a.nix", "a2\n");
  repo.write("b.nix", "b2\n");
  repo.write("c.nix", "new\n");
  auto before = status();
  ASSERT_EQ(before.changes.size(), 3u);
  {
    auto r = record_build(app, before);
    ASSERT_TRUE(r) << r.error().full_message();
  }

  const auto record = get(app).value();
  ASSERT_TRUE(record.changeset_id);
  // The row has no commit of its own, is based on the head commit and owns three changes. In SQL,
  // joining text with NULL gives NULL, so coalesce is needed to keep the line readable.
  EXPECT_EQ(db::testing::sqlite3(tmp / "ravlin.db",
                                 "SELECT coalesce(cs.commit_id, 'NULL') || '|' || c.hash || '|' || "
                                 "(SELECT count(*) FROM set_changes WHERE change_set_id = cs.id) FROM change_sets cs "
                                 "JOIN commits c ON c.id = cs.base_commit_id;"),
            "NULL|" + head + "|3\n");

  std::vector<Change> changes = before.changes;
  EXPECT_TRUE(current_state_built(app, changes));
  // The list now has four entries in reverse order, one of them twice, but they still name the
  // same three changes.
  std::reverse(changes.begin(), changes.end());
  changes.push_back(changes.front());  // repetitions do not matter
  EXPECT_TRUE(current_state_built(app, changes));

  // One extra change is enough for a mismatch; the recorded set must be equal, not merely
  // contained in the current one.
  repo.write("d.nix", "one more\n");
  EXPECT_FALSE(current_state_built(app, status().changes));
  repo.remove("d.nix");
  repo.write("c.nix", "");
  repo.remove("c.nix");
  EXPECT_FALSE(current_state_built(app, status().changes));  // one reverted
  // An empty list does not match a build that was recorded with changes.
  EXPECT_FALSE(current_state_built(app, {}));

  // The changes are exactly those recorded, so the moved profile is the sole cause of this false.
  activate("cccc-darwin-system", 3);
  EXPECT_FALSE(current_state_built(app, before.changes));
}

TEST_F(BuildStateTest, ChangesWithoutAHeadCommitCannotBeRecorded) {
  // A repository without a commit has no head to serve as the base of a change set. The change is
  // added by hand so that the list is certainly not empty.
  git::testing::GitRepo empty;
  ASSERT_TRUE(storage::legacy_kv::set_legacy_string(app, "configDir", empty.path().string()));
  empty.write("flake.nix", "{ }\n");
  auto with_changes = git::query::status(empty.path()).value();
  with_changes.changes.push_back(Change{0, "h", "flake.nix", "+{ }", 1, 1, std::nullopt});
  auto failed = record_build(app, with_changes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "missing HEAD commit while recording build state");
  // The failure happens without leaving a partial record behind.
  EXPECT_EQ(get(app).value(), BuildState{});

  // With no changes there is no change set to base on a commit, so the same repository can be
  // recorded.
  with_changes.changes.clear();
  EXPECT_TRUE(record_build(app, with_changes));
  EXPECT_EQ(get(app).value().ravlin_built_store_path, generation_1);
}

TEST_F(BuildStateTest, RecordsThatDoNotReadAreEmpty) {
  // Each text has a value of the wrong kind: a number for the record, a string for the id, a
  // fraction for the time, a number for the hash. Any one of them empties the whole record,
  // without an error.
  for (const char* stored : {R"({"buildState": 5})", R"({"buildState": {"changesetId": "7"}})",
                             R"({"buildState": {"builtAt": 1.5}})", R"({"buildState": {"headCommitHash": 3}})"}) {
    ravlin::testing::ScopedEnv scoped;
    ravlin::testing::TempDir data;
    data.write("build-state.json", stored);
    scoped.set("RAVLIN_APP_DATA_DIR", data.path().string());
    auto fresh = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
    EXPECT_EQ(get(fresh).value(), BuildState{}) << stored;
  }
  ravlin::testing::TempDir data;
  // Unknown keys beside and inside the record are ignored, and absent fields stay empty while the
  // id 7 is kept.
  data.write("build-state.json", R"({"other": 1, "buildState": {"changesetId": 7, "extra": true}})");
  env.set("RAVLIN_APP_DATA_DIR", data.path().string());
  auto fresh = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  EXPECT_EQ(get(fresh).value(), (BuildState{std::nullopt, 7, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(BuildStateTest, MissingProfileMeansNothingIsBuilt) {
  ASSERT_TRUE(record_build(app, status()));
  // The stored record still names the old path, but with no current path to compare it cannot
  // count as built.
  fs::remove(tmp / "profiles/system");
  EXPECT_EQ(read_current_store_path(app), std::nullopt);
  EXPECT_EQ(read_current_store_path(tmp / "nowhere"), std::nullopt);
  EXPECT_FALSE(current_state_built(app, {}));
}

TEST_F(BuildStateTest, ConcurrentReadModifyWritesLoseNothing) {
  // Starts from an empty record, so the first increment counts up from the fallback of 0.
  ASSERT_TRUE(set(app, BuildState{}));
  {
    // The inner scope matters: destroying the vector joins the threads, so the final read comes
    // after all increments.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          // Reading and writing back must be one step. If two threads read the same value, one
          // increment would be lost and the total would fall short of 8 times 25, which is 200.
          ASSERT_TRUE(modify(app, [](BuildState& r) { r.built_at = r.built_at.value_or(0) + 1; }));
        }
      });
    }
  }
  EXPECT_EQ(get(app).value().built_at, 200);
}

// The statement runs in a child process, which must end with code 101 and print the message to
// standard error. The application gets a system profile but no database pool, so the missing pool
// is what ends it; the linked store folder gives the profile a path to read.
TEST(BuildStateDeathTest, UnmanagedDatabasePoolIsFatal) {
  ravlin::testing::TempDir tmp;
  EXPECT_EXIT(
      {
        auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
        app.manage(std::make_shared<SystemProfile>(SystemProfile{tmp / "system"}));
        fs::create_directory(tmp / "store");
        fs::create_directory_symlink(tmp / "store", tmp / "system");
        (void)set_active_build(app, read_current_store_path(app), 1, std::nullopt);
        current_state_built(app, {});
      },
      ::testing::ExitedWithCode(101), "history database pool is not managed");
}

}  // namespace
}  // namespace ravlin::state::build_state
