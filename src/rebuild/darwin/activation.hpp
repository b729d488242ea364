#pragma once
// Running a built generation's `activate` script as root, and turning a
// failed run into the object the front end shows. Two routes: the root
// helper daemon over its socket (when the caller allows it and the daemon is
// enabled with its socket in place), else the administrator prompt, which
// re-runs this program in its root-activation mode through `osascript`. A
// socket nobody listens on falls back to the prompt; any other helper
// failure does not, since the first activation may still be running.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/paths.hpp"
#include "platform/app.hpp"
#include "privileged_helper/service.hpp"
#include "utils/error.hpp"
#include "wire/json.hpp"

namespace ravlin::rebuild::darwin {

// The outcome of one activation run.
struct ActivationOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t code = 0;  // -1: ended by a signal, or the helper gave no answer
  bool success = false;
  bool operator==(const ActivationOutput&) const = default;
};

// Where the routes lead: the daemon's registration and socket, the prompt
// program, this program's executable for the root re-run (the running one
// when absent) and the user the prompt's run activates for (this process's
// real user when absent). Only tests give other values than the
// application's.
struct ActivationHost {
  privileged_helper::service::ServiceHost service;
  std::filesystem::path osascript{os::paths::kOsascript};
  std::optional<std::filesystem::path> executable;
  std::filesystem::path store{os::paths::kNixStore};
  std::optional<std::uint32_t> uid;

  // The managed ActivationHost when one is registered, else the
  // application's ServiceHost with the release paths.
  static ActivationHost of(const platform::AppHandle& app);
};

// Runs the script (blocking until it has ended) through the helper when
// `allow_helper` and the daemon is enabled with its socket present, else
// through the prompt. Errors: "failed to build helper activation request",
// "Failed to resolve current executable: <reason>", "Failed to run
// osascript: <reason>".
Result<ActivationOutput> run_activate_with_path(std::string_view activate_path, bool allow_helper,
                                                const ActivationHost& host);

// The failure class ("user_cancelled", "app_management",
// "authorization_denied", "generic_error") and its message.
struct ActivationErrorClass {
  std::string_view name;
  std::string message;
  bool operator==(const ActivationErrorClass&) const = default;
};
ActivationErrorClass classify_activate_error(const ActivationOutput& output);

// The end object of a failed activation of an apply whose log is at
// `log_path`: `code`, `error`, `error_type`, `system_untouched` and, except
// for a cancelled prompt, `log_file`.
wire::Value handle_activation_error(const ActivationOutput& output, const std::filesystem::path& log_path);

// The shell text of a command line as it goes into the prompt's AppleScript
// string: backslashes doubled, then a backslash before each double quote.
std::string escape_applescript_string(std::string_view text);

// Lines split at "\n" with a trailing "\r" dropped; a final line feed starts
// no further line.
std::vector<std::string_view> output_lines(std::string_view text);

}  // namespace ravlin::rebuild::darwin
