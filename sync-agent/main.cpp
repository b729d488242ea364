// ravlin-sync-agent: started by launchd for the logged-in user. One run
// either checks that the root helper daemon answers (no configuration
// directory given), or fast-forwards the configuration repository when
// asked, builds the host's system and, when unattended activation is on,
// has the helper activate it. Settings arrive only as environment variables
// of the launch entry; progress goes to standard output, warnings and
// failures to standard error.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "os/descriptor.hpp"
#include "os/environment.hpp"
#include "os/paths.hpp"
#include "os/processes.hpp"
#include "platform/folders.hpp"
#include "privileged_helper/client.hpp"
#include "privileged_helper/helper_runtime.hpp"
#include "privileged_helper/protocol.hpp"
#include "process/process.hpp"
#include "rebuild/out_link.hpp"
#include "utils/files.hpp"
#include "utils/json_string.hpp"
#include "utils/text.hpp"
#if defined(RAVLIN_TEST_BUILD)
#include "privileged_helper/test_build_config.hpp"
#endif

namespace ravlin::sync_agent {

namespace {

namespace protocol = privileged_helper::protocol;
namespace client = privileged_helper::client;

// Where the agent reaches the daemon and the store; only test builds change
// them.
struct Setup {
  std::filesystem::path socket{os::paths::kHelperSocket};
  std::filesystem::path store{os::paths::kNixStore};
};

// A write that fails has nowhere else to be reported.
void write_fd(int fd, std::string_view text) { (void)os::write_all(fd, text); }

void progress(std::string_view text) { write_fd(os::kStandardOutput, fmt::format("ravlin-sync-agent: {}\n", text)); }
void warning(std::string_view text) { write_fd(os::kStandardError, fmt::format("ravlin-sync-agent: {}\n", text)); }

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
  auto raw = os::environment_variable(name);
  if (!raw || !utils::is_valid_utf8(*raw)) return std::nullopt;
  return raw;
}

bool exactly_one(const char* name) { return os::environment_variable(name) == "1"; }

// The search path of `git` and `nix`: the inherited PATH as it is (even
// empty), or the fixed root path when there is none.
std::string get_nix_path() { return utf8_env("PATH").value_or(std::string(os::paths::kRootPath)); }

bool env_flag_enabled() { return exactly_one("RAVLIN_UNATTENDED_APPLY"); }

// Runs a program on the agent's own output streams and waits for it.
Result<void> run_command_in_dir(const std::string& program, std::vector<std::string> args,
                                const std::optional<std::filesystem::path>& dir) {
  process::Command command(program, std::move(args));
  auto env = process::current_environment();
  env["PATH"] = get_nix_path();
  env["NIX_CONFIG"] = "experimental-features = nix-command flakes";
  command.env = std::move(env);
  command.cwd = dir;
  auto child = TRY(
      process::Child::spawn(command, process::Stdio::Null, process::Stdio::Inherit, process::Stdio::Inherit));
  const auto status = TRY(child.wait());
  if (!status.success()) return fail("{} failed with exit code {}", program, status.code.value_or(-1));
  return {};
}

// The commit the repository is at, for the record of what was activated.
std::string head_commit(const std::string& dir) {
  process::Command command("git", {"-C", dir, "rev-parse", "HEAD"});
  auto env = process::current_environment();
  env["PATH"] = get_nix_path();
  command.env = std::move(env);
  auto ran = process::run(command);
  if (!ran || !ran->status.success()) return "unknown";
  const auto hash = utils::trim_unicode(ran->stdout_text);
  return hash.empty() ? "unknown" : std::string(hash);
}

int probe(const Setup& setup) {
  auto reply = client::request_with_timeout(protocol::HelperRequest::status(), protocol::kStatusReadTimeoutSeconds,
                                            setup.socket);
  if (!reply) {
    warning(fmt::format("helper unavailable: {}", reply.error()));
    return 1;
  }
  if (!reply->ok) {
    warning(fmt::format("helper unhealthy: {}", reply->failure_detail()));
    return 2;
  }
  progress("helper ready");
  progress("no RAVLIN_SYNC_CONFIG_DIR configured; readiness probe only");
  return 0;
}

Result<void> sync(const Setup& setup, const std::string& config_dir) {
  const auto host = utf8_env("RAVLIN_SYNC_HOST_ATTR");
  if (!host) return fail("RAVLIN_SYNC_HOST_ATTR is required");
  if (exactly_one("RAVLIN_SYNC_PULL")) TRY_VOID(run_command_in_dir("git", {"-C", config_dir, "pull", "--ff-only"}, {}));

  const auto out_link = TRY(
      rebuild::out_link::prepare_out_link(rebuild::out_link::kSyncResult, platform::UserFolders::from_environment()));
  std::string target = ".#darwinConfigurations.";
  utils::append_json_string(target, *host);
  target += ".system";
  TRY_VOID(run_command_in_dir(
      "nix", {"build", target, "--out-link", utils::to_valid_utf8(out_link.string()), "--show-trace", "--verbose"},
      std::filesystem::path(config_dir)));
  const std::string store_path = TRY(rebuild::out_link::resolve_out_link(out_link, setup.store));

  if (!env_flag_enabled()) {
    rebuild::out_link::cleanup_out_link(out_link);
    progress("build completed; unattended activation disabled");
    return {};
  }
  // Pulled code is about to run as root: say which commit it came from.
  progress(fmt::format("activating {} built from commit {}", store_path, head_commit(config_dir)));
  auto request = TRY(protocol::current_user_activation_request(std::filesystem::path(store_path) / "activate",
                                                               get_nix_path(), setup.store));
  const auto reply = TRY(client::activate_store_path(std::move(request), setup.socket));
  if (!reply.ok) return fail("activation failed ({}): {}", reply.code, reply.failure_detail());
  for (const auto line : reply.warnings()) warning(line);
  rebuild::out_link::cleanup_out_link(out_link);
  rebuild::out_link::remove_legacy_result_link(config_dir, setup.store);
  progress("build and activation completed");
  return {};
}

int run(const Setup& setup) {
  const auto config_dir = utf8_env("RAVLIN_SYNC_CONFIG_DIR");
  if (!config_dir || config_dir->empty()) return probe(setup);
  if (auto done = sync(setup, *config_dir); !done) {
    write_fd(os::kStandardError, fmt::format("ravlin-sync-agent failed: {}\n", done.error()));
    return 1;
  }
  return 0;
}

}  // namespace

}  // namespace ravlin::sync_agent

int main() {
  // Before anything else: the root helper serves only a client no other
  // process of the user can debug or load code into.
  (void)ravlin::os::close_to_debuggers();  // the helper refuses a client where it failed
  ravlin::process::ignore_sigpipe();
  ravlin::sync_agent::Setup setup;
#if defined(RAVLIN_TEST_BUILD)
  auto config = ravlin::privileged_helper::test_build::Config::load();
  if (!config) {
    const std::string line = fmt::format("ravlin-sync-agent failed: {}\n", config.error());
    (void)ravlin::os::write(ravlin::os::kStandardError, line.data(), line.size());  // nowhere else to report to
    return 1;
  }
  const auto paths = config->paths();
  setup.socket = paths.socket;
  setup.store = paths.store;
#endif
  return ravlin::sync_agent::run(setup);
}
