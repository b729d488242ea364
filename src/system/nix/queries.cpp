/*
 * Answers questions about Nix by running a child process and reading its output, except for the
 * darwin-rebuild lookup, which only looks at the file system. The functions returning an optional
 * or a bool fold failures into "nothing" or false, while those returning a Result pass on the
 * child's stderr. Flake queries run through nix_command with the configuration directory and name
 * the flake as `.#` or through host_attribute.
 */
#include "system/nix/queries.hpp"

#include <filesystem>
#include <system_error>

#include "logging/log.hpp"
#include "os/sys.hpp"
#include "process/process.hpp"
#include "utils/text.hpp"
#include "wire/codec.hpp"
#include "wire/json.hpp"

namespace ravlin::system::nix {

// The result is a view of the caller's bytes, not a copy, so the process output must outlive it.
Result<std::string_view> utf8_output(std::string_view bytes) {
  if (!utils::is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

std::optional<std::string> get_nix_version(const HostPaths& paths) {
  process::Command command("nix", {"--version"});
  process::Environment env = process::current_environment();
  env["PATH"] = get_nix_path_with_login_shell(paths);
  command.env = std::move(env);
  auto out = process::run(command);
  if (!out || !out->status.success()) return std::nullopt;
  // The trimmed view points into the temporary string made by lossy, so it has to be copied within
  // this statement.
  return std::string(utils::trim_unicode(lossy(out->stdout_text)));
}

bool is_nix_installed(const HostPaths& paths) {
  auto out = process::run(process::Command(paths.login_shell.string(), {"-l", "-c", "nix --version"}));
  return out && out->status.success();
}

// Walks the pieces between colons: "/a::/b" tests /a/darwin-rebuild, then darwin-rebuild in the
// working directory, then /b/darwin-rebuild. An empty path or a trailing colon also yields an
// empty piece, and so tests the working directory.
bool is_darwin_rebuild_available_on(std::string_view search_path) {
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = search_path.find(':', start);
    const std::string_view piece = search_path.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // With an error code, a directory that cannot be examined counts as a miss instead of
    // throwing, and the search goes on.
    std::error_code ec;
    const auto candidate = piece.empty() ? std::filesystem::path("darwin-rebuild")
                                         : std::filesystem::path(std::string(piece)) / "darwin-rebuild";
    if (std::filesystem::exists(candidate, ec)) return true;
    if (colon == std::string_view::npos) return false;
    start = colon + 1;
  }
}

bool is_darwin_rebuild_available() { return is_darwin_rebuild_available_on(nix_search_path()); }

Result<std::vector<std::string>> list_darwin_hosts(std::string_view dir) {
  auto command = nix_command(dir);
  // Nix is lazy, so attrNames lists the hosts without evaluating their configurations.
  command.args = {"eval", "--json", ".#darwinConfigurations", "--apply", "builtins.attrNames"};
  const auto out = TRY(run_nix(command));
  if (!out.status.success()) return fail("Failed to list hosts: {}", lossy(out.stderr_text));
  const std::string_view text = TRY(utf8_output(out.stdout_text));
  return wire::from_text<std::vector<std::string>>(text);
}

std::optional<std::string> get_system_primary_user(std::string_view host, std::string_view dir) {
  auto attribute = host_attribute(host, ".config.system.primaryUser");
  if (!attribute) return std::nullopt;
  auto command = nix_command(dir);
  command.args = {"eval", "--json", *attribute};
  auto out = run_nix(command);
  if (!out) return std::nullopt;
  if (!out->status.success()) {
    logging::debug(kLogTarget, "Failed to evaluate system.primaryUser for host {}: {}", host, lossy(out->stderr_text));
    return std::nullopt;
  }
  if (!utils::is_valid_utf8(out->stdout_text)) return std::nullopt;
  // Two layers: the outer result says whether the JSON could be decoded, the inner optional is
  // empty for a JSON null. Both end as nothing for the caller.
  auto user = wire::from_text<std::optional<std::string>>(out->stdout_text);
  if (!user) return std::nullopt;
  return *user;
}

Result<bool> is_rebuild_needed(std::string_view host, std::string_view dir, const HostPaths& paths,
                               std::stop_token stop) {
  const std::string attribute = TRY(host_attribute(host, ".system"));
  auto command = nix_command(dir);
  command.args = {"eval", "--raw", attribute};
  // Only this evaluation gets the stop token; the realpath call below runs without it.
  const auto evaluated = TRY(run_nix(command, stop));
  if (!evaluated.status.success())
    return fail("Failed to evaluate expected system for host {}: {}", host, lossy(evaluated.stderr_text));
  // Both sides are trimmed because realpath ends its line with a newline and `--raw` does not;
  // untrimmed, equal paths would compare as different. The views point into the outputs, which
  // stay alive until the comparison.
  const std::string_view expected = utils::trim_unicode(TRY(utf8_output(evaluated.stdout_text)));

  // A missing link fails here, which tells "never activated" apart.
  const auto resolved = TRY(
      process::run(process::Command("realpath", os::realpath_arguments(paths.current_system.string()))));
  if (!resolved.status.success()) return fail("Failed to read current system symlink: {}", lossy(resolved.stderr_text));
  const std::string_view current = utils::trim_unicode(TRY(utf8_output(resolved.stdout_text)));
  return expected != current;
}

Result<std::string> nix_format(std::string_view dir, std::string_view file) {
  logging::debug(kLogTarget, "Running nix format on file: {}", file);
  auto command = nix_command(dir);
  // Everything after `--` goes to nixfmt and is not read as an option of `nix run`.
  command.args = {"run", "nixpkgs#nixfmt", "--", std::string(file)};
  const auto out = TRY(run_nix(command));
  if (!out.status.success()) return fail("Failed to format with nixfmt: {}", lossy(out.stderr_text));
  return lossy(out.stdout_text);
}

}  // namespace ravlin::system::nix
