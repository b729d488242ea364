/*
 * Checks application state kept in observables: rebuild status, git state, installation state, the
 * change map and permissions. Each test registers an observable on a fresh fixture, calls the
 * module's functions with the application handle, then compares the value read back and the events
 * the fixture's listener recorded. The modules differ in when they announce: rebuild status and
 * permissions do so on repeated equal writes too, while the others stay silent unless the value
 * changes. The observable is registered before the calls, since they find it through the
 * application.
 */
#include <gtest/gtest.h>

#include "observable/observable.hpp"
#include "state/change_map.hpp"
#include "state/git_state.hpp"
#include "state/nix_install_state.hpp"
#include "state/permissions_state.hpp"
#include "state/rebuild_status.hpp"
#include "state/state_fixture.hpp"

namespace ravlin::state {
namespace {

using namespace shared_types;

// Wraps the initial value in an observable that emits to the fixture's application under the given
// event name, then hands it over. T decides the stored type, so it must be exactly the one the
// module reads; the change map, for example, needs the optional around it.
template <typename T>
void manage(testing::StateFixture& fx, T initial, const char* event) {
  fx.app.manage(std::make_shared<observable::Observable<T>>(
      observable::Observable<T>(std::move(initial)).emit_to(fx.app, event)));
}

TEST(RebuildStatus, EndReadsTheApplyEndObjectByKey) {
  testing::StateFixture fx;
  manage(fx, RebuildStatus{}, "rebuild_status_changed");
  // Sets the running flag first, so that the first case below also proves that the end record
  // takes it back.
  rebuild_status::record_start(fx.app);
  EXPECT_TRUE(rebuild_status::get(fx.app).is_running);

  struct Case {
    const char* payload;
    RebuildStatus expected;
  };
  // A member of the wrong type counts as absent, not as an error: 1.5 is no integer, and
  // 4294967296 is 2^32, which must become null and not wrap to 0 in 32 bits. A payload that is not
  // an object gives the default status.
  const std::vector<Case> cases{
      {R"({"ok": true, "code": 0})", {false, true, 0, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"ok": false, "code": 1, "error_type": "build_error", "error": "x", "system_untouched": true})",
       {false, false, 1, "build_error", "x", true}},
      {R"({})", {}},
      {R"({"ok": "yes", "code": 1.5, "error": 3, "system_untouched": null})", {}},
      {R"({"code": 4294967296})", {}},
      {R"({"code": -2})", {false, std::nullopt, -2, std::nullopt, std::nullopt, std::nullopt}},
      {R"([true])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The status is not reset between cases, so a value left over from the one before, such as
    // code 1 ahead of the empty object, would fail the comparison.
    rebuild_status::record_end(fx.app, wire::Value::parse(c.payload));
    EXPECT_EQ(rebuild_status::get(fx.app), c.expected);
  }
  // Unset members are sent as null and not left out, so the listener sees the full set of keys
  // each time.
  EXPECT_EQ(
      fx.events->payloads("rebuild_status_changed").back(),
      R"({"isRunning":false,"success":null,"exitCode":null,"errorType":null,"errorMessage":null,"systemUntouched":null})");

  // Plain writes: every call announces, also without a change.
  fx.events->clear();
  rebuild_status::reset(fx.app);
  rebuild_status::reset(fx.app);
  EXPECT_EQ(fx.events->payloads("rebuild_status_changed").size(), 2u);
}

TEST(GitState, RevisionDropsChecksOvertakenByABuildOrAPull) {
  testing::StateFixture fx;
  manage(fx, GitState{}, "git_state_changed");
  // A check takes the revision before it starts and hands it back with its result. The
  // invalidation moves the revision on in between, so the late result is refused and the flag
  // stays false.
  const auto before_build = git_state::rebuild_needed_check_revision(fx.app);
  git_state::invalidate_rebuild_needed(fx.app);
  EXPECT_FALSE(git_state::set_rebuild_needed_from_check(fx.app, before_build, true));
  EXPECT_FALSE(git_state::get(fx.app).rebuild_needed);
  EXPECT_EQ(fx.events->size(), 0u);  // nothing changed so far

  const auto current = git_state::rebuild_needed_check_revision(fx.app);
  EXPECT_TRUE(git_state::set_rebuild_needed_from_check(fx.app, current, true));
  EXPECT_TRUE(git_state::get(fx.app).rebuild_needed);
  EXPECT_EQ(fx.events->size(), 1u);

  // A pull while a rebuild is already flagged and no update is flagged
  // changes nothing visible, but still moves the revision on.
  git_state::mark_upstream_update_applied(fx.app);
  EXPECT_EQ(fx.events->size(), 1u);
  // The same revision was accepted above, before the pull moved it on, so its late "false" cannot
  // clear the flag.
  EXPECT_FALSE(git_state::set_rebuild_needed_from_check(fx.app, current, false));
  EXPECT_TRUE(git_state::get(fx.app).rebuild_needed);

  // Without the observable the revision still works.
  testing::StateFixture bare;
  const auto r = git_state::rebuild_needed_check_revision(bare.app);
  // True here means that the revision was current, not that a value was stored: the state read
  // next is still the default.
  EXPECT_TRUE(git_state::set_rebuild_needed_from_check(bare.app, r, true));
  EXPECT_EQ(git_state::get(bare.app), GitState{});

  // Each application has its own revision.
  git_state::invalidate_rebuild_needed(bare.app);
  // Exactly one step from r also shows that the accepted check above did not move the revision
  // itself.
  EXPECT_EQ(git_state::rebuild_needed_check_revision(bare.app), r + 1);
  EXPECT_TRUE(
      git_state::set_rebuild_needed_from_check(fx.app, git_state::rebuild_needed_check_revision(fx.app), false));
}

TEST(NixInstallState, AnInstallationRunAnnouncesEachRealChange) {
  testing::StateFixture fx;
  manage(fx, NixInstallState{}, "nix_install_state_changed");
  namespace c = nix_install_state::changes;
  EXPECT_TRUE(nix_install_state::update(fx.app, c::start(false, false)));
  EXPECT_TRUE(nix_install_state::update(fx.app, c::downloading()));
  // Applying the same phase twice leaves an equal value, so the call reports false and sends no
  // event.
  EXPECT_FALSE(nix_install_state::update(fx.app, c::downloading()));
  EXPECT_TRUE(nix_install_state::update(fx.app, c::waiting_for_installer()));
  EXPECT_TRUE(nix_install_state::update(fx.app, c::prefetching()));
  EXPECT_EQ(nix_install_state::get(fx.app).install_phase, "prefetching");
  EXPECT_TRUE(nix_install_state::update(fx.app, c::prefetch_running(true)));
  EXPECT_TRUE(nix_install_state::record_install_end(fx.app, true, true, std::nullopt));
  NixInstallState done{true, true, false, std::nullopt, true, std::nullopt};
  EXPECT_EQ(nix_install_state::get(fx.app), done);
  // Six events for seven updates: the repeated downloading adds none. The end record clears the
  // phase and the prefetching flag in a single change, so it counts once.
  EXPECT_EQ(fx.events->size(), 6u);

  // A failed run keeps `installed` as it was and records the error.
  testing::StateFixture f2;
  manage(f2, NixInstallState{}, "nix_install_state_changed");
  nix_install_state::update(f2.app, c::start(false, false));
  nix_install_state::update(f2.app, c::downloading());
  EXPECT_TRUE(nix_install_state::record_install_end(f2.app, false, std::nullopt, "download failed"));
  EXPECT_EQ(nix_install_state::get(f2.app),
            (NixInstallState{false, false, false, std::nullopt, false, "download failed"}));
  // A later check updates what is installed but keeps the last error, so a failed run stays
  // visible in the payload below.
  EXPECT_TRUE(nix_install_state::update(f2.app, c::check_result(true, false)));
  EXPECT_EQ(
      f2.events->payloads("nix_install_state_changed").back(),
      R"({"installed":true,"darwinRebuildAvailable":false,"installing":false,"installPhase":null,"prefetching":false,"lastError":"download failed"})");
}

TEST(ChangeMap, StoresOnlyDifferentMapsAndClearsToNull) {
  testing::StateFixture fx;
  manage(fx, std::optional<SemanticChangeMap>{}, "change_map_changed");
  // Clearing a map that is already absent is no change and must stay silent.
  change_map::clear(fx.app);
  EXPECT_EQ(fx.events->size(), 0u);
  SemanticChangeMap map;
  map.unsummarized_hashes = {"a"};
  EXPECT_TRUE(change_map::update(fx.app, map));
  EXPECT_FALSE(change_map::update(fx.app, map));
  map.unsummarized_hashes = {"a", "b"};
  EXPECT_TRUE(change_map::update(fx.app, map));
  change_map::clear(fx.app);
  EXPECT_EQ(change_map::get(fx.app), std::nullopt);
  const auto payloads = fx.events->payloads("change_map_changed");
  // Two different maps and the final clear make three payloads; the repeated update and the first
  // clear add nothing.
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0], R"({"groups":[],"singles":[],"unsummarizedHashes":["a"]})");
  EXPECT_EQ(payloads[2], "null");
}

TEST(PermissionsState, RefreshAlwaysAnnounces) {
  testing::StateFixture fx;
  fx.app.manage(std::make_shared<permissions_state::PermissionsObservable>(permissions_state::load_observable(fx.app)));
  EXPECT_EQ(permissions_state::get(fx.app), std::nullopt);
  int checks = 0;
  // The check returns an equal state each time, so the second event proves that refresh does not
  // compare before announcing. The counter shows that each refresh runs the check again and does
  // not reuse the earlier result.
  auto check = [&] {
    ++checks;
    PermissionsState s;
    s.all_required_granted = true;
    s.checked_at = 1700000000;
    return s;
  };
  EXPECT_TRUE(permissions_state::refresh(fx.app, check).all_required_granted);
  permissions_state::refresh(fx.app, check);
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(fx.events->payloads("permissions_changed").size(), 2u);
  EXPECT_EQ(permissions_state::get(fx.app)->checked_at, 1700000000);
}

}  // namespace
}  // namespace ravlin::state
