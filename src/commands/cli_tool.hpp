#pragma once
// Which AI command-line agents are installed, and the models `opencode`
// offers. The programs are looked up on the agents' search path
// (ai::cli::augmented_path), which is also their PATH.

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commands/frame.hpp"
#include "process/process.hpp"
#include "shared_types/core.hpp"

namespace ravlin::commands::cli_tool {

// `check_cli_tools`: `which <tool>` for claude, codex and opencode in turn;
// installed when it exits 0. Never fails.
shared_types::CliToolsState check_cli_tools(std::stop_token stop = {});

// `list_cli_models`: the lines of `opencode models` (trimmed, empty ones
// left out) for the tool "opencode"; an empty list for any other tool or a
// non-zero exit. Fails only when the program cannot be started.
Result<std::vector<std::string>> list_cli_models(std::string_view tool, std::stop_token stop = {});

// The lines of a model listing as list_cli_models answers them.
std::vector<std::string> model_lines(std::string_view output);

}  // namespace ravlin::commands::cli_tool
