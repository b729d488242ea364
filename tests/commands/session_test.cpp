// The evolve session commands, the build check and the adoption of manual
// edits, on a real repository with a flake that Debian's nix checks offline
// and a real history database.

#include "commands/rollback.hpp"

#include <gtest/gtest.h>

#include "commands/road_fixture.hpp"
#include "git/exec.hpp"
#include "logging/capture.hpp"
#include "state/config_dir.hpp"
#include "state/evolve_state.hpp"
#include "state/preferences.hpp"

namespace ravlin::commands::rollback {
namespace {

using nlohmann::json;
using test::CommandHarness;
using test::RoadFixture;

// GoogleTest builds a new object for each TEST_F, so a session or commit left by one test is not
// seen by the next.
class SessionCommands : public ::testing::Test, public RoadFixture {};

// Counts the logged command errors that mention one command; each comparison adds 0 or 1. The name
// is matched as a substring, so a command whose name contains another's would be counted for both.
std::size_t command_errors(const logging::LogCapture& logs, std::string_view command) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) {
    n += line.message.starts_with("command error ") && line.message.find(command) != std::string::npos;
  }
  return n;
}

// No directory configured and nothing at the canonical place: the stored
// session is projected without changes.
TEST(EvolveStateCommands, NoRepositoryProjectsTheStoredSession) {
  CommandHarness h;
  const json state = json::parse(*h.call("get_evolve_state"));
  EXPECT_EQ(state["step"], "begin");
  EXPECT_EQ(state["evolutionId"], nullptr);
  // Asking for the state must not create the directory as a side effect.
  EXPECT_FALSE(std::filesystem::exists(h.canonical_dir));
  EXPECT_TRUE(h.events->wait_for("evolve_state_changed"));
}

TEST_F(SessionCommands, ClearForgetsTheSessionButNotTheChanges) {
  shared_types::EvolveSession session;
  session.evolution_id = 4;
  state::evolve_state::write_session(h.app, session);
  write("settings.nix", "{ greeting = \"hey\"; }\n");
  EXPECT_EQ(ok(h.call("get_evolve_state"))["step"], "evolve");
  const json cleared = ok(h.call("clear_evolve_state"));
  // The answer to the clear says "begin" although the edited file is still there; the changes show
  // up in the next get_evolve_state.
  EXPECT_EQ(cleared["step"], "begin");
  EXPECT_EQ(cleared["evolutionId"], nullptr);
  // The same edit reads as "evolve" while a session holds an evolution id and as "manualEvolve"
  // once none does.
  EXPECT_EQ(ok(h.call("get_evolve_state"))["step"], "manualEvolve");
  EXPECT_EQ(state::evolve_state::get_session(h.app), shared_types::EvolveSession{});
}

TEST_F(SessionCommands, BuildCheckPassesAndFails) {
  EXPECT_EQ(ok(h.call("darwin_build_check"))["passed"], true);

  // A file nix cannot read: a failed check is a result with the error output.
  write("settings.nix", "{ greeting = ; }\n");
  logging::LogCapture logs;
  const json failed = ok(h.call("darwin_build_check"));
  EXPECT_EQ(failed["passed"], false);
  EXPECT_NE(failed["output"].get<std::string>().find("error"), std::string::npos) << failed;
  EXPECT_EQ(command_errors(logs, "darwin_build_check"), 0u);
}

TEST_F(SessionCommands, BuildCheckWithoutAHost) {
  // Takes away the host that the fixture's constructor stored.
  ASSERT_TRUE(state::preferences::write(h.app, [](auto& p) { p.host_attr.reset(); }));
  logging::LogCapture logs;
  EXPECT_EQ(h.call("darwin_build_check"), std::unexpected(std::string("No host configured — cannot run build check")));
  // This refusal reaches the caller as an error but is not logged as a command error, unlike the
  // failed adoption further down, which is logged once.
  EXPECT_EQ(command_errors(logs, "darwin_build_check"), 0u);
}

TEST_F(SessionCommands, AdoptingManualChangesRecordsOneEvolution) {
  // Leftovers of a session without an evolution id. Adoption has to start a new record and must
  // not carry these two fields along.
  shared_types::EvolveSession stale;
  stale.backup_branch = "ravlin-evolve/evolution9-changeset9";
  stale.rollback_store_path = "/nix/store/x";
  state::evolve_state::write_session(h.app, stale);
  write("settings.nix", "{ greeting = \"hey\"; }\n");

  const json first = ok(h.call("darwin_adopt_manual_changes"));
  ASSERT_TRUE(first.is_number_integer());
  // sqlite3 separates columns with a bar and ends the row with a line break, so id 1 gives
  // "1|main" and a line end. The name main comes from the fixture's branch rename.
  EXPECT_EQ(sql("SELECT id, origin_branch FROM evolutions;"), std::to_string(first.get<int>()) + "|main\n");
  shared_types::EvolveSession expected;
  expected.evolution_id = first.get<std::int64_t>();
  // Equality with a session that holds nothing but the id proves that the stale branch and store
  // path are gone.
  EXPECT_EQ(state::evolve_state::get_session(h.app), expected);
  const json projected = json::parse(h.events->payloads("evolve_state_changed").back());
  EXPECT_EQ(projected["step"], "evolve");

  // Again: the session's row is kept.
  EXPECT_EQ(ok(h.call("darwin_adopt_manual_changes")), first);
  EXPECT_EQ(sql("SELECT count(*) FROM evolutions;"), "1\n");
}

TEST_F(SessionCommands, AdoptingOnADetachedHeadRecordsUnknown) {
  // HEAD now points at a commit and not at main, so there is no branch name to record.
  git({"checkout", "-q", "--detach"});
  const json id = ok(h.call("darwin_adopt_manual_changes"));
  EXPECT_EQ(sql("SELECT origin_branch FROM evolutions WHERE id = " + id.dump() + ";"), "unknown\n");
}

TEST_F(SessionCommands, AdoptingWithoutARepositoryFailsThroughCaptureErr) {
  // Only a path: the folder is never created, so there is no repository to adopt changes from.
  const auto elsewhere = h.tmp / "not-a-repo";
  ASSERT_TRUE(state::config_dir::set_config_dir(h.app, elsewhere.string()));
  logging::LogCapture logs;
  EXPECT_FALSE(err(h.call("darwin_adopt_manual_changes")).empty());
  EXPECT_EQ(command_errors(logs, "darwin_adopt_manual_changes"), 1u);
  EXPECT_EQ(sql("SELECT count(*) FROM evolutions;"), "0\n");
}

// The session's change goes back to its backup branch; the answer is the
// rollback target the session held.
TEST_F(SessionCommands, RollbackEraseRestoresTheBackupBranch) {
  // The backup has to be taken before the edits below, so that the branch holds the "hello" text
  // the rollback brings back.
  auto branch = ravlin::git::exec::create_evolution_backup(repo, 1, 0);
  // The result has two layers: the call can fail, or succeed without a branch. Both cases are
  // ruled out here because the lines below dereference twice.
  ASSERT_TRUE(branch && *branch) << (branch ? "no branch" : branch.error().full_message());
  shared_types::EvolveSession session;
  session.evolution_id = 1;
  session.backup_branch = (*branch)->branch;
  session.rollback_branch = (*branch)->branch;
  session.rollback_store_path = "/nix/store/abc-darwin-system";
  session.rollback_changeset_id = 3;
  state::evolve_state::write_session(h.app, session);
  write("settings.nix", "{ greeting = \"changed by the agent\"; }\n");
  write("new.nix", "{ }\n");

  // The command has to take both values from the session before emptying it: the answer still
  // carries them, while the last check of this test finds a default session.
  EXPECT_EQ(ok(h.call("rollback_erase")),
            (json{{"rollbackStorePath", "/nix/store/abc-darwin-system"}, {"rollbackChangesetId", 3}}));
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"hello\"; }\n");
  // Restoring tracked files is not enough: a file created since the backup has to disappear as
  // well.
  EXPECT_FALSE(std::filesystem::exists(repo / "new.nix"));
  EXPECT_EQ(state::evolve_state::get_session(h.app), shared_types::EvolveSession{});
}

TEST_F(SessionCommands, RollbackEraseRefusesAfterAnOutsideCommit) {
  auto branch = ravlin::git::exec::create_evolution_backup(repo, 1, 0);
  ASSERT_TRUE(branch && *branch);
  shared_types::EvolveSession session;
  session.evolution_id = 1;
  session.rollback_branch = (*branch)->branch;
  state::evolve_state::write_session(h.app, session);
  write("other.nix", "{ }\n");
  // HEAD moves on after the backup was taken, which is what the command refuses to roll back over.
  commit("made outside");
  // Written after the commit, so it is an uncommitted edit. Finding it intact at the end shows
  // that the refusal comes before any file is touched.
  write("settings.nix", "{ greeting = \"kept\"; }\n");
  logging::LogCapture logs;
  const std::string error = err(h.call("rollback_erase"));
  EXPECT_NE(error.find("outside ravlin"), std::string::npos) << error;
  EXPECT_EQ(command_errors(logs, "rollback_erase"), 1u);
  EXPECT_EQ(read("settings.nix"), "{ greeting = \"kept\"; }\n");
}

}  // namespace
}  // namespace ravlin::commands::rollback
