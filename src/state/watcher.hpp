#pragma once
// Keeps the application's picture of the configuration directory current.
// One background poll task notices systems built outside the application,
// reads the repository status and publishes what changed (GitState, the
// evolve session, the change map, a drift notification), and while it waits
// for the next poll starts two slower checks as tasks of their own, each
// throttled: whether the upstream branch can be fast-forwarded, and whether
// the running system differs from what the configuration builds now.
//
// A check result is applied only while the watched directory and the
// watcher's generation are those it was started with (and, for the
// rebuild-needed check, no build or pull came in between).
//
// Time is the application clock (app.clock()); the system profile, the
// current-system link and the watcher's options come from managed state when
// tests register their own (state::build_state::SystemProfile,
// system::nix::HostPaths, watcher::Options). Everything the watcher keeps
// belongs to its application.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "git/auto_update.hpp"
#include "platform/app.hpp"
#include "shared_types/prefs.hpp"
#include "utils/error.hpp"

namespace ravlin::state::watcher {

// Poll intervals: a focused main window, and one in the background.
inline constexpr std::uint64_t kFocusedIntervalMs = 2500;
inline constexpr std::uint64_t kUnfocusedIntervalMs = 15000;
inline constexpr std::chrono::milliseconds kTick{100};
inline constexpr std::chrono::seconds kUpstreamCheckEvery{300};
inline constexpr std::chrono::seconds kRebuildNeededCheckEvery{60};

inline constexpr std::string_view kAutoUpdateModeVariable = "RAVLIN_GIT_AUTO_UPDATE_MODE";
inline constexpr std::string_view kGitStateErrorEvent = "git_state_error";

// Settings of the watcher. Tests register their own in the application's
// managed state; otherwise they are read from the environment when the
// application's watcher is first used.
struct Options {
  // The value of RAVLIN_GIT_AUTO_UPDATE_MODE; none when unset (or not UTF-8).
  std::optional<std::string> auto_update_mode_variable;

  static Options from_environment();
};

// Starts the application's watcher on the directory, or restarts it with a
// new interval or directory (the old poll task is stopped and joined first).
// A new directory starts a new generation and clears the upstream and
// rebuild-needed flags. The poll runs as the task "watcher-poll" of the
// application; the checks as "watcher-upstream" and "watcher-rebuild".
void start_watching(const platform::AppHandle& app, const std::string& dir, std::uint64_t interval_ms);

// Stops the watcher and waits for its poll task.
void stop_watching(const platform::AppHandle& app);

// The desktop shell's restart on a focus change of the main window: the
// configured directory (config_dir::get_config_dir), 2500 ms focused, 15000
// ms not. While the directory cannot be looked up, the watcher is left as it
// is.
void restart_for_focus(const platform::AppHandle& app, bool focused);

// One external-build test against the last seen store path of the system
// profile (updated here).
bool check_for_external_build(const platform::AppHandle& app, std::optional<std::string>& last_seen_store_path);

// One status pass over the directory.
void check_git_status(const platform::AppHandle& app, const std::string& dir, bool external_build_seen);

// Waits out one interval (or until `stop`), starting the throttled checks
// meanwhile.
void wait_for_next_poll(const platform::AppHandle& app, const std::optional<std::string>& dir,
                        std::chrono::milliseconds interval, std::uint64_t generation, std::stop_token stop);

// The bodies of the two check tasks.
void check_upstream(const platform::AppHandle& app, const std::string& dir, std::uint64_t generation);
// A stop request ends the rebuild-needed check's evaluation.
void check_rebuild_needed(const platform::AppHandle& app, const std::string& host, const std::string& dir,
                          std::uint64_t generation, std::uint64_t revision, std::stop_token stop = {});

// The auto-update mode for a value of RAVLIN_GIT_AUTO_UPDATE_MODE: when set,
// "off", "confirm" or "automatic" exactly (empty or anything else is "off",
// with one warning per value); when unset, the preference `gitAutoUpdate`
// ("off" when unreadable).
shared_types::GitAutoUpdate auto_update_mode(const platform::AppHandle& app,
                                             const std::optional<std::string>& variable);

// What a test needs to see of the application's watcher.
std::optional<std::string> watched_dir(const platform::AppHandle& app);
std::uint64_t generation(const platform::AppHandle& app);
bool is_running(const platform::AppHandle& app);
// The poll interval of the running watcher.
std::optional<std::uint64_t> interval_ms(const platform::AppHandle& app);
// How many poll passes (external-build test and status) have finished.
std::uint64_t polls(const platform::AppHandle& app);
// Waits for the check tasks started so far.
void wait_for_checks(const platform::AppHandle& app);

}  // namespace ravlin::state::watcher
