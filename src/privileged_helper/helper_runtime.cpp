/*
 * Turns a peer's uid and an activate path into a finished activation. The account looked up for
 * the uid feeds the environment of the launchctl command, that command is run with its output
 * collected, and the same activate path then tells the profile step which generation to set. The
 * functions share no state, so the caller carries values from one to the next. The first and the
 * run step report trouble as errors, while the profile step turns its own into warnings.
 */
#include "privileged_helper/helper_runtime.hpp"

#include <system_error>

#include <fmt/format.h>

#include "os/descriptor.hpp"
#include "os/paths.hpp"
#include "os/users.hpp"
#include "utils/text.hpp"

namespace ravlin::privileged_helper::helper_runtime {

namespace {

Error system_error(std::string_view what, os::Errno err) { return Error(err).add_context(std::string(what)); }

// A start failure of the process module names the program first; here the
// context says which program it was, so the cause is the system's error.
Error start_failure(const Error& error, std::string_view what) {
  // Rebuilding the error from the bare system error keeps the program's name from appearing beside
  // the context, and reattaching the payload lets callers still recognise a start failure.
  if (const auto* start = error.payload<process::StartFailure>()) {
    return Error(start->system_error).with_payload(*start).add_context(std::string(what));
  }
  return Error(error).add_context(std::string(what));
}

}  // namespace

Result<UserAccount> user_account(std::uint32_t uid) {
  const auto found = os::user_by_id(uid);
  if (!found) return fail(system_error("failed to look up peer account", found.error()));
  // The lookup has two layers: the outer one fails when the system cannot answer, the inner one is
  // empty when it answers that there is no such account.
  if (!*found) return fail("no account found for peer uid {}", uid);
  UserAccount account;
  account.name = utils::to_valid_utf8((*found)->name);
  account.home = utils::to_valid_utf8((*found)->home);
  // Both values become HOME, USER and LOGNAME of a script run as root, so an account lacking
  // either is refused here.
  if (account.name.empty() || account.home.empty())
    return fail("peer uid {} resolves to an account without a name or home", uid);
  return account;
}

process::Command activation_command(std::uint32_t uid, const UserAccount& account, std::string_view activate_path,
                                    const std::optional<std::string>& ssh_auth_sock, const SystemPaths& paths) {
  process::Command command(paths.launchctl.string(), {"asuser", std::to_string(uid), std::string(activate_path)});
  process::Environment env = {
      {"PATH", std::string(os::paths::kRootPath)},
      {"HOME", account.home},
      {"USER", account.name},
      {"LOGNAME", account.name},
  };
  if (ssh_auth_sock && !ssh_auth_sock->empty()) env["SSH_AUTH_SOCK"] = *ssh_auth_sock;
  command.env = std::move(env);
  return command;
}

Result<ActivationOutcome> run_activation_command(const process::Command& command) {
  // With both streams on one pipe a single read loop is enough, and the child cannot stall on a
  // second pipe that nobody drains.
  auto child = process::Child::spawn(command, process::Stdio::Inherit, process::Stdio::Pipe, process::Stdio::ToStdout);
  if (!child) return fail(start_failure(child.error(), "failed to execute activation"));

  std::string bytes;
  char chunk[16384];
  // The pipe is emptied before the wait below; waiting first would hang once the output filled the
  // pipe. A read of 0 bytes means every write end is closed, including those inherited by the
  // script's own children.
  for (;;) {
    const auto n = os::read(child->stdout_fd(), chunk, sizeof chunk);
    if (!n) return fail(system_error("failed to read activation output", n.error()));
    if (*n == 0) break;
    bytes.append(chunk, *n);
  }
  child->close_stdout();
  auto status = child->wait();
  if (!status) return fail(Error(status.error()).add_context("failed to wait for activation"));
  // A non-zero exit is still a result, not an error. Converting only now keeps a multi-byte
  // character that was split between two chunks intact.
  return ActivationOutcome{*status, utils::to_valid_utf8(bytes)};
}

std::vector<std::string> post_activation_maintenance(std::string_view activate_path, const SystemPaths& paths) {
  const auto warn = [](const Error& error) {
    return std::vector<std::string>{"failed to update system profile: " + error.full_message()};
  };
  const std::filesystem::path script{std::string(activate_path)};
  // A bare "activate" has no parent, and "/" is its own parent; neither names a generation.
  if (!script.has_parent_path() || script.parent_path() == script) return warn(Error("activation path has no parent"));
  const std::filesystem::path store_path = script.parent_path();

  std::optional<std::filesystem::path> nix_env;
  // The first candidate that can be examined wins, so list order is preference. The check follows
  // links, so a dangling one is passed over.
  for (const auto& candidate : paths.nix_env) {
    std::error_code ec;
    (void)std::filesystem::status(candidate, ec);
    if (!ec) {
      nix_env = candidate;
      break;
    }
  }
  if (!nix_env) return warn(Error("nix-env not found in root-owned profile directories"));

  process::Command command(nix_env->string(), {"-p", paths.system_profile.string(), "--set", store_path.string()});
  command.env = process::Environment{{"PATH", std::string(os::paths::kRootPath)}};
  auto ran = process::run(command);
  if (!ran) return warn(start_failure(ran.error(), "failed to execute nix-env"));
  // Starting nix-env and its exit status are checked separately; only here is its standard error
  // worth quoting.
  if (!ran->status.success())
    return warn(
        Error(fmt::format("nix-env --set failed: {}", utils::trim_unicode(utils::to_valid_utf8(ran->stderr_text)))));
  return {};
}

}  // namespace ravlin::privileged_helper::helper_runtime
