#pragma once
// The prepared `nix` command of every question the application asks Nix
// about the installation or the configuration (builds and activations have
// runners of their own), and the search paths Nix processes get.
//
// Every `nix` made here runs with PATH = the Nix search path and with the
// "nix-command" and "flakes" features switched on through NIX_CONFIG (added
// to the user's own NIX_CONFIG), so it works whatever the user's own Nix
// configuration says. A few commands (the
// version query, the darwin-rebuild prefetch) take the login shell's PATH
// instead, because that is where a fresh installation becomes visible.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "os/paths.hpp"
#include "process/process.hpp"
#include "utils/error.hpp"

namespace ravlin::system::nix {

inline constexpr std::string_view kLogTarget = "ravlin::system::nix";

// The features every `nix` the application starts needs, as NIX_CONFIG
// holds them when the user's environment has no NIX_CONFIG.
inline constexpr std::string_view kNixConfig = "experimental-features = nix-command flakes";

// NIX_CONFIG for a `nix` the application starts: the user's own NIX_CONFIG
// (access tokens, substituters, features of their own) with the two
// features added after it ("extra-experimental-features", which adds to
// whatever the lines before set), or kNixConfig when the user has none.
std::string nix_config_for(std::optional<std::string_view> inherited);

// Sets NIX_CONFIG in a child's environment from the NIX_CONFIG it holds.
void add_nix_features(process::Environment& env);

// Fixed places on the machine that the toolchain queries read. Production
// code uses the defaults; tests point them into temporary folders.
struct HostPaths {
  // Runs "-l -c <command>" to see the user's login environment.
  std::filesystem::path login_shell{os::paths::kLoginShell};
  // The link to the running nix-darwin system.
  std::filesystem::path current_system{os::paths::kCurrentSystem};
};

// The Nix search path for an inherited PATH: the five directories where Nix,
// nix-darwin and Homebrew put their programs, then ":" and the inherited PATH
// when it is set, valid UTF-8 and not empty.
std::string nix_search_path_for(std::optional<std::string_view> inherited_path);

// The Nix search path of this process, worked out from the PATH it has at
// the call. The program never changes its own PATH, so every call of a run
// gives the same value; a test that puts a fake program first on PATH is
// seen by every command made after it.
std::string nix_search_path();

// A `nix` command, not started: PATH = the Nix search path, NIX_CONFIG from
// nix_config_for, everything else inherited, working directory = `dir` made absolute
// (a directory that cannot be normalised is used as given; a missing one
// then fails when the command starts). Callers add the arguments.
process::Command nix_command(std::string_view dir);

// True when the text holds the failure of a first `nix` run on a machine
// that raced another over creating the state folders of the store:
// "error: creating symlink from '/nix/var/nix/gcroots/profiles' to
// '/nix/var/nix/profiles': File exists" and its like (a folder or link under
// the state folder that appeared while this run was creating it).
bool is_state_folder_race(std::string_view error_text);

// Runs a `nix` command to completion (or until `stop` is requested, as
// process::run does). A failure that is the state-folder race of a fresh
// machine is run once more, and that run's outcome is the result: the other
// process has finished creating the folders by then.
Result<process::Output> run_nix(const process::Command& command, std::stop_token stop = {});

// The PATH the user's login shell sets up ("-l -c 'echo $PATH'"), run afresh
// on every call; the Nix search path when the shell fails or prints nothing.
std::string get_nix_path_with_login_shell(const HostPaths& paths = {});

// A host name as a flake attribute: a JSON string literal, so that names with
// dots or other special characters still select exactly one host. Fails for
// a name that is not valid UTF-8.
Result<std::string> quote_host(std::string_view host);

// ".#darwinConfigurations." + the quoted host + `rest` (for example
// ".system"). Fails as quote_host does.
Result<std::string> host_attribute(std::string_view host, std::string_view rest);

// Process output as text for a message: invalid UTF-8 replaced.
std::string lossy(std::string_view bytes);

// The line of `nix`'s error output that says what went wrong, trimmed: the
// first that begins with "error:" (indentation aside) and says more than
// that (a bare "error:" heads a trace whose own "error:" line holds the
// reason); else the first line that is not blank; none when every line is.
// Warnings ("warning: ...", also "warning: error: ..." about a download that
// is tried again) are passed over.
std::optional<std::string> nix_error_line(std::string_view output);

}  // namespace ravlin::system::nix
