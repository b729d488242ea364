#pragma once
// The AI command-line programs `claude`, `codex` and `opencode`: which
// arguments each takes, the search path they are found on, and one run of a
// program with the prompt on its standard input.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider_key.hpp"
#include "process/process.hpp"
#include "utils/error.hpp"

namespace ravlin::ai::cli {

enum class CliTool { Claude, Codex, OpenCode };

// "claude", "codex", "opencode": the provider key of each program is its
// name.
std::string_view program_name(CliTool tool);
ProviderKey provider_key(CliTool tool);
// "Claude CLI", "Codex CLI", "OpenCode CLI".
std::string_view display_name(CliTool tool);
// The program of a provider key, for the three command-line providers.
std::optional<CliTool> tool_for_key(ProviderKey key);

// The fixed arguments ("-p", "--output-format", "json" for claude; "--quiet"
// for codex; "-p" for opencode), then "--model" and the model for claude and
// codex when the model is neither empty nor the program's own name. A model
// that begins with "-" would be read as an option and is refused.
Result<std::vector<std::string>> program_arguments(CliTool tool, std::string_view model);

// The search path of the AI programs: the inherited PATH, then
// "$HOME/.local/bin", "$HOME/.cargo/bin", "/usr/local/bin" and
// "/opt/homebrew/bin", joined by ":". Empty entries of PATH (which would
// mean the working directory) are left out.
std::string augmented_path();
std::string augmented_path(std::string_view inherited_path, std::string_view home);

// What the AI programs run with: this process's environment with
// augmented_path() as PATH. As model clients they also get the model API key
// variables this process holds, which every other child goes without.
process::Environment agent_environment();

// Runs the program (looked up on augmented_path(), which is also its PATH;
// the environment is agent_environment(), the working directory inherited)
// with the input on its standard input and answers its standard output,
// untrimmed, with invalid UTF-8 replaced. Errors:
//   "'claude' not found in PATH. Please install it first. ({os error})"
//   "'claude' timed out after 300s" (the program's process group is killed)
//   "'claude' wrote more than 16 MiB, far more than any model's answer, so it
//     was not read." (either output past 16 MiB; the group is killed)
//   "'claude' exited with exit status: 1: {detail}", the detail being the
//     trimmed standard error, else the trimmed standard output, else
//     "(no output)"
//   the system's text when the input could not be written;
//   "'claude' failed: {error}" for any other failure, "claude: cancelled"
//     when `stop` is requested first.
Result<std::string> run_cli_process(std::string_view program, const std::vector<std::string>& args,
                                    std::string_view input, std::chrono::seconds timeout, std::stop_token stop = {});

// How long one call of a program may take.
inline constexpr std::chrono::seconds kCliTimeout{300};

}  // namespace ravlin::ai::cli
