// The change map published after a summary run and by a refresh, for the
// active base or for HEAD's current state.

#include "state/summary_scope.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/sqlite_cli.hpp"
#include "state/change_map.hpp"
#include "state/evolve_state.hpp"
#include "summarize_pipeline/pipeline_fixture.hpp"
#include "summarize_pipeline/summarize_since.hpp"

namespace ravlin::summarize {
namespace {

using testing::PipelineApp;

void set_branches(const PipelineApp& p, std::optional<std::string> rollback, std::optional<std::string> backup) {
  shared_types::EvolveSession session = state::evolve_state::get_session(p.fx.app);
  session.rollback_branch = std::move(rollback);
  session.backup_branch = std::move(backup);
  state::evolve_state::write_session(p.fx.app, session);
}

TEST(ChangeMap, TheMapOfTheActiveBaseAfterASummaryRun) {
  PipelineApp p;
  // Without a commit there is no scope: an empty map, not none.
  p.repo.write("flake.nix", "{ }\n");
  state::summary_scope::refresh_change_map(p.fx.app);
  const auto empty = state::change_map::get(p.fx.app);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, shared_types::SemanticChangeMap{});
  EXPECT_EQ(p.fx.events->payloads("change_map_changed"),
            (std::vector<std::string>{R"({"groups":[],"singles":[],"unsummarizedHashes":[]})"}));

  p.repo.commit_all("first");
  p.repo.git({"branch", "backup"});
  p.repo.write("a.nix", "{ a = 1; }\n");
  p.repo.commit_all("second");
  p.repo.write("b.nix", "{ b = 1; }\n");

  // HEAD: one unsummarised change.
  state::summary_scope::refresh_change_map(p.fx.app);
  auto map = state::change_map::get(p.fx.app);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->unsummarized_hashes.size(), 1u);

  // The backup branch of the session: both changes, summarised against it.
  set_branches(p, std::nullopt, "backup");
  p.answer({R"([{"summary":"feat: a and b","files":["a.nix","b.nix"]}])"});
  const auto id = summarize_since(p.fx.app, std::nullopt, "backup");
  ASSERT_TRUE(id && *id) << (id ? "no id" : id.error().full_message());
  state::summary_scope::refresh_change_map(p.fx.app);
  map = state::change_map::get(p.fx.app);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->groups.size(), 1u);
  EXPECT_EQ(map->groups[0].summary.title, "feat: a and b");
  ASSERT_EQ(map->groups[0].changes.size(), 2u);
  EXPECT_EQ(map->groups[0].changes[0].title, "a.nix");
  EXPECT_EQ(map->groups[0].changes[0].description, "feat: a and b");
  EXPECT_TRUE(map->unsummarized_hashes.empty());
}

TEST(ChangeMap, EmitUpdateWithoutABaseUsesTheCurrentState) {
  PipelineApp p;
  p.repo.write("flake.nix", "{ }\n");
  p.repo.commit_all("first");
  p.repo.write("a.nix", "{ }\n");
  // HEAD was never recorded: every current change is unsummarised, and
  // nothing is written.
  ASSERT_TRUE(pipelines::whole_diff::emit_update(p.fx.app, db::managed_pool(p.fx.app), std::nullopt));
  const auto map = state::change_map::get(p.fx.app);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->unsummarized_hashes.size(), 1u);
  EXPECT_EQ(db::testing::sqlite3(db::get_db_path(p.fx.app).value(), "SELECT COUNT(*) FROM commits;"), "0\n");
}

}  // namespace
}  // namespace ravlin::summarize
