#pragma once
// Helpers the shell command bodies and their twin procedures share: the
// error reporter, the host-and-directory lookup, the switch to a new
// configuration directory and the onboarding's provisional mark.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::commands::helpers {

inline constexpr std::string_view kLogTarget = "ravlin::commands::helpers";

// The failure of a one-shot answer channel: the answering side went away.
struct ChannelClosed {};

// Reports a failed command: writes the error-level event "command error"
// with the fields `command` (the snake_case command name) and `error` (the
// whole chain, outermost first), and gives the error back, chain and payload
// intact and marked as logged (Error::chain_logged), for the body to return.
// The front end is later shown its top-level message only. A text becomes an
// error of that text; a closed channel is "channel closed".
Error capture_err(std::string_view command, Error error);
Error capture_err(std::string_view command, std::string_view error);
Error capture_err(std::string_view command, ChannelClosed);

// A Result with its error through capture_err.
template <typename T>
Result<T> captured(std::string_view command, Result<T> result) {
  if (!result) return std::unexpected(capture_err(command, std::move(result).error()));
  return result;
}

// (host attribute, configuration directory). The directory is made to exist
// first (an administrator prompt for the canonical one; its failure goes
// through capture_err under `command`); then a missing or empty host gives
// the warning "No hostname configured." and the error "No hostname
// configured", not passed through capture_err.
Result<std::pair<std::string, std::string>> get_hostname_and_config_dir(const platform::AppHandle& app,
                                                                        std::string_view command);

// Makes `dir` the directory the application follows: its status into
// GitState (a failure is skipped), the watcher restarted on it at 2500 ms,
// and a fresh, empty evolve session stored (announced with
// "evolve_state_changed").
Result<void> handle_new_config_dir(const platform::AppHandle& app, const std::string& dir);

// Records `dir` as the onboarding's provisional configuration directory;
// a failure is only logged ("Failed to record provisional config dir: {}").
void mark_config_dir_provisional(const platform::AppHandle& app, const std::filesystem::path& dir);

}  // namespace ravlin::commands::helpers
