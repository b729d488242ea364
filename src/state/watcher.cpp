#include "state/watcher.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "db/pool.hpp"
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
#include "utils/panic.hpp"
#include "utils/text.hpp"
#include "wire/codec.hpp"

namespace ravlin::state::watcher {

namespace {

constexpr std::string_view kLogTarget = "ravlin::state::watcher";

using shared_types::GitAutoUpdate;
using shared_types::GitState;
using SteadyTime = std::chrono::steady_clock::time_point;

// The process-wide state of the watcher. Lock order: the thread slot, then
// the watched directory, then (inside the git_state module) the
// rebuild-needed revision, then the GitState lock. The throttle mutexes and
// the warning memory are taken alone.
struct WatcherState {
  std::mutex thread_mu;  // WATCHER_THREAD: also serialises start and stop
  std::optional<std::thread> poll_thread;
  std::uint64_t interval_ms = 0;

  std::mutex dir_mu;  // WATCH_DIR
  std::optional<std::string> dir;

  std::atomic<std::uint64_t> generation{0};  // WATCHER_GENERATION
  std::atomic<bool> active{false};           // WATCHER_ACTIVE

  std::mutex upstream_mu;  // LAST_UPSTREAM_CHECK
  std::optional<std::pair<std::string, SteadyTime>> last_upstream;

  std::mutex rebuild_mu;  // LAST_REBUILD_NEEDED_CHECK
  std::optional<std::pair<std::string, SteadyTime>> last_rebuild;

  std::mutex warned_mu;
  std::optional<std::string> warned_mode;
};

WatcherState& state() {
  static WatcherState* s = new WatcherState();  // outlives detached check threads
  return *s;
}

template <typename F>
std::thread spawn(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error&) {
    ravlin::panic("failed to spawn thread");
  }
}

std::shared_ptr<observable::Observable<GitState>> git_state_observable(const platform::AppHandle& app) {
  return observable::managed<GitState>(app);
}

void set_upstream_update_available(const platform::AppHandle& app, bool value) {
  if (auto obs = git_state_observable(app)) obs->update_if_changed([&](GitState& s) { s.upstream_update_available = value; });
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
  std::lock_guard lock(mu);
  if (last && last->first == dir &&
      std::chrono::duration_cast<std::chrono::seconds>(now - last->second) < period) {
    return true;
  }
  last = std::make_pair(dir, now);
  return false;
}

void maybe_start_upstream_check(const platform::AppHandle& app, const std::string& dir, std::uint64_t gen) {
  auto& s = state();
  if (throttled(s.upstream_mu, s.last_upstream, dir, app.clock().steady_now(), kUpstreamCheckEvery)) return;
  spawn([app, dir, gen] { check_upstream(app, dir, gen); }).detach();
}

void maybe_start_rebuild_needed_check(const platform::AppHandle& app, const std::string& dir, std::uint64_t gen) {
  auto& s = state();
  if (throttled(s.rebuild_mu, s.last_rebuild, dir, app.clock().steady_now(), kRebuildNeededCheckEvery)) return;
  const auto host = ui_prefs::host_attr(app);
  if (!host) return;
  const std::uint64_t revision = git_state::rebuild_needed_check_revision();
  spawn([app, host = *host, dir, gen, revision] { check_rebuild_needed(app, host, dir, gen, revision); }).detach();
}

void poll_loop(platform::AppHandle app, std::chrono::milliseconds interval, std::uint64_t gen) {
  auto& s = state();
  std::optional<std::string> last_seen;
  if (auto built = build_state::get(app); built && built->current_nix_store_path) {
    last_seen = built->current_nix_store_path;
  } else {
    last_seen = build_state::read_current_store_path(app);
  }
  while (s.active.load()) {
    std::optional<std::string> dir;
    {
      std::lock_guard lock(s.dir_mu);
      dir = s.dir;
    }
    const bool external = check_for_external_build(app, last_seen);
    if (dir) check_git_status(app, *dir, external);
    wait_for_next_poll(app, dir, interval, gen);
  }
}

}  // namespace

void start_watching(const platform::AppHandle& app, const std::string& dir, std::uint64_t interval_ms) {
  auto& s = state();
  std::lock_guard thread_lock(s.thread_mu);
  bool differs;
  {
    std::lock_guard lock(s.dir_mu);
    differs = s.dir != dir;
  }
  const std::uint64_t gen = differs ? s.generation.fetch_add(1) + 1 : s.generation.load();
  if (s.poll_thread) {
    s.active.store(false);
    if (s.poll_thread->joinable()) s.poll_thread->join();
    s.poll_thread.reset();
  }
  {
    std::lock_guard lock(s.dir_mu);
    s.dir = dir;
  }
  if (differs) {
    set_upstream_update_available(app, false);
    clear_rebuild_needed(app);
  }
  s.active.store(true);
  s.interval_ms = interval_ms;
  const auto interval = std::chrono::milliseconds(interval_ms);
  s.poll_thread = spawn([app, interval, gen] { poll_loop(app, interval, gen); });
}

void stop_watching() {
  auto& s = state();
  std::lock_guard thread_lock(s.thread_mu);
  s.generation.fetch_add(1);
  if (s.poll_thread) {
    s.active.store(false);
    if (s.poll_thread->joinable()) s.poll_thread->join();
    s.poll_thread.reset();
  }
  std::lock_guard lock(s.dir_mu);
  s.dir.reset();
}

void restart_for_focus(const platform::AppHandle& app, bool focused) {
  const std::string dir = config_dir::get_config_dir(app).value_or(std::string(config_dir::kDefaultConfigDir));
  start_watching(app, dir, focused ? kFocusedIntervalMs : kUnfocusedIntervalMs);
}

bool check_for_external_build(const platform::AppHandle& app, std::optional<std::string>& last_seen) {
  const std::optional<std::string> current = build_state::read_current_store_path(app);
  if (current == last_seen) return false;
  last_seen = current;
  if (build_state::get(app)) {
    // Only a record that can be read is written back; a failure is ignored.
    (void)build_state::modify(app, [&](build_state::BuildState& b) { b.current_nix_store_path = current; });
  }
  auto built = build_state::get(app);
  if (!built) return current.has_value();
  if (!current) return false;
  if (!built->ravlin_built_store_path) return true;
  return *built->ravlin_built_store_path != *current;
}

void check_git_status(const platform::AppHandle& app, const std::string& dir, bool external_build_seen) {
  auto status = git::query::status(dir);
  if (!status) {
    (void)app.emit(kGitStateErrorEvent, wire::to_text(status.error().message()));
    return;
  }
  if (git_state::get(app).git_status == *status && !external_build_seen) return;

  evolve_state::refresh(app, status->changes);

  shared_types::SemanticChangeMap map;
  if (!status->clean_head) {
    auto pool = app.try_state<db::DbPool>();
    if (!pool) ravlin::panic("the history database pool is not managed");
    auto found = summarize::find_existing::for_current_state(*pool, dir);
    map = summarize::group_existing::from_change_sets(found ? std::move(*found)
                                                            : std::vector<summarize::find_existing::FoundSetForCurrent>{});
  }

  drift_notifications::maybe_notify(*status, external_build_seen);

  if (auto obs = git_state_observable(app)) {
    obs->update_if_changed([&](GitState& s) {
      const bool unchanged = s.git_status && *s.git_status == *status;
      s.external_build_detected = external_build_seen || (unchanged && s.external_build_detected);
      s.git_status = *status;
    });
  }
  change_map::update(app, std::move(map));
}

void wait_for_next_poll(const platform::AppHandle& app, const std::optional<std::string>& dir,
                        std::chrono::milliseconds interval, std::uint64_t gen) {
  auto& s = state();
  const utils::Clock& clock = app.clock();
  const SteadyTime deadline = clock.steady_now() + interval;
  if (!dir) {
    while (clock.steady_now() < deadline && s.active.load()) clock.sleep_for(kTick);
    return;
  }
  while (true) {
    if (clock.steady_now() >= deadline || !s.active.load()) return;
    if (auto_update_mode(app) != GitAutoUpdate::Off) maybe_start_upstream_check(app, *dir, gen);
    maybe_start_rebuild_needed_check(app, *dir, gen);
    clock.sleep_for(kTick);
  }
}

GitAutoUpdate auto_update_mode(const platform::AppHandle& app) {
  const char* raw = std::getenv(std::string(kAutoUpdateModeVariable).c_str());
  if (raw == nullptr || !utils::is_valid_utf8(raw)) {
    auto prefs = preferences::try_read(app);
    return prefs ? prefs->git_auto_update : GitAutoUpdate::Off;
  }
  const std::string_view value(raw);
  if (value == "confirm") return GitAutoUpdate::Confirm;
  if (value == "automatic") return GitAutoUpdate::Automatic;
  if (value != "off" && !value.empty()) {
    // Worked out on every 100 ms tick: warn once per value, not ten times a second.
    auto& s = state();
    std::lock_guard lock(s.warned_mu);
    if (s.warned_mode != value) {
      s.warned_mode = std::string(value);
      logging::warn(kLogTarget, "[watcher] ignoring invalid RAVLIN_GIT_AUTO_UPDATE_MODE value: {}", value);
    }
  }
  return GitAutoUpdate::Off;
}

void check_upstream(const platform::AppHandle& app, const std::string& dir, std::uint64_t gen) {
  auto result = git::auto_update::check_auto_update(dir);
  logging::debug(kLogTarget, "[watcher] git auto-update check result: {}",
                 result ? "Ok(" + git::auto_update::debug_text(*result) + ")" : "Err(" + result.error().full_message() + ")");
  if (!result) return;
  auto& s = state();
  std::lock_guard lock(s.dir_mu);
  if (s.generation.load() == gen && s.dir == dir) {
    set_upstream_update_available(app, result->is_fast_forward());
  } else {
    logging::debug(kLogTarget, "[watcher] discarding stale git auto-update result for {}", dir);
  }
}

void check_rebuild_needed(const platform::AppHandle& app, const std::string& host, const std::string& dir,
                          std::uint64_t gen, std::uint64_t revision) {
  auto needed = system::nix::is_rebuild_needed(host, dir, host_paths(app));
  if (!needed) {
    logging::warn(kLogTarget, "[watcher] rebuild-needed check failed: {}", needed.error().full_message());
    return;
  }
  logging::debug(kLogTarget, "[watcher] rebuild-needed check result for {} on {}: {}", dir, host,
                 *needed ? "needed" : "not needed");
  auto& s = state();
  std::lock_guard lock(s.dir_mu);
  if (s.generation.load() == gen && s.dir == dir && ui_prefs::host_attr(app) == host) {
    if (!git_state::set_rebuild_needed_from_check(app, revision, *needed)) {
      logging::debug(kLogTarget, "[watcher] discarding rebuild-needed result invalidated by a successful build");
    }
  } else {
    logging::debug(kLogTarget, "[watcher] discarding stale rebuild-needed result for {}", dir);
  }
}

std::optional<std::string> watched_dir() {
  auto& s = state();
  std::lock_guard lock(s.dir_mu);
  return s.dir;
}

std::uint64_t generation() { return state().generation.load(); }

bool is_running() {
  auto& s = state();
  std::lock_guard lock(s.thread_mu);
  return s.poll_thread.has_value();
}

std::optional<std::uint64_t> interval_ms() {
  auto& s = state();
  std::lock_guard lock(s.thread_mu);
  if (!s.poll_thread) return std::nullopt;
  return s.interval_ms;
}

}  // namespace ravlin::state::watcher
