/*
 * Checks that reading a repository's git status also updates the GitState held by the application.
 * The fixture connects that observable to a recording listener, so each test can compare the
 * returned status, the cached value and the number of events. A status is announced only when it
 * or the external-build flag changes the cached state, and a failed read leaves the cache alone.
 */
#include <gtest/gtest.h>

#include "git/fixture.hpp"
#include "observable/observable.hpp"
#include "platform/events.hpp"
#include "state/git_state.hpp"

namespace ravlin::state::git_state {
namespace {

using shared_types::GitState;

struct StatusCacheTest : ::testing::Test {
  git::testing::GitRepo repo;
  ravlin::testing::TempDir tmp;
  platform::AppHandle app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  std::shared_ptr<platform::RecordingListener> events = std::make_shared<platform::RecordingListener>();
  std::shared_ptr<observable::Observable<GitState>> state;

  // The observable must be managed by app before a test runs, because status_and_cache finds it
  // through the handle. The one commit gives the tests a clean tree to start from.
  StatusCacheTest() {
    app.listen(events);
    state = std::make_shared<observable::Observable<GitState>>(
        observable::Observable<GitState>(GitState{}).emit_to(app, "git_state_changed"));
    app.manage(state);
    repo.write("flake.nix", "{}\n");
    repo.commit_all("initial");
  }
};

TEST_F(StatusCacheTest, PublishesTheStatusAndClearsTheExternalBuildFlag) {
  auto st = status_and_cache(repo.path(), app);
  ASSERT_TRUE(st) << st.error().full_message();
  EXPECT_EQ(state->get().git_status, *st);
  EXPECT_EQ(events->payloads("git_state_changed").size(), 1u);

  // The same status again: nothing to announce.
  ASSERT_TRUE(status_and_cache(repo.path(), app));
  EXPECT_EQ(events->payloads("git_state_changed").size(), 1u);

  // Same status, but the watcher had flagged an external build: announced
  // with the flag cleared; the other flags stay.
  state->update_if_changed([](GitState& s) {
    s.external_build_detected = true;
    s.rebuild_needed = true;
  });
  ASSERT_TRUE(status_and_cache(repo.path(), app));
  // The count rises from 1 to 3: one event for setting the two flags above and one for clearing
  // the external-build flag.
  EXPECT_EQ(events->payloads("git_state_changed").size(), 3u);
  EXPECT_FALSE(state->get().external_build_detected);
  EXPECT_TRUE(state->get().rebuild_needed);

  repo.write("flake.nix", "{ x = 1; }\n");
  ASSERT_TRUE(status_and_cache(repo.path(), app));
  // The edit to a tracked file gives one entry, and since the status now differs a fourth event
  // follows.
  EXPECT_EQ(state->get().git_status->files.size(), 1u);
  EXPECT_EQ(events->payloads("git_state_changed").size(), 4u);
}

TEST_F(StatusCacheTest, AFailedReadChangesNothing) {
  // The folder exists but holds no repository, so the read itself fails. The cached state must
  // keep its defaults, with no event sent.
  auto st = status_and_cache(tmp.path(), app);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "'" + tmp.path().string() + "' is not a git repository");
  EXPECT_EQ(state->get(), GitState{});
  EXPECT_EQ(events->size(), 0u);

  // Without a managed GitState the status is still read.
  auto bare = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  EXPECT_TRUE(status_and_cache(repo.path(), bare));
}

}  // namespace
}  // namespace ravlin::state::git_state
