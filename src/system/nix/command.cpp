/*
 * Prepares the environment and arguments of `nix` child processes and makes sense of what they
 * print. nix_command copies the current environment, then replaces PATH and NIX_CONFIG through
 * nix_search_path_for and nix_config_for, which work only on the values passed to them. run_nix
 * executes such a command and lets is_state_folder_race judge the error text to decide on a second
 * run. The other helpers turn host names into attribute paths and raw output into message text.
 * Nothing is remembered between calls.
 */
#include "system/nix/command.hpp"

#include <fmt/format.h>

#include "env/variables.hpp"
#include "logging/log.hpp"
#include "os/paths.hpp"
#include "utils/lines.hpp"
#include "utils/text.hpp"

namespace ravlin::system::nix {

std::string nix_search_path_for(std::optional<std::string_view> inherited_path) {
  std::string path(os::paths::kNixSearchPath);
  // Appending an empty PATH would leave a trailing ':', and an empty PATH element stands for the
  // current directory.
  if (inherited_path && !inherited_path->empty() && utils::is_valid_utf8(*inherited_path)) {
    path += ':';
    path += *inherited_path;
  }
  return path;
}

std::string nix_search_path() {
  const auto inherited = env::variable("PATH");
  return nix_search_path_for(inherited ? std::optional<std::string_view>(*inherited) : std::nullopt);
}

std::string nix_config_for(std::optional<std::string_view> inherited) {
  if (!inherited || utils::trim_unicode(*inherited).empty()) return std::string(kNixConfig);
  // For "cores = 4" without a line end, the result is "cores = 4", a line feed, then
  // "extra-experimental-features = nix-command flakes". Without the line feed the two settings
  // would run together. Putting "extra-" in front works only while kNixConfig is a single setting
  // that begins with its name.
  std::string config(*inherited);
  if (!config.ends_with('\n')) config += '\n';
  config += "extra-";
  config += kNixConfig;
  return config;
}

void add_nix_features(process::Environment& env) {
  // The user's value is taken from `env`, not from the process, so `env` must already hold the
  // inherited variables.
  const auto found = env.find("NIX_CONFIG");
  env["NIX_CONFIG"] = nix_config_for(found != env.end() ? std::optional<std::string_view>(found->second)
                                                        : std::nullopt);
}

process::Command nix_command(std::string_view dir) {
  process::Command command("nix");
  process::Environment env = process::current_environment();
  env["PATH"] = nix_search_path();
  add_nix_features(env);
  command.env = std::move(env);
  auto normalized = utils::normalize_path_input(dir);
  command.cwd = normalized ? *normalized : std::filesystem::path(std::string(dir));
  return command;
}

bool is_state_folder_race(std::string_view error_text) {
  for (std::string_view line : utils::lines(error_text, utils::CarriageReturn::BeforeLineFeed)) {
    line = utils::trim_unicode(line);
    // Seven is the length of "error: ". The prefix is optional here, so a bare "creating ..." line
    // matches too.
    if (line.starts_with("error: ")) line.remove_prefix(7);
    if (line.starts_with("creating ") && line.find("'/nix/var/nix/") != std::string_view::npos &&
        line.ends_with(": File exists")) {
      return true;
    }
  }
  return false;
}

Result<process::Output> run_nix(const process::Command& command, std::stop_token stop) {
  auto out = TRY(process::run(command, stop));
  // A command that could not start has already returned through TRY. The second run's result is
  // returned unexamined, so there are at most two runs.
  if (out.status.success() || out.timed_out || !is_state_folder_race(out.stderr_text)) return out;
  logging::warn(kLogTarget, "nix raced another process creating its state folders; running it once more: {}",
                lossy(utils::trim_unicode(out.stderr_text)));
  return process::run(command, stop);
}

std::string get_nix_path_with_login_shell(const HostPaths& paths) {
  process::Command shell(paths.login_shell.string(), {"-l", "-c", "echo $PATH"});
  if (auto out = process::run(shell); out && out->status.success()) {
    const std::string_view printed = utils::trim_unicode(out->stdout_text);
    if (!printed.empty()) return std::string(printed);
  }
  return nix_search_path();
}

Result<std::string> quote_host(std::string_view host) {
  if (!utils::is_valid_utf8(host)) return fail("host name is not valid UTF-8");
  std::string quoted;
  quoted.reserve(host.size() + 2);
  quoted += '"';
  for (const char ch : host) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall under the c <
    // 0x20 test; as unsigned it is 195 and is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\b':
        quoted += "\\b";
        break;
      case '\f':
        quoted += "\\f";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (c < 0x20) {
          quoted += fmt::format("\\u{:04x}", c);
        } else {
          quoted += ch;
        }
    }
  }
  quoted += '"';
  return quoted;
}

Result<std::string> host_attribute(std::string_view host, std::string_view rest) {
  const std::string quoted = TRY(quote_host(host));
  return fmt::format(".#darwinConfigurations.{}{}", quoted, rest);
}

std::string lossy(std::string_view bytes) { return utils::to_valid_utf8(bytes); }

std::optional<std::string> nix_error_line(std::string_view output) {
  constexpr std::string_view kError = "error:";
  std::optional<std::string_view> first_text;
  for (std::string_view line : utils::lines(output, utils::CarriageReturn::BeforeLineFeed)) {
    line = utils::trim_unicode(line);
    if (line.empty()) continue;
    if (line.starts_with(kError) && !utils::trim_unicode(line.substr(kError.size())).empty()) return std::string(line);
    // Kept only as a fallback, and the search goes on: for the lines "warning: x", "error:" and
    // "error: y" the result is "error: y".
    if (!first_text) first_text = line;
  }
  if (!first_text) return std::nullopt;
  return std::string(*first_text);
}

}  // namespace ravlin::system::nix
