/*
 * Runs an activation script with root rights and sorts a failed run into an error class with a
 * payload. run_activate_with_path picks the route: it asks the helper daemon first when that is
 * allowed and ready, and otherwise builds an AppleScript that osascript runs. Both routes end in
 * the same ActivationOutput, so the code after them need not know which one ran. A returned Error
 * means that a route could not be set up or started, while a script that ran and failed comes back
 * as an output with success false. classify_activate_error reads the text of such an output, and
 * handle_activation_error builds the payload from the class it finds.
 */
#include "rebuild/darwin/activation.hpp"

#include <fmt/format.h>
#include <array>

#include "env/variables.hpp"
#include "logging/log.hpp"
#include "os/processes.hpp"
#include "platform/executable.hpp"
#include "privileged_helper/client.hpp"
#include "privileged_helper/protocol.hpp"
#include "privileged_helper/root_activation.hpp"
#include "process/process.hpp"
#include "system/nix/command.hpp"
#include "utils/lines.hpp"
#include "utils/text.hpp"

namespace ravlin::rebuild::darwin {

namespace fs = std::filesystem;
namespace helper = privileged_helper;

namespace {

constexpr std::string_view kLog = "ravlin::rebuild::darwin";

// fs::canonical needs the path to exist and reports failure through ec instead of throwing. The
// given text is then passed on unchanged, so a missing script shows up later as a failed
// activation.
std::string canonical_or_given(std::string_view path) {
  std::error_code ec;
  auto resolved = fs::canonical(fs::path(path), ec);
  return ec ? std::string(path) : resolved.string();
}

// An error set by the helper replaces its stderr text, because classification and the user's
// message read stderr_text and would otherwise miss the reason.
ActivationOutput from_reply(const helper::protocol::HelperResponse& reply) {
  return ActivationOutput{.stdout_text = reply.stdout_text,
                          .stderr_text = reply.error ? *reply.error : reply.stderr_text,
                          .code = reply.code,
                          .success = reply.ok};
}

// An unset, empty or non-UTF-8 value counts as no socket, so the root run gets either a usable
// string or nothing.
std::optional<std::string> ssh_auth_sock() {
  auto value = env::variable("SSH_AUTH_SOCK");
  if (!value || value->empty() || !utils::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The command is quoted twice: shell_command builds the shell text, then escape_applescript_string
// makes that text fit inside the AppleScript string literal. Leaving out the second step would let
// a double quote in the command end the literal early.
Result<ActivationOutput> run_prompt(const std::string& activate_path, const ActivationHost& host) {
  fs::path executable;
  if (host.executable) {
    executable = *host.executable;
  } else {
    auto found = platform::current_executable();
    if (!found)
      return fail(rephrased(found.error(), "Failed to resolve current executable: {}", found.error().message()));
    executable = *found;
  }
  const helper::root_activation::RootActivationArgs args{
      .activate_path = activate_path, .ssh_auth_sock = ssh_auth_sock(), .uid = host.uid.value_or(os::user_id())};
  const std::string command = helper::root_activation::shell_command(utils::to_valid_utf8(executable.native()), args);
  const std::string script = "do shell script \"" + escape_applescript_string(command) +
                             "\" with administrator privileges";
  logging::info(kLog, "[darwin] Running interactive activation via root re-exec of the app binary");
  process::Command osascript(host.osascript.string(), {"-e", script});
  osascript.own_process_group = false;  // the prompt belongs to this session
  auto out = process::run(osascript);
  // Only a failure to run osascript is an Error. A cancelled prompt or a failing script is a
  // finished process and goes on as an output to be classified.
  if (!out) return fail(rephrased(out.error(), "Failed to run osascript: {}", out.error().message()));
  // The streams may hold any bytes, so they are made valid UTF-8 before they reach logs and
  // payloads. A status without an exit code becomes -1.
  ActivationOutput result{.stdout_text = utils::to_valid_utf8(out->stdout_text),
                          .stderr_text = utils::to_valid_utf8(out->stderr_text),
                          .code = out->status.code.value_or(-1),
                          .success = out->status.success()};
  logging::info(kLog, "[darwin] activate completed: code={}, success={}", result.code, result.success);
  return result;
}

// The comparison is case-sensitive: callers pass text that is already lowercased, so the phrases
// must be lowercase too.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

}  // namespace

ActivationHost ActivationHost::of(const platform::AppHandle& app) {
  // A registered host is returned as a copy and wins over the defaults, which lets other paths be
  // put in place without touching the callers.
  if (auto managed = app.try_state<ActivationHost>()) return *managed;
  ActivationHost host;
  host.service = helper::service::ServiceHost::of(app);
  return host;
}

std::string escape_applescript_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Backslashes have to be doubled before quotes are escaped. For the input a"b\c this pass gives
  // a"b\\c and the next one a\"b\\c. In the reverse order the backslash put before the quote would
  // itself be doubled, and the quote would close the literal.
  for (char c : text)
    if (c == '\\') out += "\\\\";
    else out += c;
  std::string quoted;
  quoted.reserve(out.size());
  for (char c : out) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

std::vector<std::string_view> output_lines(std::string_view text) {
  return utils::split_lines(text, utils::CarriageReturn::AtEveryLineEnd);
}

Result<ActivationOutput> run_activate_with_path(std::string_view activate_path, bool allow_helper,
                                                const ActivationHost& host) {
  const std::string path = canonical_or_given(activate_path);
  bool use_helper = false;
  if (!allow_helper) {
    logging::info(kLog, "[darwin] Skipping privileged helper for App Management-sensitive activation");
  } else {
    const auto status = helper::service::status(host.service);
    // Both conditions are needed: an authorized daemon without its socket cannot be reached, and a
    // socket without authorization is not used.
    use_helper = status.authorized && status.socket_available;
  }
  if (use_helper) {
    auto request = helper::protocol::current_user_activation_request(path, system::nix::nix_search_path(), host.store);
    if (!request) return fail(std::move(request.error()).add_context("failed to build helper activation request"));
    // The id is copied here because the request is moved into the message on the next line, and
    // the refusal check further down still needs it.
    const std::uint32_t uid = request->user_id;
    helper::protocol::HelperRequest message{helper::protocol::HelperRequest::ActivateStorePath{std::move(*request)}};
    auto reply = helper::client::request_with_timeout(message, helper::protocol::kActivationReadTimeoutSeconds,
                                                      host.service.socket);
    if (reply && helper::protocol::is_not_administrator_refusal(*reply, uid)) {
      // The helper ran nothing: an administrator's password may still do.
      logging::info(kLog,
                    "[darwin] privileged helper refused a user who is not an administrator; falling back to "
                    "osascript: {}",
                    reply->failure_detail());
      return run_prompt(path, host);
    }
    // Any other reply is final, even one reporting failure: the helper has answered, so running
    // the script again through the prompt could activate twice.
    if (reply) return from_reply(*reply);
    // Only a failed connection shows that the request never reached the helper. After a timeout or
    // a broken read the script may be at work, so the result is a failed output rather than a
    // second run.
    if (!helper::client::is_connect_failure(reply.error())) {
      return ActivationOutput{
          .stdout_text = "",
          .stderr_text = fmt::format("Privileged helper activation did not return a response: {}. Activation may "
                                     "still be running; ravlin did not fall back to the password prompt.",
                                     reply.error()),
          .code = -1,
          .success = false};
    }
    logging::info(kLog, "[darwin] privileged helper socket was stale; falling back to osascript: {}", reply.error());
  }
  return run_prompt(path, host);
}

// The first matching group wins, so the order of the tests decides for text that fits several.
// Both streams are searched, and the newline between them keeps a phrase from matching across the
// join. For example, "User canceled." gives user_cancelled, and "Operation not permitted" contains
// "not permitted" and gives authorization_denied.
ActivationErrorClass classify_activate_error(const ActivationOutput& output) {
  const std::string text = utils::ascii_lowercase(output.stderr_text + "\n" + output.stdout_text);
  if (contains_any(text, {"user canceled"})) return {"user_cancelled", "Activation cancelled by user"};
  if (contains_any(text, {"permission denied when trying to update apps", "requires permission to update your apps",
                          "grant the permission for your terminal emulator in system settings",
                          "privacy & security > app management"}))
    return {"app_management", "App Management permission is required to update managed app bundles."};
  if (contains_any(text, {"authorization failed", "not authorized", "authorization denied", "not permitted",
                          "you do not have permission", "authentication failed", "is not an administrator"}))
    return {"authorization_denied", "Authorization denied — administrator credentials required."};
  return {"generic_error", fmt::format("Activation failed (exit code {})", output.code)};
}

wire::Value handle_activation_error(const ActivationOutput& output, const fs::path& log_path) {
  const auto cls = classify_activate_error(output);
  const std::string details = utils::last_lines(output.stderr_text, 10, utils::CarriageReturn::AtEveryLineEnd);
  const std::string log_file = utils::to_valid_utf8(log_path.native());
  wire::Value payload = wire::Value::object();
  payload["ok"] = false;
  // The branches compare the names that classify_activate_error returns. A name changed there but
  // not here would drop into the generic branch.
  if (cls.name == "authorization_denied") {
    logging::error(kLog, "[darwin] Activation failed: authorization denied. Details: {}", details);
    // Denied and cancelled runs get the fixed codes -129 and -128 in place of output.code, so both
    // look the same whichever route ran.
    payload["code"] = -129;
    payload["log_file"] = log_file;
    payload["system_untouched"] = false;
    payload["error"] = fmt::format("{}\n\nDetails:\n{}", cls.message, details);
  } else if (cls.name == "user_cancelled") {
    logging::info(kLog, "[darwin] Activation cancelled by user");
    logging::error(kLog, "[darwin] osascript stderr: {}", output.stderr_text);
    payload["code"] = -128;
    // A cancelled prompt is the one class reported as leaving the system untouched. The others may
    // have failed after the script had begun its changes.
    payload["system_untouched"] = true;
    payload["error"] = cls.message;
  } else if (cls.name == "app_management") {
    logging::error(kLog, "[darwin] Activation failed: {}", cls.message);
    payload["code"] = output.code;
    payload["log_file"] = log_file;
    payload["system_untouched"] = false;
    payload["error"] = cls.message;
  } else {
    logging::error(kLog, "[darwin] Activation failed (code={}): {}", output.code,
                   details.empty() ? output.stderr_text : details);
    payload["code"] = output.code;
    payload["log_file"] = log_file;
    payload["system_untouched"] = false;
    payload["error"] = fmt::format("Activation failed (exit code {}):\n{}", output.code, details);
  }
  payload["error_type"] = std::string(cls.name);
  return payload;
}

}  // namespace ravlin::rebuild::darwin
