#include "state/evolve_state.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "git/fixture.hpp"
#include "logging/capture.hpp"
#include "platform/events.hpp"
#include "state/build_state.hpp"
#include "state/config_dir.hpp"
#include "state/preferences.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::state::evolve_state {
namespace {

namespace fs = std::filesystem;
using shared_types::Change;
using shared_types::EvolutionState;
using shared_types::EvolveSession;
using shared_types::EvolveStep;

constexpr std::string_view kMismatch = "[evolve-state] session anchor mismatch";

// An application with its data under a temporary folder and a configuration
// repository with one commit.
class EvolveStateTest : public ::testing::Test {
 protected:
  // The environment variable is removed so that the data folder falls under tmp, where state_file
  // expects it. The listener is attached after the configuration folder is set, so nothing
  // announced before that is recorded. The new-conversation callback empties memory, which makes
  // forgetting visible to the tests.
  void SetUp() override {
    env.unset("RAVLIN_APP_DATA_DIR");
    app.manage(std::make_shared<preferences::PreferencesObservable>(preferences::load_global_observable(app).value()));
    ASSERT_TRUE(state::config_dir::set_config_dir(app, repo.path().string()));
    repo.write("flake.nix", "{ }\n");
    head = repo.commit_all("init");
    app.listen(events);
    on_new_conversation(app, [this] { memory.clear(); });
  }

  // A snapshot commit on `branch` whose first parent is today's HEAD.
  void snapshot(const std::string& branch) {
    // commit-tree creates the commit object without moving HEAD or touching the working tree, so
    // the snapshot sits beside the current branch with HEAD as its parent. Only the 40 hex digits
    // of the hash are kept from the printed output, and -f lets an existing branch be moved.
    const std::string commit = repo.git({"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "ravlin backup"});
    repo.git({"branch", "-f", branch, commit.substr(0, 40)});
  }

  // Registers the session observable with a subscriber that counts writes.
  void register_observable() {
    // The session is read from disk at this moment, so a test that wants a stored session must
    // write the file before calling this. The subscriber counts changes of the observable, not
    // events sent to listeners.
    auto loaded = load_observable(app);
    ASSERT_TRUE(loaded) << loaded.error().full_message();
    app.manage(
        std::make_shared<SessionObservable>(std::move(*loaded).subscribe([this](const EvolveSession&) { ++writes; })));
  }

  // What a new conversation forgets (the agent's chat memory follows the
  // session the same way).
  void remember(const std::string& text) { memory.push_back(text); }
  std::size_t memory_size() { return memory.size(); }

  fs::path state_file() const { return tmp / ".local/share/com.halvenbrix.ravlin/evolve-state.json"; }

  // Counts only messages from the evolve_state log target that begin with the mismatch prefix.
  // Each comparison adds 0 or 1.
  int mismatch_warnings(const logging::LogCapture& capture) const {
    int n = 0;
    for (const auto& m : capture.messages("ravlin::state::evolve_state")) n += m.starts_with(kMismatch);
    return n;
  }

  ravlin::testing::ScopedEnv env;
  ravlin::testing::TempDir tmp;
  git::testing::GitRepo repo;
  // Must stay below tmp, since members are initialized in order of declaration and this one uses
  // tmp.path().
  platform::AppHandle app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  std::shared_ptr<platform::RecordingListener> events = std::make_shared<platform::RecordingListener>();
  std::atomic<int> writes{0};
  std::string head;
  std::vector<std::string> memory;
};

TEST_F(EvolveStateTest, StaleSessionIsClearedLoggedAndRewrittenOnce) {
  register_observable();
  snapshot("ravlin-evolve/7");
  EvolveSession session;
  session.evolution_id = 7;
  session.backup_branch = "ravlin-evolve/7";
  auto state = set_session(app, session, {});
  EXPECT_EQ(state.step, EvolveStep::Evolve);  // an evolution and no changes is never "begin"
  EXPECT_EQ(writes.load(), 1);
  EXPECT_EQ(get_session(app), session);

  logging::LogCapture capture;
  // HEAD has not moved, so the session survives and the write counter stays at 1: a refresh that
  // changes nothing must not write the file.
  state = refresh(app, {});  // still anchored on HEAD
  EXPECT_EQ(state.evolution_id, 7);
  EXPECT_EQ(writes.load(), 1);

  // The new commit moves HEAD while the snapshot's parent is still the first commit. The anchor
  // and HEAD now differ, and the next refresh has to drop the session.
  repo.write("outside.nix", "x\n");
  const std::string moved = repo.commit_all("made outside the application");
  remember("earlier request");
  state = refresh(app, {});
  EXPECT_EQ(state.step, EvolveStep::Begin);
  EXPECT_EQ(state.evolution_id, std::nullopt);
  EXPECT_EQ(writes.load(), 2);
  EXPECT_EQ(get_session(app), EvolveSession{});
  EXPECT_EQ(memory_size(), 0u);
  ASSERT_EQ(mismatch_warnings(capture), 1);
  // The anchor in the message is the parent of the snapshot, which is the commit saved by SetUp,
  // and not the hash of the snapshot itself.
  const std::string anchor = head;
  EXPECT_TRUE(capture.contains(fmt::format(
      "[evolve-state] session anchor mismatch (branch=ravlin-evolve/7, anchor=Some(\"{}\"), head=Some(\"{}\")); "
      "clearing stale session",
      anchor, moved)));
  // The file has its keys in alphabetical order, a two-space indent and no newline at the end. The
  // event payload checked further down is compact and uses another key order, so the two texts are
  // not interchangeable.
  EXPECT_EQ(ravlin::testing::read_file(state_file()),
            "{\n  \"backupBranch\": null,\n  \"currentChangesetId\": null,\n  \"evolutionId\": null,\n"
            "  \"lastEvolutionState\": null,\n  \"rollbackBranch\": null,\n  \"rollbackChangesetId\": null,\n"
            "  \"rollbackStorePath\": null\n}");

  // The cleared session names no branch, so nothing is left to mismatch: no second warning and no
  // third write. Both calls still announce, which brings the total to five, one from set_session
  // and four from refresh.
  refresh(app, {});
  refresh(app, {});
  EXPECT_EQ(writes.load(), 2);
  EXPECT_EQ(mismatch_warnings(capture), 1);

  // Every save, clear and refresh announced its projection.
  EXPECT_EQ(events->payloads("evolve_state_changed").size(), 5u);
  EXPECT_EQ(events->payloads("evolve_state_changed").back(),
            "{\"evolutionId\":null,\"currentChangesetId\":null,\"committable\":false,\"backupBranch\":null,"
            "\"rollbackBranch\":null,\"rollbackStorePath\":null,\"rollbackChangesetId\":null,\"step\":\"begin\","
            "\"lastEvolutionState\":null}");
}

TEST_F(EvolveStateTest, RollbackBranchIsTestedFirstAndMissingAnchorsClear) {
  snapshot("ravlin-evolve/1");
  // The third field is the backup branch and the fourth the rollback branch. A valid backup does
  // not help when the rollback branch is gone, while a valid rollback branch is enough when the
  // backup is gone. With neither branch named there is nothing to test, and the session is kept.
  // The case naming main is cleared because the repository's only commit has no parent to compare
  // with HEAD.
  const std::vector<std::pair<EvolveSession, bool>> cases = {
      // (session, kept)
      {EvolveSession{1, std::nullopt, "ravlin-evolve/1", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, true},
      {EvolveSession{1, std::nullopt, "ravlin-evolve/1", "gone", std::nullopt, std::nullopt, std::nullopt}, false},
      {EvolveSession{1, std::nullopt, "gone", "ravlin-evolve/1", std::nullopt, std::nullopt, std::nullopt}, true},
      {EvolveSession{1, std::nullopt, "no-such-branch", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false},
      {EvolveSession{1, 4, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, true},
      {EvolveSession{1, std::nullopt, "main", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false},
  };
  // clear_stale_session changes its argument in place, so each case works on a copy and the
  // original stays available for the comparison.
  for (const auto& [session, kept] : cases) {
    EvolveSession copy = session;
    clear_stale_session(app, copy);
    EXPECT_EQ(copy, kept ? session : EvolveSession{}) << wire::to_text(session);
  }

  // Here both the anchor and HEAD are missing. Two missing values must not pass as a match, so the
  // session is cleared.
  git::testing::GitRepo empty;  // no HEAD commit at all
  ASSERT_TRUE(state::config_dir::set_config_dir(app, empty.path().string()));
  EvolveSession anchored{1, std::nullopt, "ravlin-evolve/1", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  clear_stale_session(app, anchored);
  EXPECT_EQ(anchored, EvolveSession{});
}

TEST_F(EvolveStateTest, ClearStartsANewConversationUnlessTheLastRunWasConversational) {
  register_observable();
  remember("hello");
  auto state = clear(app);
  EXPECT_EQ(state.step, EvolveStep::Begin);
  EXPECT_FALSE(state.committable);  // nothing was built
  EXPECT_EQ(memory_size(), 0u);

  remember("what does this flake do?");
  EvolveSession talked;
  talked.last_evolution_state = EvolutionState::Conversational;
  // The step is Begin, as after clear, but the conversational marker keeps the chat memory from
  // being emptied.
  state = set_session(app, talked, {});
  EXPECT_EQ(state.step, EvolveStep::Begin);
  EXPECT_EQ(state.last_evolution_state, EvolutionState::Conversational);
  EXPECT_EQ(memory_size(), 1u);  // the thread goes on

  const std::vector<Change> changes = {Change{0, "h1", "a.nix", "+a", 1, 1, std::nullopt}};
  // An empty session with one change counts as manual work. The step is not Begin, so the memory
  // is kept even though the conversational marker is gone.
  state = set_session(app, EvolveSession{}, changes);
  EXPECT_EQ(state.step, EvolveStep::ManualEvolve);
  EXPECT_EQ(memory_size(), 1u);

  // The running system is the application's last build, which had no
  // changes: an empty change list counts as built, and clear still begins.
  fs::create_directories(tmp / "store/abc-darwin-system");
  // The link plays the part of the running system's profile. Recording its current target as the
  // active build makes the application's last build and the running system agree.
  fs::create_directory_symlink(tmp / "store/abc-darwin-system", tmp / "system");
  app.manage(std::make_shared<build_state::SystemProfile>(build_state::SystemProfile{tmp / "system"}));
  ASSERT_TRUE(build_state::set_active_build(app, build_state::read_current_store_path(app), std::nullopt, head));
  state = clear(app);
  EXPECT_TRUE(state.committable);
  EXPECT_EQ(state.step, EvolveStep::Begin);
  // The recorded build had no changes, so this one was never built and the state stops being
  // committable.
  state = set_session(app, EvolveSession{}, changes);
  EXPECT_FALSE(state.committable);
  EXPECT_EQ(state.step, EvolveStep::ManualEvolve);
}

TEST_F(EvolveStateTest, WithoutTheObservableTheFileIsUsedDirectly) {
  // No file exists yet, and reading gives the empty session instead of an error.
  EXPECT_EQ(get_session(app), EvolveSession{});
  EvolveSession session;
  session.evolution_id = 3;
  session.rollback_store_path = "/nix/store/abc-darwin-system";
  write_session(app, session);
  EXPECT_EQ(get_session(app), session);
  EXPECT_NE(ravlin::testing::read_file(state_file()).find("\"rollbackStorePath\": \"/nix/store/abc-darwin-system\""),
            std::string::npos);

  // A started application loads it.
  register_observable();
  EXPECT_EQ(get_session(app), session);
}

TEST_F(EvolveStateTest, UnusableFilesLoadAsTheEmptySessionAndAreKept) {
  const fs::path dir = state_file().parent_path();
  fs::create_directories(dir);
  // The first text is valid with every field absent, the second has a string where a number
  // belongs, and the third does not parse. All three load as the empty session, but only the last
  // two files are moved.
  for (const std::string text : {"{}", R"({"evolutionId": "seven"})", "not json"}) {
    // Removes what the previous round left, so that the count of moved files below covers this
    // text alone.
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    ravlin::testing::write_file(state_file(), text);
    auto loaded = load_observable(app);
    ASSERT_TRUE(loaded) << text << ": " << loaded.error().full_message();
    EXPECT_EQ(loaded->get(), EvolveSession{}) << text;
    if (text == "{}") {
      EXPECT_TRUE(fs::exists(state_file()));
    } else {
      // Moved aside, so that the first write does not destroy it.
      EXPECT_FALSE(fs::exists(state_file())) << text;
      int aside = 0;
      for (const auto& e : fs::directory_iterator(dir)) {
        aside += e.path().filename().string().starts_with("evolve-state.json.unreadable-");
      }
      EXPECT_EQ(aside, 1) << text;
    }
  }
}

}  // namespace
}  // namespace ravlin::state::evolve_state
