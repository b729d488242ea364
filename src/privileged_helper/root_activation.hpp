#pragma once
// Root-activation mode: the administrator prompt re-runs the application
// with "__ravlin-root-activate" as its first argument, and this mode
// activates one generation as root through the shared activation core.
// Everything it has to say goes to its standard output and error, which the
// prompt's caller reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "os/paths.hpp"
#include "privileged_helper/helper_runtime.hpp"

namespace ravlin::privileged_helper::root_activation {

inline constexpr std::string_view kModeArg = "__ravlin-root-activate";

// What the root re-run is asked to do.
struct RootActivationArgs {
  std::string activate_path;                 // --activate
  std::optional<std::string> ssh_auth_sock;  // --ssh-auth-sock
  std::uint32_t uid = 0;                     // --uid
  bool operator==(const RootActivationArgs&) const = default;
};

// The fixed paths the mode touches; only test builds give others.
struct Options {
  helper_runtime::SystemPaths paths;
  std::filesystem::path legacy_sudoers{os::paths::kLegacyActivationSudoers};
};

// Runs the mode with the complete argument list (program name and mode word
// first, then pairs of option and value) and gives the process exit status:
// the script's exit code, -1 when a signal ended it, 1 when the invocation
// was refused or failed ("ravlin root activation failed: …" on standard
// error).
int run(std::span<const std::string> args, const Options& options = {});

// The shell command line of the root re-run: "exec" and the executable, the
// mode word and the options, each argument single-quoted.
std::string shell_command(std::string_view executable, const RootActivationArgs& args);

}  // namespace ravlin::privileged_helper::root_activation
