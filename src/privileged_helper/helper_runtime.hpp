#pragma once
// Activating a nix-darwin generation as root, shared by the helper daemon
// and the root-activation mode of `ravlin`: look up the target user, run the
// generation's `activate` script in that user's launchd session with a
// cleared environment, then point the system profile at the generation.
// Also the daemon itself (`run_daemon`).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/paths.hpp"
#include "platform/peer.hpp"
#include "privileged_helper/protocol.hpp"
#include "process/process.hpp"
#include "utils/error.hpp"

namespace ravlin::privileged_helper::helper_runtime {

// The fixed system paths the activation touches. Release builds use the
// defaults; only the test builds of the executables give others.
struct SystemPaths {
  std::filesystem::path store{os::paths::kNixStore};
  std::filesystem::path system_profile{os::paths::kSystemProfile};
  // Root-owned places only; `nix-env` is never looked up on a search path.
  std::vector<std::filesystem::path> nix_env = {std::filesystem::path(os::paths::kDefaultProfileBin) / "nix-env",
                                                std::filesystem::path(os::paths::kCurrentSystemBin) / "nix-env"};
  std::filesystem::path launchctl{os::paths::kLaunchctl};
  std::filesystem::path socket{os::paths::kHelperSocket};
};

struct UserAccount {
  std::string name;
  std::string home;  // UTF-8, invalid bytes replaced
  bool operator==(const UserAccount&) const = default;
};

// The account of a user id: "failed to look up peer account" (with the
// system's reason), "no account found for peer uid N", "peer uid N resolves
// to an account without a name or home".
Result<UserAccount> user_account(std::uint32_t uid);

// launchctl asuser <uid> <activate path>, started with exactly PATH=…,
// HOME=…, USER=…, LOGNAME=… and [SSH_AUTH_SOCK=…] as its environment: root's
// identity in the user's launchd session, and only these variables for the
// script. The path is handed over as the program to run and nothing reads it
// as a variable assignment, which a store item's name with "=" would be
// after `env`.
process::Command activation_command(std::uint32_t uid, const UserAccount& account, std::string_view activate_path,
                                    const std::optional<std::string>& ssh_auth_sock, const SystemPaths& paths = {});

struct ActivationOutcome {
  process::ExitStatus status;
  std::string output;  // standard output and error as written, UTF-8 with replacement

  bool success() const { return status.success(); }
  // The exit code, -1 after a signal.
  int exit_code() const { return status.code.value_or(-1); }
};

// Runs the command with both output streams on one pipe (standard input
// inherited, the environment as the command gives it) and waits for it. Errors: "failed to
// execute activation", "failed to read activation output", "failed to wait
// for activation", each with the system's reason.
Result<ActivationOutcome> run_activation_command(const process::Command& command);

// Points the system profile at the activated generation (the folder of the
// activate script) with `nix-env --set`. Never fails: each problem is one
// warning "failed to update system profile: …".
std::vector<std::string> post_activation_maintenance(std::string_view activate_path, const SystemPaths& paths = {});

// How the daemon is set up. `installed()` is the release configuration.
struct DaemonConfig {
  SystemPaths paths;
  std::filesystem::path legacy_sudoers{os::paths::kLegacyHelperSudoers};
  // The executables allowed to call: the installed `ravlin` and
  // `ravlin-sync-agent`, compared with the peer's executable exactly.
  std::vector<std::filesystem::path> clients;
  // A client's file must be owned by root or this daemon's user and writable
  // by no one else, and every folder above it, up to and including this one,
  // owned by one of them and writable by no one else but the administrators'
  // group. "/" except in tests, whose folders lie in a temporary folder that
  // everyone may write to.
  std::filesystem::path trusted_folder = "/";
  // The console user's login name; a failure counts as "root".
  std::function<Result<std::string>()> console_user;
  // Only members of this group are served.
  std::string admin_group{platform::kAdministratorsGroup};
  // A caller has this long to send its request line, of at most this size.
  std::chrono::milliseconds request_time_limit{10'000};
  std::size_t request_size_limit = 64 * 1024;
  // Connections whose requests are arriving at once. When as many wait for
  // their requests, the one that has waited longest is dropped to make room
  // for a new one, so that idle connections never keep a caller out.
  std::size_t connection_limit = 64;
  // Whether callers are held by process descriptors where the kernel offers
  // them; a test asks for the way of kernels that have none.
  platform::ProcessDescriptors process_descriptors = platform::ProcessDescriptors::WhereOffered;

  static DaemonConfig installed();
};

// Starts the daemon (legacy sudoers rule removed, socket created, owned by
// the console user) and serves connections until the process is stopped:
// status probes at once, activations one at a time in the order they came.
// Returns only a start-up error.
Result<void> run_daemon(const DaemonConfig& config);

}  // namespace ravlin::privileged_helper::helper_runtime
