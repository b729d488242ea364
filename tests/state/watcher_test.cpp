#include "state/watcher.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "db/pool.hpp"
#include "db/schema.hpp"
#include "git/fixture.hpp"
#include "git/remote_fixture.hpp"
#include "logging/capture.hpp"
#include "observable/observable.hpp"
#include "platform/events.hpp"
#include "state/build_state.hpp"
#include "state/config_dir.hpp"
#include "state/git_state.hpp"
#include "state/managed_state.hpp"
#include "state/preferences.hpp"
#include "state/ui_prefs.hpp"
#include "system/nix/command.hpp"
#include "system/nix/fixture.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::state::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ravlin::testing::TempDir;
using shared_types::GitAutoUpdate;
using shared_types::GitState;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A clock whose sleeps last until the test moves it on: the poll task waits
// inside its tick until advance() passes the end of that tick, so the test
// decides exactly how much time goes by between two ticks. A stop request or
// release() lets a sleep return at once. wait_until_asleep() returns once a
// sleeper waits for a time still ahead: the poll task has handled every tick
// up to now.
class GatedClock final : public utils::Clock {
 public:
  std::chrono::system_clock::time_point system_now() const override {
    std::lock_guard lock(mu_);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(now_));
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::time_point(now_);
  }
  void sleep_for(std::chrono::nanoseconds d) const override { (void)sleep_for(d, std::stop_token{}); }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) const override {
    std::unique_lock lock(mu_);
    const auto target = now_ + d;
    sleepers_.push_back(target);
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return released_ || now_ >= target; });
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), target));
    return now_ >= target;
  }
  void wait_until_asleep() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return std::ranges::any_of(sleepers_, [&](auto t) { return t > now_; }); });
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::chrono::nanoseconds now_{std::chrono::hours(1)};
  mutable std::vector<std::chrono::nanoseconds> sleepers_;
  bool released_ = false;
};

// Points `link` at `target` in one step, as a profile switch does.
void relink(const fs::path& link, const fs::path& target) {
  const fs::path tmp = link.parent_path() / (link.filename().string() + ".new");
  fs::remove(tmp);
  fs::create_symlink(target, tmp);
  fs::rename(tmp, link);
}

// An application with every managed value the watcher touches, the
// watcher's options (RAVLIN_GIT_AUTO_UPDATE_MODE unset unless given), a test
// system profile (profile -> generation link -> store folder) and a recording
// listener. Its tasks are joined before its folders and environment go.
struct WatcherApp {
  TempDir tmp{"ravlin-watcher"};
  ravlin::testing::ScopedEnv env;
  GatedClock* gated = nullptr;
  platform::AppHandle app;
  std::shared_ptr<platform::RecordingListener> events = std::make_shared<platform::RecordingListener>();
  fs::path store_a = tmp / "store/aaa-darwin-system";
  fs::path store_b = tmp / "store/bbb-darwin-system";
  fs::path generation_link = tmp / "profiles/system-1-link";
  fs::path profile = tmp / "profiles/system";

  explicit WatcherApp(GatedClock* clock = nullptr, Options options = {})
      : gated(clock),
        app(platform::AppHandle::create(
            {.folders = platform::UserFolders::under(tmp.path()),
             .clock = clock != nullptr ? static_cast<const utils::Clock*>(clock) : &utils::real_clock()})) {
    env.set("RAVLIN_APP_DATA_DIR", (tmp / "appdata").string());
    app.manage(std::make_shared<Options>(std::move(options)));
    app.listen(events);
    auto registered = register_managed_state(app);
    EXPECT_TRUE(registered) << registered.error().full_message();
    const fs::path db_file = tmp / "appdata/ravlin.db";
    fs::create_directories(db_file.parent_path());
    EXPECT_TRUE(db::schema::init_schema(db_file));
    app.manage(std::make_shared<db::DbPool>(db::pool::build_pool(db_file).value()));

    fs::create_directories(store_a);
    fs::create_directories(store_b);
    fs::create_directories(profile.parent_path());
    fs::create_symlink(store_a, generation_link);
    fs::create_symlink(generation_link, profile);
    app.manage(std::make_shared<build_state::SystemProfile>(build_state::SystemProfile{profile}));
  }
  ~WatcherApp() {
    if (gated != nullptr) gated->release();
    app.shutdown();
  }

  GitState git() const { return git_state::get(app); }
  std::size_t file_count() const {
    const auto st = git().git_status;
    return st ? st->files.size() : 0;
  }
  std::vector<std::string> notification_bodies() const {
    std::vector<std::string> out;
    for (const auto& n : app.notifications()) out.push_back(n.body);
    return out;
  }
  // Returns once `count` more poll passes have finished.
  bool polls_pass(std::uint64_t count) const {
    const auto target = polls(app) + count;
    return wait_until([&] { return polls(app) >= target; });
  }
  void set_auto_update_preference(GitAutoUpdate mode) const {
    observable::managed<shared_types::GlobalPreferences>(app)->update_if_changed(
        [&](shared_types::GlobalPreferences& p) { p.git_auto_update = mode; });
  }
  void set_flags(bool upstream, bool rebuild) const {
    observable::managed<GitState>(app)->update_if_changed([&](GitState& s) {
      s.upstream_update_available = upstream;
      s.rebuild_needed = rebuild;
    });
  }
};

std::size_t count_lines(const logging::LogCapture& logs, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& m : logs.messages()) {
    if (m.starts_with(prefix)) ++n;
  }
  return n;
}

constexpr std::string_view kOne = "1 uncommitted change in your nix config. Open ravlin to review, commit, or discard.";
constexpr std::string_view kThree =
    "3 uncommitted changes in your nix config. Open ravlin to review, commit, or discard.";
constexpr std::string_view kExternal = "A nix build was detected outside ravlin. Open ravlin to review and continue.";

TEST(Watcher, PublishesStatusAndReportsDriftOncePerCountAndHead) {
  WatcherApp w;
  git::testing::GitRepo repo;
  repo.write("flake.nix", "{ }\n");
  repo.commit_all("first");

  start_watching(w.app, repo.path().string(), 40);
  ASSERT_TRUE(wait_until([&] { return w.git().git_status.has_value(); }));
  EXPECT_EQ(w.file_count(), 0u);
  // The event follows the state, once the state's lock is released.
  EXPECT_TRUE(wait_until([&] { return !w.events->payloads("git_state_changed").empty(); }));

  repo.write("a.nix", "{ }\n");
  ASSERT_TRUE(wait_until([&] { return w.file_count() == 1; }));
  // Two more files at once (one rename), so that no poll sees only one of them.
  const fs::path staged = repo.home() / "staged";
  fs::create_directories(staged);
  ravlin::testing::write_file(staged / "b.nix", "{ }\n");
  ravlin::testing::write_file(staged / "c.nix", "{ }\n");
  fs::rename(staged, repo / "more");
  ASSERT_TRUE(wait_until([&] { return w.file_count() == 3; }));
  ASSERT_TRUE(wait_until([&] { return w.notification_bodies().size() == 2; }));
  ASSERT_TRUE(w.polls_pass(3));  // several polls of the same drift

  repo.commit_all("everything");
  ASSERT_TRUE(wait_until([&] { return w.file_count() == 0; }));
  repo.write("d.nix", "{ }\n");
  ASSERT_TRUE(wait_until([&] { return w.file_count() == 1; }));
  ASSERT_TRUE(wait_until([&] { return w.notification_bodies().size() == 3; }));
  ASSERT_TRUE(w.polls_pass(2));

  EXPECT_EQ(w.notification_bodies(),
            (std::vector<std::string>{std::string(kOne), std::string(kThree), std::string(kOne)}));
  EXPECT_TRUE(w.events->wait_for("evolve_state_changed"));

  stop_watching(w.app);
  EXPECT_FALSE(is_running(w.app));
  EXPECT_EQ(watched_dir(w.app), std::nullopt);
  EXPECT_TRUE(w.app.tasks().running().empty());  // the poll task is joined
}

TEST(Watcher, ExternalBuildIsReportedWhenTheProfileMovesToAForeignGeneration) {
  WatcherApp w;
  git::testing::GitRepo repo;
  repo.write("flake.nix", "{ }\n");
  repo.commit_all("first");
  const std::string a = fs::canonical(w.store_a).string();
  const std::string b = fs::canonical(w.store_b).string();
  build_state::BuildState built;
  built.ravlin_built_store_path = a;
  built.current_nix_store_path = a;
  ASSERT_TRUE(build_state::set(w.app, built));

  start_watching(w.app, repo.path().string(), 40);
  ASSERT_TRUE(wait_until([&] { return w.git().git_status.has_value(); }));
  EXPECT_FALSE(w.git().external_build_detected);

  relink(w.generation_link, w.store_b);
  ASSERT_TRUE(wait_until([&] { return w.git().external_build_detected; }));
  EXPECT_EQ(build_state::get(w.app)->current_nix_store_path, b);
  ASSERT_TRUE(w.polls_pass(3));
  EXPECT_TRUE(w.git().external_build_detected);  // kept while the status is unchanged

  // The application's own build again: nothing to report.
  relink(w.generation_link, w.store_a);
  ASSERT_TRUE(wait_until([&] { return build_state::get(w.app)->current_nix_store_path == a; }));
  ASSERT_TRUE(w.polls_pass(2));
  EXPECT_TRUE(w.git().external_build_detected);

  // Any change of the status clears the flag.
  repo.write("a.nix", "{ }\n");
  ASSERT_TRUE(wait_until([&] { return w.file_count() == 1; }));
  EXPECT_FALSE(w.git().external_build_detected);

  EXPECT_EQ(w.notification_bodies(), (std::vector<std::string>{std::string(kExternal), std::string(kOne)}));
}

TEST(Watcher, ADirectoryThatIsNotARepositoryReportsAnErrorEveryPoll) {
  WatcherApp w;
  TempDir plain;
  start_watching(w.app, plain.path().string(), 40);
  ASSERT_TRUE(wait_until([&] { return w.events->payloads("git_state_error").size() >= 3; }));
  stop_watching(w.app);
  EXPECT_EQ(w.events->payloads("git_state_error").front(),
            "\"'" + plain.path().string() + "' is not a git repository\"");
  EXPECT_EQ(w.git(), GitState{});
  EXPECT_TRUE(w.events->payloads("git_state_changed").empty());
}

TEST(Watcher, RestartsKeepTheGenerationForTheSameDirectory) {
  WatcherApp w;
  TempDir a, b;
  start_watching(w.app, a.path().string(), 40);
  const auto first = generation(w.app);
  w.set_flags(true, true);
  start_watching(w.app, a.path().string(), kUnfocusedIntervalMs);
  EXPECT_EQ(generation(w.app), first);
  EXPECT_TRUE(is_running(w.app));
  EXPECT_EQ(w.app.tasks().running(), std::vector<std::string>{"watcher-poll"});  // the old poll task is joined
  EXPECT_TRUE(w.git().upstream_update_available);
  EXPECT_TRUE(w.git().rebuild_needed);

  start_watching(w.app, b.path().string(), kFocusedIntervalMs);
  EXPECT_EQ(generation(w.app), first + 1);
  EXPECT_EQ(watched_dir(w.app), b.path().string());
  EXPECT_FALSE(w.git().upstream_update_available);
  EXPECT_FALSE(w.git().rebuild_needed);

  stop_watching(w.app);  // a stop with a long interval returns at once
  EXPECT_EQ(generation(w.app), first + 2);
  EXPECT_FALSE(is_running(w.app));

  // Another application has a watcher of its own.
  WatcherApp other;
  EXPECT_FALSE(is_running(other.app));
  EXPECT_EQ(generation(other.app), 0u);
}

TEST(Watcher, FocusSetsTheIntervalForTheConfiguredDirectory) {
  WatcherApp w;
  TempDir config;
  ASSERT_TRUE(state::config_dir::set_config_dir(w.app, config.path().string()));
  restart_for_focus(w.app, true);
  EXPECT_EQ(watched_dir(w.app), config.path().string());
  EXPECT_EQ(interval_ms(w.app), 2500u);
  const auto gen = generation(w.app);
  restart_for_focus(w.app, false);
  EXPECT_EQ(interval_ms(w.app), 15000u);
  EXPECT_EQ(generation(w.app), gen);
  stop_watching(w.app);
  EXPECT_EQ(interval_ms(w.app), std::nullopt);
}

TEST(Watcher, AutoUpdateMode) {
  WatcherApp w;
  EXPECT_EQ(auto_update_mode(w.app, std::nullopt), GitAutoUpdate::Off);
  w.set_auto_update_preference(GitAutoUpdate::Confirm);
  EXPECT_EQ(auto_update_mode(w.app, std::nullopt), GitAutoUpdate::Confirm);

  const std::vector<std::pair<std::string, GitAutoUpdate>> cases = {
      {"off", GitAutoUpdate::Off}, {"confirm", GitAutoUpdate::Confirm}, {"automatic", GitAutoUpdate::Automatic},
      {"", GitAutoUpdate::Off},    {"Automatic", GitAutoUpdate::Off},   {"sometimes", GitAutoUpdate::Off},
  };
  for (const auto& [value, mode] : cases) EXPECT_EQ(auto_update_mode(w.app, value), mode) << value;
  logging::LogCapture logs;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(auto_update_mode(w.app, "Weekly"), GitAutoUpdate::Off);
  EXPECT_EQ(count_lines(logs, "[watcher] ignoring invalid RAVLIN_GIT_AUTO_UPDATE_MODE value: Weekly"), 1u);

  // The environment's value, as the watcher of an application without its
  // own options reads it.
  ravlin::testing::ScopedEnv env;
  env.set(std::string(kAutoUpdateModeVariable), "automatic");
  EXPECT_EQ(Options::from_environment().auto_update_mode_variable, "automatic");
  env.unset(std::string(kAutoUpdateModeVariable));
  EXPECT_EQ(Options::from_environment().auto_update_mode_variable, std::nullopt);
}

TEST(Watcher, UpstreamChecksAreThrottledPerDirectoryAndOffInModeOff) {
  GatedClock clock;
  WatcherApp w(&clock);
  w.set_auto_update_preference(GitAutoUpdate::Confirm);
  git::testing::TrackedRepo tracked;
  const std::string dir = tracked.local.path().string();
  logging::LogCapture logs;
  auto checks = [&] { return count_lines(logs, "[watcher] git auto-update check result: "); };
  // Every tick up to the clock's time handled, and the checks they started ended.
  auto settled = [&] {
    clock.wait_until_asleep();
    wait_for_checks(w.app);
  };

  start_watching(w.app, dir, 1000);
  settled();
  EXPECT_EQ(checks(), 1u);

  clock.advance(299s);  // the next poll, and its first tick: still throttled
  settled();
  EXPECT_EQ(checks(), 1u);

  clock.advance(1s);  // 300 whole seconds after the first check
  settled();
  EXPECT_EQ(checks(), 2u);

  // Another directory is checked at once (the old poll task, asleep in the
  // test clock, is stopped at once).
  git::testing::TrackedRepo second;
  start_watching(w.app, second.local.path().string(), 1000);
  settled();
  EXPECT_EQ(checks(), 3u);

  w.set_auto_update_preference(GitAutoUpdate::Off);
  clock.advance(600s);
  settled();
  clock.advance(600s);
  settled();
  EXPECT_EQ(checks(), 3u);
}

TEST(Watcher, UpstreamUpdateIsFlaggedForTheWatchedDirectory) {
  WatcherApp w(nullptr, Options{.auto_update_mode_variable = "automatic"});
  git::testing::TrackedRepo tracked;
  tracked.push_from_other("new.nix", "{ }\n", "upstream change");
  start_watching(w.app, tracked.local.path().string(), 40);
  ASSERT_TRUE(wait_until([&] { return w.git().upstream_update_available; }));
  // The watcher never pulls by itself.
  EXPECT_FALSE(tracked.local.exists("new.nix"));
}

// Rebuild-needed checks run a fake `nix` that prints a store path, against a
// test current-system link. The sandbox (whose environment the checks read)
// is made before the application, so the application's tasks end first.
struct RebuildSetup {
  system::nix::test::NixSandbox& sandbox;
  fs::path link;
  // `evaluated` is the system the fake evaluates to, except in directories
  // whose path holds "elsewhere", where it evaluates to `elsewhere`.
  RebuildSetup(system::nix::test::NixSandbox& box, WatcherApp& w, const std::string& evaluated,
               const std::string& elsewhere = "")
      : sandbox(box), link(sandbox.root() / "current-system") {
    sandbox.use_fake_bin();
    sandbox.fake("nix",
                 "case \"$PWD\" in *elsewhere*) echo '" + elsewhere + "' ;; *) echo '" + evaluated + "' ;; esac\n");
    fs::create_symlink(w.store_a, link);
    w.app.manage(std::make_shared<system::nix::HostPaths>(system::nix::HostPaths{.current_system = link}));
  }
};

TEST(Watcher, RebuildNeededResultsAppliedOnlyWhileCurrent) {
  system::nix::test::NixSandbox sandbox;
  WatcherApp w;
  RebuildSetup setup(sandbox, w, fs::canonical(w.store_b).string(), fs::canonical(w.store_a).string());
  ASSERT_TRUE(ui_prefs::set_host_attr(w.app, "my.host"));
  git::testing::GitRepo repo;
  repo.write("flake.nix", "{ }\n");
  repo.commit_all("first");
  const std::string dir = repo.path().string();

  start_watching(w.app, dir, 40);
  ASSERT_TRUE(wait_until([&] { return w.git().rebuild_needed; }));

  logging::LogCapture logs;
  // A build finished while a check ran: its result is dropped.
  const auto revision = git_state::rebuild_needed_check_revision(w.app);
  git_state::invalidate_rebuild_needed(w.app);
  check_rebuild_needed(w.app, "my.host", dir, generation(w.app), revision);
  EXPECT_TRUE(logs.contains("[watcher] discarding rebuild-needed result invalidated by a successful build"));
  EXPECT_FALSE(w.git().rebuild_needed);

  check_rebuild_needed(w.app, "my.host", dir, generation(w.app), git_state::rebuild_needed_check_revision(w.app));
  EXPECT_TRUE(w.git().rebuild_needed);
  EXPECT_TRUE(logs.contains("[watcher] rebuild-needed check result for " + dir + " on my.host: needed"));

  // Another host now configured: stale.
  ASSERT_TRUE(ui_prefs::set_host_attr(w.app, "other"));
  git_state::invalidate_rebuild_needed(w.app);
  check_rebuild_needed(w.app, "my.host", dir, generation(w.app), git_state::rebuild_needed_check_revision(w.app));
  EXPECT_FALSE(w.git().rebuild_needed);
  EXPECT_TRUE(logs.contains("[watcher] discarding stale rebuild-needed result for " + dir));

  // Another directory: the flags are cleared at once and the old result is stale.
  ASSERT_TRUE(ui_prefs::set_host_attr(w.app, "my.host"));
  // (The new directory's own check finds no rebuild needed.)
  const auto old_generation = generation(w.app);
  TempDir other("ravlin-elsewhere");
  w.set_flags(false, true);
  start_watching(w.app, other.path().string(), kFocusedIntervalMs);
  EXPECT_FALSE(w.git().rebuild_needed);
  ASSERT_TRUE(wait_until([&] {
    return logs.contains("[watcher] rebuild-needed check result for " + other.path().string() +
                         " on my.host: not needed");
  }));
  const auto stale_before = count_lines(logs, "[watcher] discarding stale rebuild-needed result for " + dir);
  check_rebuild_needed(w.app, "my.host", dir, old_generation, git_state::rebuild_needed_check_revision(w.app));
  EXPECT_FALSE(w.git().rebuild_needed);
  EXPECT_EQ(count_lines(logs, "[watcher] discarding stale rebuild-needed result for " + dir), stale_before + 1);
}

TEST(Watcher, FailedRebuildNeededCheckIsAWarning) {
  system::nix::test::NixSandbox sandbox;
  WatcherApp w;
  RebuildSetup setup(sandbox, w, "unused");
  setup.sandbox.fake("nix", "echo 'no such attribute' >&2\nexit 1\n");
  logging::LogCapture logs;
  TempDir dir;
  check_rebuild_needed(w.app, "my.host", dir.path().string(), generation(w.app),
                       git_state::rebuild_needed_check_revision(w.app));
  EXPECT_TRUE(
      logs.contains("[watcher] rebuild-needed check failed: Failed to evaluate expected system for host my.host: "
                    "no such attribute"));
  EXPECT_FALSE(w.git().rebuild_needed);
}

TEST(Watcher, ModeOffStillRunsTheRebuildNeededCheck) {
  GatedClock clock;
  system::nix::test::NixSandbox sandbox;
  WatcherApp w(&clock, Options{.auto_update_mode_variable = "off"});
  RebuildSetup setup(sandbox, w, fs::canonical(w.store_a).string());
  ASSERT_TRUE(ui_prefs::set_host_attr(w.app, "my.host"));
  w.set_auto_update_preference(GitAutoUpdate::Automatic);  // the variable's "off" decides
  git::testing::GitRepo repo;
  repo.write("flake.nix", "{ }\n");
  repo.commit_all("first");
  logging::LogCapture logs;
  auto rebuild_checks = [&] { return count_lines(logs, "[watcher] rebuild-needed check result for "); };

  auto settled = [&] {
    clock.wait_until_asleep();
    wait_for_checks(w.app);
  };

  start_watching(w.app, repo.path().string(), 1000);
  settled();
  EXPECT_EQ(rebuild_checks(), 1u);
  EXPECT_TRUE(
      logs.contains("[watcher] rebuild-needed check result for " + repo.path().string() + " on my.host: not needed"));
  clock.advance(59s);
  settled();
  EXPECT_EQ(rebuild_checks(), 1u);
  clock.advance(1s);
  settled();
  EXPECT_EQ(rebuild_checks(), 2u);
  EXPECT_EQ(count_lines(logs, "[watcher] git auto-update check result: "), 0u);
  EXPECT_FALSE(w.git().rebuild_needed);
}

TEST(Watcher, ShutdownStopsThePollAndARunningCheckAtOnce) {
  system::nix::test::NixSandbox sandbox;
  WatcherApp w;
  RebuildSetup setup(sandbox, w, "unused");
  const fs::path started = sandbox.root() / "started";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  // An evaluation that would take ten minutes.
  setup.sandbox.fake("nix", "echo started > '" + started.string() + "'\nexec sleep 600\n");
  ASSERT_TRUE(ui_prefs::set_host_attr(w.app, "my.host"));
  git::testing::GitRepo repo;
  repo.write("flake.nix", "{ }\n");
  repo.commit_all("first");

  start_watching(w.app, repo.path().string(), 40);
  EXPECT_EQ(ravlin::testing::read_file(started), "started\n");  // the check's nix runs
  const auto running = w.app.tasks().running();
  EXPECT_NE(std::ranges::find(running, "watcher-rebuild"), running.end());
  const auto start = std::chrono::steady_clock::now();
  w.app.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_TRUE(w.app.tasks().running().empty());
  EXPECT_FALSE(w.git().rebuild_needed);  // the stopped check changed nothing
}

}  // namespace
}  // namespace ravlin::state::watcher
