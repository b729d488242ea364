#pragma once
// git's credential helpers, run by this program: libgit2 has no support for
// them. The helpers configured for a URL ("credential.helper" and
// "credential.<url>.helper") are asked in configuration order with git's
// "get" protocol; the first answer that gives a password wins.

#include <git2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/process.hpp"

namespace ravlin::git::credential_helper {

struct Credential {
  std::string username;
  std::string password;
};

// The helper commands that apply to the URL, in the order git asks them (an
// empty value clears the ones before it).
std::vector<std::string> helpers_for(git_config* config, std::string_view url);

// The shell command line git runs for a helper value and an action ("get").
std::string helper_command_line(std::string_view helper, std::string_view action);

// The text written to a helper: protocol, host (with port) and, when known,
// the user name, each as "key=value", ended by an empty line.
std::string helper_request(std::string_view url, std::optional<std::string_view> username);

// Asks the configured helpers; none when no helper applies or none answers
// with a password. `env` is the helpers' environment (none: this process's).
std::optional<Credential> fill(git_config* config, std::string_view url, std::optional<std::string_view> username,
                               const std::optional<process::Environment>& env = std::nullopt);

}  // namespace ravlin::git::credential_helper
