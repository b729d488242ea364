#pragma once
// The default configuration directory "/etc/nix-darwin": only the
// administrator may create it, so it is made (and handed to the current
// user) through an administrator prompt of `osascript`.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "os/paths.hpp"
#include "process/process.hpp"
#include "utils/error.hpp"

namespace ravlin::storage::canonical_config {

// What the canonical directory's preparation works on. Production uses the
// defaults; tests give another directory, an environment whose PATH finds a
// fake `osascript`, and a user name.
struct Options {
  std::filesystem::path dir{os::paths::kConfigDir};
  // The environment of `osascript`; nothing: this process's.
  std::optional<process::Environment> env;
  // The current user's login name; nothing: from the account database.
  std::function<Result<std::string>()> user_name;
};

// Whether the path names the canonical directory: both are resolved to
// canonical absolute paths (following links; a path that cannot be resolved
// is compared as given) and compared component by component.
bool is_canonical_config_path(const std::filesystem::path& path,
                              const std::filesystem::path& canonical = std::filesystem::path(os::paths::kConfigDir));

// Text quoted for the shell: wrapped in single quotes, each single quote
// written as '\''.
std::string shell_quote(std::string_view text);

// The AppleScript that runs the script with administrator privileges.
std::string admin_applescript(std::string_view shell_script);

// Makes the canonical directory exist and belong to the current user. A
// directory whose owner-write bit is set counts as ready (no prompt).
// Errors: "Failed to resolve username: {}", "Failed to run privileged setup
// for {dir}: {}", "Administrator approval is required to configure {dir}."
// (the prompt was cancelled), "Failed to configure {dir}: {detail}".
Result<void> ensure_canonical_dir_ready(const Options& options = {});

}  // namespace ravlin::storage::canonical_config
