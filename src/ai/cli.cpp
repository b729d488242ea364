/*
 * Runs a model's command-line program as a child process and returns what it wrote to standard
 * output. The tool decides the program's name and, through program_arguments, its flags;
 * run_cli_process takes both along with the input, which goes to standard input. The child gets an
 * environment with a widened search path and the model keys. Nothing is kept between calls.
 */
#include "ai/cli.hpp"

#include "env/variables.hpp"
#include "http_client/client.hpp"
#include "os/paths.hpp"
#include "process/process.hpp"
#include "utils/text.hpp"

namespace ravlin::ai::cli {

// Goes by way of the provider key, so the program and its provider share one name.
std::string_view program_name(CliTool tool) { return key_name(provider_key(tool)); }

ProviderKey provider_key(CliTool tool) {
  switch (tool) {
    case CliTool::Claude:
      return ProviderKey::Claude;
    case CliTool::Codex:
      return ProviderKey::Codex;
    case CliTool::OpenCode:
      return ProviderKey::OpenCode;
  }
  // Reached only by a value outside the enumeration, as the switch returns for each tool.
  return ProviderKey::Claude;
}

std::string_view display_name(CliTool tool) {
  switch (tool) {
    case CliTool::Claude:
      return "Claude CLI";
    case CliTool::Codex:
      return "Codex CLI";
    case CliTool::OpenCode:
      return "OpenCode CLI";
  }
  return "Claude CLI";
}

std::optional<CliTool> tool_for_key(ProviderKey key) {
  switch (key) {
    case ProviderKey::Claude:
      return CliTool::Claude;
    case ProviderKey::Codex:
      return CliTool::Codex;
    case ProviderKey::OpenCode:
      return CliTool::OpenCode;
    default:
      return std::nullopt;
  }
}

Result<std::vector<std::string>> program_arguments(CliTool tool, std::string_view model) {
  std::vector<std::string> args;
  switch (tool) {
    case CliTool::Claude:
      args = {"-p", "--output-format", "json"};
      break;
    case CliTool::Codex:
      args = {"--quiet"};
      break;
    case CliTool::OpenCode:
      args = {"-p"};
      return args;  // takes no model
  }
  // A model equal to the program's name, like an empty one, selects no particular model, so the
  // program uses its own default.
  if (model.empty() || model == program_name(tool)) return args;
  // A leading dash could make the program take the model for an option.
  if (model.starts_with('-')) return fail("Invalid model for {}: '{}'", display_name(tool), model);
  args.emplace_back("--model");
  args.emplace_back(model);
  return args;
}

std::string augmented_path(std::string_view inherited_path, std::string_view home) {
  std::vector<std::string> entries;
  std::size_t pos = 0;
  // Empty entries are dropped, so ":/a::/b" gives "/a" and "/b"; in a search path an empty entry
  // would mean the current directory. The added directories go last, so a program found through
  // the inherited path wins.
  while (pos <= inherited_path.size()) {
    std::size_t colon = inherited_path.find(':', pos);
    if (colon == std::string_view::npos) colon = inherited_path.size();
    if (colon > pos) entries.emplace_back(inherited_path.substr(pos, colon - pos));
    pos = colon + 1;
  }
  entries.push_back(std::string(home) + "/.local/bin");
  entries.push_back(std::string(home) + "/.cargo/bin");
  entries.emplace_back(os::paths::kUsrLocalBin);
  entries.emplace_back(os::paths::kHomebrewBin);
  std::string joined;
  for (const auto& e : entries) {
    if (!joined.empty()) joined.push_back(':');
    joined += e;
  }
  return joined;
}

std::string augmented_path() {
  return augmented_path(env::variable("PATH").value_or(""), env::variable("HOME").value_or(""));
}

process::Environment agent_environment() {
  process::Environment env = process::current_environment();
  env["PATH"] = augmented_path();
  // Only variables that are set are copied; the others are not created as empty ones.
  for (std::string_view name : process::kModelKeyVariables) {
    if (auto value = env::variable(name)) env[std::string(name)] = std::move(*value);
  }
  return env;
}

Result<std::string> run_cli_process(std::string_view program, const std::vector<std::string>& args,
                                    std::string_view input, std::chrono::seconds timeout, std::stop_token stop) {
  process::Command command{std::string(program), args};
  command.env = agent_environment();
  command.stdin_data = std::string(input);
  command.timeout = timeout;
  // A program's answer is a model's reply: bounded as one read over HTTP is.
  command.max_output_bytes = http_client::kDefaultMaxBodyBytes;

  auto ran = process::run(command, stop);
  if (!ran) {
    if (const auto* start = ran.error().payload<process::StartFailure>()) {
      return fail("'{}' not found in PATH. Please install it first. ({})", program, start->system_error);
    }
    // After a stop the error goes back as it is, not reworded as a failure of the program.
    if (stop.stop_requested()) return fail(std::move(ran.error()));
    return fail(rephrased(ran.error(), "'{}' failed: {}", program, ran.error().message()));
  }
  // Time-out and size are judged before the exit status, so the message names the cause and not
  // merely how the process ended.
  if (ran->timed_out) return fail("'{}' timed out after {}s", program, timeout.count());
  if (ran->too_large) {
    // Shifting by 20 bits turns bytes into MiB: 16777216 becomes 16.
    return fail("'{}' wrote more than {} MiB, far more than any model's answer, so it was not read.", program,
                http_client::kDefaultMaxBodyBytes >> 20);
  }
  if (ran->stdin_error) return fail(os_error_text(*ran->stdin_error));
  std::string out = utils::to_valid_utf8(ran->stdout_text);
  if (!ran->status.success()) {
    const std::string err = utils::to_valid_utf8(ran->stderr_text);
    // The view points into err or out, so both must live until the message is built. Standard
    // error is preferred, then standard output, as some programs report failures there.
    std::string_view detail = utils::trim_unicode(err);
    if (detail.empty()) detail = utils::trim_unicode(out);
    if (detail.empty()) detail = "(no output)";
    return fail("'{}' exited with {}: {}", program, ran->status.describe(), detail);
  }
  return out;
}

}  // namespace ravlin::ai::cli
