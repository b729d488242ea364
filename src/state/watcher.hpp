#pragma once
// Keeps the application's picture of the configuration directory current.
// One background poll thread notices systems built outside the application,
// reads the repository status and publishes what changed (GitState, the
// evolve session, the change map, a drift notification), and while it waits
// for the next poll starts two slower checks on threads of their own, each
// throttled: whether the upstream branch can be fast-forwarded, and whether
// the running system differs from what the configuration builds now.
//
// A check result is applied only while the watched directory and the
// watcher's generation are those it was started with (and, for the
// rebuild-needed check, no build or pull came in between).
//
// Time is the application clock (app.clock()); the system profile and the
// current-system link come from managed state when tests register their own
// (state::build_state::SystemProfile, system::nix::HostPaths).

#include <chrono>
#include <cstdint>
#include <optional>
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

// Starts the watcher on the directory, or restarts it with a new interval or
// directory (the old poll thread is joined first). A new directory starts a
// new generation and clears the upstream and rebuild-needed flags.
void start_watching(const platform::AppHandle& app, const std::string& dir, std::uint64_t interval_ms);

// Stops the watcher and waits for its poll thread.
void stop_watching();

// The desktop shell's restart on a focus change of the main window: the
// configured directory (or "/etc/nix-darwin"), 2500 ms focused, 15000 ms not.
void restart_for_focus(const platform::AppHandle& app, bool focused);

// One external-build test against the last seen store path of the system
// profile (updated here).
bool check_for_external_build(const platform::AppHandle& app, std::optional<std::string>& last_seen_store_path);

// One status pass over the directory.
void check_git_status(const platform::AppHandle& app, const std::string& dir, bool external_build_seen);

// Waits out one interval, starting the throttled checks meanwhile.
void wait_for_next_poll(const platform::AppHandle& app, const std::optional<std::string>& dir,
                        std::chrono::milliseconds interval, std::uint64_t generation);

// The bodies of the two check threads.
void check_upstream(const platform::AppHandle& app, const std::string& dir, std::uint64_t generation);
void check_rebuild_needed(const platform::AppHandle& app, const std::string& host, const std::string& dir,
                          std::uint64_t generation, std::uint64_t revision);

// The auto-update mode: RAVLIN_GIT_AUTO_UPDATE_MODE when set ("off",
// "confirm" or "automatic" exactly; empty or anything else is "off"),
// otherwise the preference `gitAutoUpdate` ("off" when unreadable).
shared_types::GitAutoUpdate auto_update_mode(const platform::AppHandle& app);

// What a test needs to see of the process-wide state.
std::optional<std::string> watched_dir();
std::uint64_t generation();
bool is_running();
// The poll interval of the running watcher.
std::optional<std::uint64_t> interval_ms();

}  // namespace ravlin::state::watcher
