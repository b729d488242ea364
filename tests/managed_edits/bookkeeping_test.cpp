// The bracket of an app-made edit on its own: which rollback point the new
// session carries, a repository without commits, and a finalize whose
// repository is gone.

#include "managed_edits/managed_edit.hpp"

#include <gtest/gtest.h>

#include "managed_edits/world.hpp"
#include "state/build_state.hpp"
#include "state/evolve_state.hpp"

namespace ravlin::managed_edits::managed_edit {
namespace {

using testing::World;

TEST(ManagedEditBookkeeping, TheRollbackPointComesFromTheSessionElseFromTheLastBuild) {
  World w;
  state::build_state::BuildState built;
  built.ravlin_built_store_path = "/nix/store/aaaa-darwin-system";
  built.changeset_id = 7;
  ASSERT_TRUE(state::build_state::set(w.fx.app, built));
  auto first = prepare_managed_edit(w.fx.app);
  ASSERT_TRUE(first) << first.error().full_message();
  EXPECT_EQ(first->evolution_id, 1);
  EXPECT_EQ(first->session.backup_branch, "ravlin-evolve/evolution1-changeset0");
  EXPECT_EQ(first->session.rollback_branch, "ravlin-evolve/evolution1-changeset0");
  EXPECT_EQ(first->session.rollback_store_path, "/nix/store/aaaa-darwin-system");
  EXPECT_EQ(first->session.rollback_changeset_id, 7);
  EXPECT_EQ(first->session.current_changeset_id, std::nullopt);
  EXPECT_EQ(state::evolve_state::get_session(w.fx.app), first->session);
  // The HEAD commit has its row.
  EXPECT_EQ(w.sql("SELECT hash FROM commits;"), w.git({"rev-parse", "HEAD"}));

  // A session with a rollback store path keeps it, even without a change
  // set, whatever the last build says; the rollback branch stays the first.
  shared_types::EvolveSession held = first->session;
  held.rollback_store_path = "/nix/store/bbbb-darwin-system";
  held.rollback_changeset_id = std::nullopt;
  held.current_changeset_id = 3;
  state::evolve_state::write_session(w.fx.app, held);
  auto second = prepare_managed_edit(w.fx.app);
  ASSERT_TRUE(second) << second.error().full_message();
  EXPECT_EQ(second->evolution_id, 1);
  EXPECT_EQ(second->session.backup_branch, "ravlin-evolve/evolution1-changeset3");
  EXPECT_EQ(second->session.rollback_branch, "ravlin-evolve/evolution1-changeset0");
  EXPECT_EQ(second->session.rollback_store_path, "/nix/store/bbbb-darwin-system");
  EXPECT_EQ(second->session.rollback_changeset_id, std::nullopt);
  EXPECT_EQ(second->session.current_changeset_id, std::nullopt);
}

TEST(ManagedEditBookkeeping, ARepositoryWithoutCommitsGetsNoBackup) {
  World w;
  ravlin::testing::TempDir fresh;
  system::nix::test::git(fresh.path(), {"init", "-q"});
  ASSERT_TRUE(utils::write_file_atomic(fresh / "flake.nix", "{ }\n", 0644));
  ASSERT_TRUE(state::config_dir::set_config_dir(w.fx.app, fresh.path().string()));
  auto context = prepare_managed_edit(w.fx.app);
  ASSERT_TRUE(context) << context.error().full_message();
  EXPECT_EQ(context->session.backup_branch, std::nullopt);
  EXPECT_EQ(context->session.rollback_branch, std::nullopt);
  EXPECT_EQ(w.sql("SELECT COUNT(*) FROM commits;"), "0\n");
  EXPECT_EQ(w.sql("SELECT COUNT(*) FROM evolutions;"), "1\n");
  // Nothing to put back from: the files stay as the edit left them.
  ASSERT_TRUE(utils::write_file_atomic(fresh / "flake.nix", "{ edited = true; }\n", 0644));
  EXPECT_EQ(restore_after_failed_edit(*context, "test", Error("the edit failed")), Error("the edit failed"));
  EXPECT_EQ(utils::read_file(fresh / "flake.nix").value(), "{ edited = true; }\n");
}

TEST(ManagedEditBookkeeping, FinalizeNeedsTheRepositoryItsStatusIsPublishedFrom) {
  World w;
  auto context = prepare_managed_edit(w.fx.app);
  ASSERT_TRUE(context) << context.error().full_message();
  std::filesystem::remove_all(w.config / ".git");
  const auto finalized = finalize_managed_edit(w.fx.app, *context, {}, "test", 1);
  ASSERT_FALSE(finalized);
  EXPECT_EQ(finalized.error().message(), "Failed to get git status");
}

}  // namespace
}  // namespace ravlin::managed_edits::managed_edit
