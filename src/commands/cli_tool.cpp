/*
 * Asks external programs which AI agents are present and which models one of them offers. Every
 * child process gets the environment from `agent_environment`, so a lookup and a later run search
 * the same places. Model output goes through `model_lines`, which turns raw bytes into a clean
 * list, and a stop token is handed to each process run.
 */
#include "commands/cli_tool.hpp"

#include <fmt/format.h>

#include "ai/cli.hpp"
#include "utils/lines.hpp"
#include "utils/text.hpp"

namespace ravlin::commands::cli_tool {

shared_types::CliToolsState check_cli_tools(std::stop_token stop) {
  const process::Environment env = ai::cli::agent_environment();
  // A `which` that cannot be run counts as not installed, just like one that exits with a non-zero
  // status, so the lookup has no error path.
  const auto installed = [&](ai::cli::CliTool tool) {
    process::Command which("which", {std::string(ai::cli::program_name(tool))});
    which.env = env;
    const auto ran = process::run(which, stop);
    return ran && ran->status.success();
  };
  shared_types::CliToolsState state;
  state.claude = installed(ai::cli::CliTool::Claude);
  state.codex = installed(ai::cli::CliTool::Codex);
  state.opencode = installed(ai::cli::CliTool::OpenCode);
  return state;
}

std::vector<std::string> model_lines(std::string_view output) {
  // The repaired copy must outlive the loop, because the line views point into it; emplace_back
  // then copies each kept line into a string of its own.
  const std::string text = utils::to_valid_utf8(output);
  std::vector<std::string> lines;
  for (std::string_view line : utils::lines(text, utils::CarriageReturn::AtEveryLineEnd)) {
    line = utils::trim_unicode(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

Result<std::vector<std::string>> list_cli_models(std::string_view tool, std::stop_token stop) {
  const std::string program(ai::cli::program_name(ai::cli::CliTool::OpenCode));
  // Any other tool name is answered before a process is started.
  if (tool != program) return std::vector<std::string>{};
  process::Command opencode(program, {"models"});
  opencode.env = ai::cli::agent_environment();
  const auto ran = process::run(opencode, stop);
  if (!ran) {
    // The system's own reason is preferred when the error carries a StartFailure; the pointer is
    // null for other errors, which fall back to their general message.
    const auto* start = ran.error().payload<process::StartFailure>();
    return fail(rephrased(ran.error(), "Failed to run 'opencode models': {}",
                          start != nullptr ? start->system_error : ran.error().message()));
  }
  if (!ran->status.success()) return std::vector<std::string>{};
  return model_lines(ran->stdout_text);
}

}  // namespace ravlin::commands::cli_tool
