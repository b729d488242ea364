/*
 * Runs the background watch over one configuration directory and publishes what it finds.
 * start_watching spawns a task running poll_loop, which tests for an external build, reads the
 * repository status and then waits in short ticks, during which the throttled upstream and
 * rebuild-needed checks are started as separate tasks. All of them share one WatcherState per
 * application. A check carries the directory and generation it was started with, and compares both
 * under the directory lock before it publishes, so results for an earlier directory are dropped.
 * Starting and stopping are serialised by the task slot, and each joins the old poll task before
 * going on.
 */
#include "state/watcher.hpp"

#include <atomic>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/db.hpp"
#include "db/pool.hpp"
#include "env/variables.hpp"
#include "git/query.hpp"
#include "logging/log.hpp"
#include "observable/observable.hpp"
#include "shared_types/git_status.hpp"
#include "state/build_state.hpp"
#include "state/change_map.hpp"
#include "state/config_dir.hpp"
#include "state/drift_notifications.hpp"
#include "state/evolve_state.hpp"
#include "state/git_state.hpp"
#include "state/preferences.hpp"
#include "state/ui_prefs.hpp"
#include "summarize/find_existing.hpp"
#include "summarize/group_existing.hpp"
#include "system/nix/queries.hpp"
#include "utils/task_group.hpp"
#include "utils/text.hpp"
#include "wire/codec.hpp"

namespace ravlin::state::watcher {

namespace {

constexpr std::string_view kLogTarget = "ravlin::state::watcher";

using shared_types::GitAutoUpdate;
using shared_types::GitState;
using SteadyTime = std::chrono::steady_clock::time_point;

// The watcher of one application (managed state). Lock order: the task slot,
// then the watched directory, then (inside the git_state module) the
// rebuild-needed revision, then the GitState lock. The throttle mutexes, the
// check list and the warning memory are taken alone.
struct WatcherState {
  explicit WatcherState(Options o) : options(std::move(o)) {}

  // Fixed when the state is created, so a later change of the environment variable has no effect
  // on this application.
  const Options options;

  std::mutex task_mu;  // also serialises start and stop
  utils::TaskHandle poll_task;
  bool running = false;
  std::uint64_t interval_ms = 0;

  std::mutex dir_mu;
  // None before the first start and after a stop. A check task holds dir_mu while it compares and
  // publishes, so the directory cannot change between the two.
  std::optional<std::string> dir;

  // Tells apart two watches of the same directory. Watching A, then B, then A again gives
  // generations 1, 2 and 3, so a check begun under 1 is dropped although its directory matches
  // again.
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> polls{0};

  std::mutex upstream_mu;
  // The directory is kept beside the time so that a change of directory lifts the throttle at
  // once.
  std::optional<std::pair<std::string, SteadyTime>> last_upstream;

  std::mutex rebuild_mu;
  std::optional<std::pair<std::string, SteadyTime>> last_rebuild;

  std::mutex checks_mu;
  // Handles of the check tasks, kept so that wait_for_checks can join them; finished ones are
  // removed whenever another is added.
  std::vector<utils::TaskHandle> checks;

  std::mutex warned_mu;
  std::optional<std::string> warned_mode;
};

// Finds the application's watcher state or creates it on first use. The early return matters
// because the arguments below are evaluated before the call: without it, every lookup with no
// registered options would read the environment.
std::shared_ptr<WatcherState> state(const platform::AppHandle& app) {
  if (auto existing = app.try_state<WatcherState>()) return existing;
  auto given = app.try_state<Options>();
  return app.state_or_emplace<WatcherState>(given ? *given : Options::from_environment());
}

// Starts a check as a task of the application. The check gets the
// application while it runs; a check that cannot start (the application
// shuts down) is skipped.
template <typename F>
void start_check(const platform::AppHandle& app, WatcherState& s, std::string name, F body) {
  // The task captures only a weak handle, so a check still waiting to run does not keep the
  // application alive, and does nothing once it is gone.
  auto task = app.tasks().spawn(std::move(name), [weak = app.weak(), body = std::move(body)](std::stop_token stop) {
    if (auto app = weak.lock()) body(*app, stop);
  });
  if (!task) {
    logging::debug(kLogTarget, "[watcher] check not started: {}", task.error());
    return;
  }
  std::lock_guard lock(s.checks_mu);
  // Dropping finished handles before adding the new one keeps the list from growing for as long as
  // the watcher runs.
  std::erase_if(s.checks, [](const utils::TaskHandle& t) { return t.done(); });
  s.checks.push_back(std::move(*task));
}

std::shared_ptr<observable::Observable<GitState>> git_state_observable(const platform::AppHandle& app) {
  return observable::managed<GitState>(app);
}

void clear_rebuild_needed(const platform::AppHandle& app) {
  if (auto obs = git_state_observable(app)) obs->update_if_changed([](GitState& s) { s.rebuild_needed = false; });
}

system::nix::HostPaths host_paths(const platform::AppHandle& app) {
  if (auto paths = app.try_state<system::nix::HostPaths>()) return *paths;
  return {};
}

// Whether fewer than `period` whole seconds passed since the last check of
// the same directory; records (dir, now) otherwise.
bool throttled(std::mutex& mu, std::optional<std::pair<std::string, SteadyTime>>& last, const std::string& dir,
               SteadyTime now, std::chrono::seconds period) {
  // Test and record happen under one lock, so two callers cannot both pass for the same period.
  // The cast drops fractions: with a period of 60 s, 59.9 s counts as 59 and is throttled, while
  // 60.0 s passes. A throttled call leaves the recorded time alone, otherwise calls on every tick
  // would postpone the check forever.
  std::lock_guard lock(mu);
  if (last && last->first == dir && std::chrono::duration_cast<std::chrono::seconds>(now - last->second) < period) {
    return true;
  }
  last = std::make_pair(dir, now);
  return false;
}

void maybe_start_upstream_check(const platform::AppHandle& app, WatcherState& s, const std::string& dir,
                                std::uint64_t gen) {
  if (throttled(s.upstream_mu, s.last_upstream, dir, app.clock().steady_now(), kUpstreamCheckEvery)) return;
  start_check(app, s, "watcher-upstream",
              [dir, gen](const platform::AppHandle& task_app, std::stop_token) { check_upstream(task_app, dir, gen); });
}

void maybe_start_rebuild_needed_check(const platform::AppHandle& app, WatcherState& s, const std::string& dir,
                                      std::uint64_t gen) {
  // The throttle comes before the preference lookup, so the host is not read on every tick.
  if (throttled(s.rebuild_mu, s.last_rebuild, dir, app.clock().steady_now(), kRebuildNeededCheckEvery)) return;
  const auto host = ui_prefs::host_attr(app);
  if (!host) return;
  // Taken before the task starts, so that a build or pull during the evaluation makes the revision
  // outdated and the result can be refused.
  const std::uint64_t revision = git_state::rebuild_needed_check_revision(app);
  start_check(app, s, "watcher-rebuild",
              [host = *host, dir, gen, revision](const platform::AppHandle& task_app, std::stop_token stop) {
                check_rebuild_needed(task_app, host, dir, gen, revision, stop);
              });
}

// The poll task. It holds the application weakly and takes it for one pass
// at a time, so that the application can end while the watcher runs.
void poll_loop(const platform::WeakAppHandle& weak, std::chrono::milliseconds interval, std::uint64_t gen,
               std::stop_token stop) {
  // Starts from the store path in the build record when there is one, so a system switched while
  // no watcher ran shows up as a change on the first pass. Without a recorded path the present one
  // is the baseline, and only later switches count.
  std::optional<std::string> last_seen;
  if (auto app = weak.lock()) {
    if (auto built = build_state::get(*app); built && built->current_nix_store_path) {
      last_seen = built->current_nix_store_path;
    } else {
      last_seen = build_state::read_current_store_path(*app);
    }
  }
  while (!stop.stop_requested()) {
    auto app = weak.lock();
    if (!app) return;
    auto s = state(*app);
    std::optional<std::string> dir;
    {
      // The directory is copied and the lock released before the pass, which can be slow and must
      // not hold up a check that wants to publish.
      std::lock_guard lock(s->dir_mu);
      dir = s->dir;
    }
    const bool external = check_for_external_build(*app, last_seen);
    if (dir) check_git_status(*app, *dir, external);
    s->polls.fetch_add(1);
    wait_for_next_poll(*app, dir, interval, gen, stop);
  }
}

// Stops the poll task and waits for it; under the task slot.
void stop_poll_task(WatcherState& s) {
  if (!s.running) return;
  // The request must come before the join, since the loop ends only on a stop request or when the
  // application is gone. The wait between polls notices it within about a tick, but a pass under
  // way is finished first. The poll task must not call this itself, as it would wait for its own
  // end.
  s.poll_task.request_stop();
  s.poll_task.join();
  s.poll_task = {};
  s.running = false;
}

}  // namespace

Options Options::from_environment() {
  Options options;
  auto raw = env::variable(kAutoUpdateModeVariable);
  // A value that is not UTF-8 counts as unset, so the preference decides the mode instead of the
  // value being rejected as invalid.
  if (raw && utils::is_valid_utf8(*raw)) options.auto_update_mode_variable = std::move(*raw);
  return options;
}

void start_watching(const platform::AppHandle& app, const std::string& dir, std::uint64_t interval_ms) {
  auto s = state(app);
  std::lock_guard task_lock(s->task_mu);
  bool differs;
  {
    std::lock_guard lock(s->dir_mu);
    differs = s->dir != dir;
  }
  // Restarting on the same directory keeps the generation, so checks already running may still
  // publish. A different one raises it before the old poll is joined, which makes their results
  // stale from here on.
  const std::uint64_t gen = differs ? s->generation.fetch_add(1) + 1 : s->generation.load();
  // dir_mu must be free during the join: the poll task takes it at the start of each pass, and
  // holding it here could block both for good.
  stop_poll_task(*s);
  {
    std::lock_guard lock(s->dir_mu);
    s->dir = dir;
  }
  // The flags are cleared after the directory is replaced and before the new poll starts. An old
  // check has then either published already, and is wiped here, or will find the generation
  // changed; a result for the new directory cannot be wiped.
  if (differs) {
    git_state::set_upstream_update_available(app, false);
    clear_rebuild_needed(app);
  }
  s->interval_ms = interval_ms;
  const auto interval = std::chrono::milliseconds(interval_ms);
  auto task = app.tasks().spawn("watcher-poll", [weak = app.weak(), interval, gen](std::stop_token stop) {
    poll_loop(weak, interval, gen, stop);
  });
  if (!task) {
    logging::warn(kLogTarget, "[watcher] not started: {}", task.error());
    return;
  }
  s->poll_task = std::move(*task);
  s->running = true;
  logging::debug(kLogTarget, "[watcher] watching {} every {} ms", dir, interval_ms);
}

void stop_watching(const platform::AppHandle& app) {
  auto s = state(app);
  std::lock_guard task_lock(s->task_mu);
  // Raised even though no new watch follows, so checks still running cannot publish after the
  // stop.
  s->generation.fetch_add(1);
  stop_poll_task(*s);
  std::lock_guard lock(s->dir_mu);
  s->dir.reset();
}

void restart_for_focus(const platform::AppHandle& app, bool focused) {
  auto dir = config_dir::get_config_dir(app);
  if (!dir) {
    logging::debug(kLogTarget, "[watcher] not restarted: {}", dir.error());
    return;
  }
  // The loop polls before it waits, so a focus change also brings an immediate pass. With the
  // directory unchanged, running checks and their throttle times carry over.
  start_watching(app, *dir, focused ? kFocusedIntervalMs : kUnfocusedIntervalMs);
}

bool check_for_external_build(const platform::AppHandle& app, std::optional<std::string>& last_seen) {
  const std::optional<std::string> current = build_state::read_current_store_path(app);
  if (current == last_seen) return false;
  // Remembered at once, so a given switch is reported by a single call; check_git_status keeps the
  // resulting flag alive over later polls.
  last_seen = current;
  if (build_state::get(app)) {
    // Only a record that can be read is written back; a failure is ignored.
    (void)build_state::modify(app, [&](build_state::BuildState& b) { b.current_nix_store_path = current; });
  }
  // Read again to judge the record as it stands after the write. Without a record any existing
  // path counts as external. With one, a path equal to the one the application built does not, so
  // its own builds raise no flag.
  auto built = build_state::get(app);
  if (!built) return current.has_value();
  if (!current) return false;
  if (!built->ravlin_built_store_path) return true;
  return *built->ravlin_built_store_path != *current;
}

void check_git_status(const platform::AppHandle& app, const std::string& dir, bool external_build_seen) {
  auto status = git::query::status(dir);
  if (!status) {
    // Only an invalid event name is refused, and this one is constant.
    (void)app.emit(kGitStateErrorEvent, wire::to_text(status.error().message()));
    return;
  }
  // Nothing is recomputed while the status equals the published one, but an external build must
  // get through, because it can happen without any change in the repository.
  if (git_state::get(app).git_status == *status && !external_build_seen) return;

  evolve_state::refresh(app, status->changes);

  // Stays empty for a clean head, and publishing it then removes the groups of changes that are
  // gone. A failed lookup is treated like one that found nothing.
  shared_types::SemanticChangeMap map;
  if (!status->clean_head) {
    auto found = summarize::find_existing::for_current_state(db::managed_pool(app), dir);
    map = summarize::group_existing::from_change_sets(
        found ? std::move(*found) : std::vector<summarize::find_existing::FoundSetForCurrent>{});
  }

  drift_notifications::maybe_notify(app, *status, external_build_seen);

  if (auto obs = git_state_observable(app)) {
    obs->update_if_changed([&](GitState& s) {
      // Compared again inside the update, because the state may have changed since the test above.
      // A flag set by an earlier poll survives while the status is the same; a different status
      // without a new external build resets it.
      const bool unchanged = s.git_status && *s.git_status == *status;
      s.external_build_detected = external_build_seen || (unchanged && s.external_build_detected);
      s.git_status = *status;
    });
  }
  change_map::update(app, std::move(map));
}

void wait_for_next_poll(const platform::AppHandle& app, const std::optional<std::string>& dir,
                        std::chrono::milliseconds interval, std::uint64_t gen, std::stop_token stop) {
  auto s = state(app);
  const utils::Clock& clock = app.clock();
  const SteadyTime deadline = clock.steady_now() + interval;
  if (!dir) {
    // With no directory there is nothing to check, so this only sleeps; sleep_for returns false on
    // a stop request and ends the loop early.
    while (clock.steady_now() < deadline && clock.sleep_for(kTick, stop)) {
    }
    return;
  }
  while (true) {
    // The deadline is tested before any check starts, so an interval of 0 returns at once. At 2500
    // ms and 100 ms ticks there are about 25 rounds.
    if (clock.steady_now() >= deadline || stop.stop_requested()) return;
    // Worked out anew on each tick, so a changed preference takes effect without a restart.
    // Confirm and Automatic both lead to the check.
    if (auto_update_mode(app, s->options.auto_update_mode_variable) != GitAutoUpdate::Off) {
      maybe_start_upstream_check(app, *s, *dir, gen);
    }
    maybe_start_rebuild_needed_check(app, *s, *dir, gen);
    if (!clock.sleep_for(kTick, stop)) return;
  }
}

GitAutoUpdate auto_update_mode(const platform::AppHandle& app, const std::optional<std::string>& variable) {
  // A variable that is set outranks the preference even when empty: "" gives Off although the
  // preference says Automatic. Matching is exact, so "Confirm" is invalid and also gives Off.
  if (!variable) {
    auto prefs = preferences::try_read(app);
    return prefs ? prefs->git_auto_update : GitAutoUpdate::Off;
  }
  const std::string_view value(*variable);
  if (value == "confirm") return GitAutoUpdate::Confirm;
  if (value == "automatic") return GitAutoUpdate::Automatic;
  if (value != "off" && !value.empty()) {
    // Worked out on every 100 ms tick: warn once per value, not ten times a second.
    auto s = state(app);
    std::lock_guard lock(s->warned_mu);
    if (s->warned_mode != value) {
      s->warned_mode = std::string(value);
      logging::warn(kLogTarget, "[watcher] ignoring invalid RAVLIN_GIT_AUTO_UPDATE_MODE value: {}", value);
    }
  }
  return GitAutoUpdate::Off;
}

void check_upstream(const platform::AppHandle& app, const std::string& dir, std::uint64_t gen) {
  auto result = git::auto_update::check_auto_update(dir);
  logging::debug(kLogTarget, "[watcher] git auto-update check result: {}",
                 result ? "Ok(" + git::auto_update::debug_text(*result) + ")" : fmt::format("Err({})", result.error()));
  if (!result) return;
  auto s = state(app);
  // The check itself ran without the lock and only publishing needs it. A failed check has
  // returned above and leaves the flag as it was.
  std::lock_guard lock(s->dir_mu);
  if (s->generation.load() == gen && s->dir == dir) {
    git_state::set_upstream_update_available(app, result->is_fast_forward());
  } else {
    logging::debug(kLogTarget, "[watcher] discarding stale git auto-update result for {}", dir);
  }
}

void check_rebuild_needed(const platform::AppHandle& app, const std::string& host, const std::string& dir,
                          std::uint64_t gen, std::uint64_t revision, std::stop_token stop) {
  auto needed = system::nix::is_rebuild_needed(host, dir, host_paths(app), stop);
  if (!needed) {
    logging::warn(kLogTarget, "[watcher] rebuild-needed check failed: {}", needed.error());
    return;
  }
  logging::debug(kLogTarget, "[watcher] rebuild-needed check result for {} on {}: {}", dir, host,
                 *needed ? "needed" : "not needed");
  auto s = state(app);
  std::lock_guard lock(s->dir_mu);
  // The host is compared too, since the answer holds only for the host it was evaluated for and
  // the preference may have changed meanwhile.
  if (s->generation.load() == gen && s->dir == dir && ui_prefs::host_attr(app) == host) {
    if (!git_state::set_rebuild_needed_from_check(app, revision, *needed)) {
      logging::debug(kLogTarget, "[watcher] discarding rebuild-needed result invalidated by a successful build");
    }
  } else {
    logging::debug(kLogTarget, "[watcher] discarding stale rebuild-needed result for {}", dir);
  }
}

std::optional<std::string> watched_dir(const platform::AppHandle& app) {
  auto s = state(app);
  std::lock_guard lock(s->dir_mu);
  return s->dir;
}

std::uint64_t generation(const platform::AppHandle& app) { return state(app)->generation.load(); }

bool is_running(const platform::AppHandle& app) {
  auto s = state(app);
  // Waits while a start or stop is joining the poll task, so it must not be called from that task.
  std::lock_guard lock(s->task_mu);
  return s->running;
}

std::optional<std::uint64_t> interval_ms(const platform::AppHandle& app) {
  auto s = state(app);
  std::lock_guard lock(s->task_mu);
  if (!s->running) return std::nullopt;
  return s->interval_ms;
}

std::uint64_t polls(const platform::AppHandle& app) { return state(app)->polls.load(); }

void wait_for_checks(const platform::AppHandle& app) {
  auto s = state(app);
  std::vector<utils::TaskHandle> checks;
  {
    std::lock_guard lock(s->checks_mu);
    // Joined from a copy, so the poll task can add further checks meanwhile; those added after the
    // copy are not waited for.
    checks = s->checks;
  }
  for (const auto& check : checks) check.join();
}

}  // namespace ravlin::state::watcher
