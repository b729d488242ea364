#pragma once
// Small questions to the Nix toolchain: is Nix installed, which version, can
// darwin-rebuild be found, which hosts does the flake define, who is a host's
// primary user, does the running system differ from the configuration; and
// formatting one file with nixfmt.
//
// Every call starts its child process (or none), waits for it on the calling
// thread and returns; nothing is cached or retried. Callers on an
// asynchronous runtime run these where blocking is allowed.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "system/nix/command.hpp"
#include "utils/error.hpp"

namespace ravlin::system::nix {

// `nix --version` with the login shell's PATH: its trimmed output, or nothing
// when it cannot start or exits non-zero.
std::optional<std::string> get_nix_version(const HostPaths& paths = {});

// Whether "nix --version" succeeds inside the login shell (whose start-up
// files decide where `nix` is found).
bool is_nix_installed(const HostPaths& paths = {});

// Whether some directory of the Nix search path holds "darwin-rebuild"
// (any kind of entry, links followed). Starts no process.
bool is_darwin_rebuild_available();
// The same test over a given search path (pieces separated by ":", an empty
// piece meaning the working directory).
bool is_darwin_rebuild_available_on(std::string_view search_path);

// The names of the flake's `darwinConfigurations`, in Nix's order.
Result<std::vector<std::string>> list_darwin_hosts(std::string_view dir);

// The host's `system.primaryUser`; nothing when it is null or cannot be read.
std::optional<std::string> get_system_primary_user(std::string_view host, std::string_view dir);

// Whether the host's system store path differs from where the current-system
// link resolves to. Nothing is built. A stop request ends the evaluation
// ("nix: cancelled").
Result<bool> is_rebuild_needed(std::string_view host, std::string_view dir, const HostPaths& paths = {},
                               std::stop_token stop = {});

// Runs nixfmt on the file (relative to `dir` unless absolute), which rewrites
// it in place; answers nixfmt's standard output.
Result<std::string> nix_format(std::string_view dir, std::string_view file);

// Output of a child process that is going to be parsed: must be UTF-8.
Result<std::string_view> utf8_output(std::string_view bytes);

}  // namespace ravlin::system::nix
