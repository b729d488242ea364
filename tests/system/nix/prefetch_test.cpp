/*
 * Runs the darwin-rebuild prefetch against a scripted `nix` and checks what it leaves behind: the
 * events emitted, the shared installation state and the arguments that nix received. A test builds
 * a world, puts its script on the login shell's PATH, starts the prefetch and then compares the
 * recorded events and the state. The stream function returns before the build has ended, so tests
 * that use it wait for the end event first; the run function has done its work when it returns.
 */
#include "system/nix/prefetch.hpp"

#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "observable/observable.hpp"
#include "platform/app.hpp"
#include "shared_types/system_status.hpp"
#include "state/nix_install_state.hpp"
#include "system/nix/fixture.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace ravlin::system::nix {
namespace {

using namespace std::chrono_literals;
using shared_types::NixInstallState;

constexpr std::string_view kStateEvent = "nix_install_state_changed";

// Starts from a default state and applies the edit, so a test names just the fields that differ
// while the equality check still covers the others.
NixInstallState with(std::function<void(NixInstallState&)> edit) {
  NixInstallState s;
  edit(s);
  return s;
}

// An application with the installation state observable and a login shell
// whose PATH is ~/login-bin, where the tests put their `nix`, and basic tools
// (never the machine's own nix, which would try to fetch nix-darwin).
class PrefetchWorld {
 public:
  explicit PrefetchWorld(NixInstallState initial = {}) {
    std::filesystem::create_directories(login_bin());
    sandbox.login_profile("PATH=\"$HOME/login-bin:" + sandbox.tools().string() + "\"\n");
    auto observable =
        observable::Observable<NixInstallState>(std::move(initial)).emit_to(app, std::string(kStateEvent));
    app.manage(std::make_shared<observable::Observable<NixInstallState>>(std::move(observable)));
    state::nix_install_state::follow_installs(app);
    // Attached last, so an event emitted during the set-up would not show up in the exact lists of
    // names that the tests compare.
    app.listen(events);
  }

  std::filesystem::path login_bin() const { return sandbox.home() / "login-bin"; }
  void nix(const std::string& body) const { testing::write_script(login_bin(), "nix", body); }
  NixInstallState state() const { return observable::managed<NixInstallState>(app)->get(); }
  // Every task of the application is joined before the folders go.
  ~PrefetchWorld() { app.shutdown(); }

  test::NixSandbox sandbox;
  testing::TempDir data;
  // Uses the path of `data`, so it must stay below it. Members are destroyed in reverse order,
  // which also means that the application goes before its folder.
  platform::AppHandle app = platform::AppHandle::create({.folders = platform::UserFolders::under(data.path())});
  std::shared_ptr<platform::RecordingListener> events = std::make_shared<platform::RecordingListener>();
};

TEST(DarwinRebuildPrefetch, SuccessfulBuild) {
  PrefetchWorld world(with([](auto& s) {
    s.installed = true;
    // An old error to be cleared: the state expected after the build has no last_error.
    s.last_error = "earlier failure";
  }));
  // Writes one argument per line and NIX_CONFIG last, so a single file comparison covers both the
  // command line and the environment.
  world.nix("printf '%s\\n' \"$@\" \"$NIX_CONFIG\" > \"$HOME/nix-args\"\necho 'built' \n");
  logging::LogCapture logs;
  prefetch_darwin_rebuild_stream(world.app);
  ASSERT_TRUE(world.events->wait_for(kDarwinRebuildEndEvent, 1, 30s));

  // The first change marks the prefetch as running, the second stores its result, and the end
  // event follows both, so a listener that reacts to the end finds the final state.
  EXPECT_EQ(world.events->names(), (std::vector<std::string>{"nix_install_state_changed", "nix_install_state_changed",
                                                             "nix:darwin-rebuild:end"}));
  EXPECT_EQ(world.events->payloads(kDarwinRebuildEndEvent), (std::vector<std::string>{R"({"ok":true})"}));
  EXPECT_EQ(world.state(), with([](auto& s) {
              s.installed = true;
              s.darwin_rebuild_available = true;
            }));
  EXPECT_EQ(testing::read_file(world.sandbox.home() / "nix-args"),
            "build\n--no-link\nnix-darwin/master#darwin-rebuild\nexperimental-features = nix-command flakes\n");
  EXPECT_TRUE(logs.contains("[nix] prefetch_darwin_rebuild_stream called"));
  EXPECT_TRUE(logs.contains("[nix] prefetch_darwin_rebuild_stream started background thread"));
  EXPECT_TRUE(logs.contains("[nix] darwin-rebuild prefetch succeeded"));
}

TEST(DarwinRebuildPrefetch, FailingBuildReportsTheWholeStandardError) {
  PrefetchWorld world;
  world.nix("echo 'error: unable to download nix-darwin' >&2\necho 'second line' >&2\nexit 1\n");
  run_darwin_rebuild_prefetch(world.app);
  const std::string error = "error: unable to download nix-darwin\nsecond line\n";
  // The raw string holds the two characters \n as JSON escapes, while `error` holds real line
  // breaks; both stand for the same text.
  EXPECT_EQ(
      world.events->payloads(kDarwinRebuildEndEvent),
      (std::vector<std::string>{R"({"ok":false,"error":"error: unable to download nix-darwin\nsecond line\n"})"}));
  EXPECT_EQ(world.state(), with([&](auto& s) { s.last_error = error; }));
}

TEST(DarwinRebuildPrefetch, NixNotFound) {
  PrefetchWorld world;
  world.sandbox.login_profile("PATH=\"$HOME/login-bin\"\n");  // holds no nix
  run_darwin_rebuild_prefetch(world.app);
  EXPECT_EQ(world.events->payloads(kDarwinRebuildEndEvent),
            (std::vector<std::string>{R"js({"ok":false,"error":"nix: No such file or directory (os error 2)"})js"}));
  EXPECT_EQ(world.state().last_error, "nix: No such file or directory (os error 2)");
  EXPECT_FALSE(world.state().prefetching);
}

TEST(DarwinRebuildPrefetch, AlreadyPrefetchingWritesNothingAtTheStart) {
  // The flag is already true, so marking the start changes nothing and emits nothing; the one
  // state change left is the result.
  PrefetchWorld world(with([](auto& s) { s.prefetching = true; }));
  world.nix("exit 0\n");
  run_darwin_rebuild_prefetch(world.app);
  EXPECT_EQ(world.events->names(), (std::vector<std::string>{"nix_install_state_changed", "nix:darwin-rebuild:end"}));
}

// mkdir either creates slot1 or fails, so one script gets release1 and the other release2 even if
// both start at nearly the same moment.
TEST(DarwinRebuildPrefetch, OverlappingPrefetchesStayMarkedUntilTheLastEnds) {
  PrefetchWorld world;
  // The first build to start waits for ~/release1, the second for ~/release2.
  world.nix(
      "if mkdir \"$HOME/slot1\" 2>/dev/null; then r=release1; else r=release2; touch \"$HOME/second-started\"; fi\n"
      "while [ ! -f \"$HOME/$r\" ]; do sleep 0.02; done\n");
  const auto home = world.sandbox.home();
  prefetch_darwin_rebuild_stream(world.app);
  // The first script must hold slot1 before the second prefetch starts, and the second must have
  // announced itself before the first is released. Without both waits the builds might not
  // overlap.
  ASSERT_TRUE(testing::wait_for_path(home / "slot1"));
  prefetch_darwin_rebuild_stream(world.app);
  ASSERT_TRUE(testing::wait_for_path(home / "second-started"));

  testing::write_file(home / "release1", "");
  ASSERT_TRUE(world.events->wait_for(kDarwinRebuildEndEvent, 1, 30s));
  EXPECT_TRUE(world.state().prefetching);  // the second build still runs
  EXPECT_EQ(world.state().darwin_rebuild_available, true);

  testing::write_file(home / "release2", "");
  ASSERT_TRUE(world.events->wait_for(kDarwinRebuildEndEvent, 2, 30s));
  EXPECT_FALSE(world.state().prefetching);
}

}  // namespace
}  // namespace ravlin::system::nix
