/*
 * Builds and checks what a caller and the root helper exchange, and writes the background agent's
 * property list. One textual path rule serves both ends: the request builder applies it to the
 * path it resolved, and the resolving function applies it before and after following links. The
 * reply's methods pick displayable text out of its output, and the wire descriptions at the end
 * tie the structs to their JSON names.
 */
#include "privileged_helper/protocol.hpp"

#include <system_error>

#include <fmt/format.h>

#include "os/environment.hpp"
#include "os/files.hpp"
#include "os/processes.hpp"
#include "os/users.hpp"
#include "utils/lexical_path.hpp"
#include "utils/lines.hpp"
#include "utils/text.hpp"

namespace ravlin::privileged_helper::protocol {

using wire::field;

namespace {

constexpr std::size_t kFailureDetailLines = 20;
constexpr std::uint32_t kDefaultStartInterval = 900;

// The name goes into a JSON request, so one that is not valid UTF-8 is replaced by "root" as a
// whole, just like a failed lookup, a missing account or an empty name.
std::string effective_user_name() {
  const auto found = os::user_by_id(os::effective_user_id());
  if (!found || !*found || (*found)->name.empty() || !utils::is_valid_utf8((*found)->name)) return "root";
  return (*found)->name;
}

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
  auto raw = os::environment_variable(name);
  if (!raw || !utils::is_valid_utf8(*raw)) return std::nullopt;
  return raw;
}

}  // namespace

std::string HelperResponse::failure_detail() const {
  // An `error` that is present but empty does not count and falls through to the other streams.
  if (error && !error->empty()) return *error;
  if (!stderr_text.empty()) return stderr_text;
  std::vector<std::string_view> kept;
  for (const auto line : utils::lines(stdout_text, utils::CarriageReturn::AtEveryLineEnd))
    if (!line.empty()) kept.push_back(line);
  // With 25 kept lines this is 5, so indexes 5 to 24 are shown. Comparing first avoids an unsigned
  // wrap when there are fewer than 20.
  const std::size_t first = kept.size() > kFailureDetailLines ? kept.size() - kFailureDetailLines : 0;
  std::string out;
  for (std::size_t i = first; i < kept.size(); ++i) {
    if (i > first) out += '\n';
    out += kept[i];
  }
  return out;
}

// The result holds views rather than copies, so the response must outlive it and its `stdout_text`
// must stay unchanged.
std::vector<std::string_view> HelperResponse::warnings() const {
  std::vector<std::string_view> out;
  for (const auto line : utils::lines(stdout_text, utils::CarriageReturn::AtEveryLineEnd))
    if (line.starts_with(kWarningPrefix)) out.push_back(line);
  return out;
}

Result<std::string> validate_canonical_activate_path(std::string_view path, const std::filesystem::path& store) {
  // Checked on the raw text first, because the later steps turn it into a path that system calls
  // would read only up to the NUL.
  if (path.find('\0') != std::string_view::npos) return fail("activation path must not contain a NUL byte");
  if (!path.starts_with('/')) return fail("activation path must be absolute");
  const std::filesystem::path given{std::string(path)};
  const auto parts = utils::path_components(given);
  // This has to be ruled out for the prefix check to mean anything: /nix/store/../x/activate
  // begins with the store's components yet lies outside it.
  for (const auto& part : parts)
    if (part == "..") return fail("activation path must not contain relative components");
  if (!utils::begins_with_components(given, store)) return fail("activation path must be inside /nix/store");
  if (parts.back() != "activate") return fail("activation path must end with /activate");
  // The two extra components are the store item and the script. /nix/store/abc/activate fits,
  // /nix/store/abc/bin/activate has one too many and /nix/store/activate one too few.
  if (parts.size() != utils::path_components(store).size() + 2)
    return fail("activation path must be directly under a nix store item");
  return std::string(path);
}

Result<std::filesystem::path> resolve_activate_path(std::string_view path, const std::filesystem::path& store) {
  // The text is judged before the file system is touched, so a path that breaks the rule is never
  // looked up.
  TRY_VOID(validate_canonical_activate_path(path, store));
  std::error_code ec;
  // The store itself may sit behind a link (a test's temporary folder does);
  // what counts is where its items really are.
  std::filesystem::path real_store = std::filesystem::canonical(store, ec);
  // A store that cannot be resolved is compared under the name it was given.
  if (ec) real_store = store;
  const std::filesystem::path real = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
  if (ec)
    return fail(
        Error(os_error_text(ec.value())).add_context(fmt::format("failed to resolve activation path {}", path)));
  const std::string real_text = real.string();
  // The rule looks only at text, so a folder named "activate" would satisfy it; this asks the file
  // system.
  const auto regular_file = [&] {
    const auto st = os::stat(real.c_str());
    return st && S_ISREG(st->st_mode);
  };
  // The resolved path is measured against the resolved store, since mixing the two forms would
  // refuse everything under a linked store. If /nix/store/abc links to /tmp/x, the real path is
  // /tmp/x/activate and is refused, whereas a link to another store item passes. The file is
  // examined only when the rule holds.
  if (!validate_canonical_activate_path(real_text, real_store) || !regular_file())
    return fail("activation path {} resolves to {}, which is not an activate file directly under a nix store item",
                path, utils::to_valid_utf8(real_text));
  return real;
}

// This text doubles as a signal: the function below recognises the refusal by comparing it whole.
// Changing the wording means a caller and a daemon built with different texts no longer understand
// each other here.
std::string not_administrator_refusal(std::uint32_t uid) {
  return fmt::format("unauthorized helper client: uid {} is not an administrator", uid);
}

// The uid is part of the comparison, so a refusal naming another user does not match, nor does a
// reply without an `error`.
bool is_not_administrator_refusal(const HelperResponse& reply, std::uint32_t uid) {
  return !reply.ok && reply.error == not_administrator_refusal(uid);
}

Result<ActivateStorePathRequest> current_user_activation_request(const std::filesystem::path& activate_path,
                                                                 std::string nix_path,
                                                                 const std::filesystem::path& store) {
  std::error_code ec;
  // Links are followed before the rule is applied, so a caller may pass a link outside the store,
  // such as a build result, as long as it ends at an item's script. A path that does not exist
  // fails here.
  const std::filesystem::path canonical = std::filesystem::canonical(activate_path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  const std::string text = utils::to_valid_utf8(canonical.string());
  TRY_VOID(validate_canonical_activate_path(text, store));
  ActivateStorePathRequest request;
  request.activate_path = text;
  request.user_name = effective_user_name();
  request.user_id = os::user_id();
  request.home = utf8_env("HOME").value_or("");
  // An empty value is left unset, so the receiver sees no socket instead of an empty name.
  if (auto sock = utf8_env("SSH_AUTH_SOCK"); sock && !sock->empty()) request.ssh_auth_sock = std::move(sock);
  request.nix_path = std::move(nix_path);
  return request;
}

std::string sync_agent_plist(std::string_view program_path,
                             const std::optional<shared_types::SyncAgentLaunchConfig>& config,
                             const std::filesystem::path& home) {
  // A list rather than a map, so that the variables appear in the order they are added. A switch
  // that is off is omitted, not written as "0".
  std::vector<std::pair<std::string_view, std::string>> variables;
  if (config) {
    if (config->config_dir) variables.emplace_back("RAVLIN_SYNC_CONFIG_DIR", *config->config_dir);
    if (config->host_attr) variables.emplace_back("RAVLIN_SYNC_HOST_ATTR", *config->host_attr);
    if (config->sync_pull) variables.emplace_back("RAVLIN_SYNC_PULL", "1");
    if (config->unattended_apply) variables.emplace_back("RAVLIN_UNATTENDED_APPLY", "1");
  }
  // Missing settings and settings without an interval both end at the default.
  const std::uint32_t interval = config && config->start_interval_seconds ? *config->start_interval_seconds
                                                                          : kDefaultStartInterval;
  // launchd takes these paths literally (it expands no "~"), so they are
  // written out in full.
  const std::string logs = escape_xml(utils::to_valid_utf8((home / "Library" / "Logs").string()));

  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += "  <key>Label</key>\n";
  out += fmt::format("  <string>{}</string>\n", shared_types::kSyncAgentLabel);
  out += "  <key>ProgramArguments</key>\n";
  out += "  <array>\n";
  // The program is the array's only element, so spaces in its path do not split it into arguments.
  out += fmt::format("    <string>{}</string>\n", escape_xml(program_path));
  out += "  </array>\n";
  out += "  <key>RunAtLoad</key>\n";
  out += "  <true/>\n";
  // Without variables the key is left out altogether instead of being given an empty dictionary.
  if (!variables.empty()) {
    out += "  <key>EnvironmentVariables</key>\n";
    out += "  <dict>\n";
    for (const auto& [name, value] : variables) {
      out += fmt::format("    <key>{}</key>\n", escape_xml(name));
      out += fmt::format("    <string>{}</string>\n", escape_xml(value));
    }
    out += "  </dict>\n";
  }
  // With SuccessfulExit false, launchd starts the agent again after a failed exit but leaves it
  // alone after a clean one, until the next interval.
  out += "  <key>KeepAlive</key>\n";
  out += "  <dict>\n";
  out += "    <key>SuccessfulExit</key>\n";
  out += "    <false/>\n";
  out += "  </dict>\n";
  out += "  <key>StartInterval</key>\n";
  out += fmt::format("  <integer>{}</integer>\n", interval);
  out += "  <key>StandardOutPath</key>\n";
  out += fmt::format("  <string>{}/ravlin-sync-agent.log</string>\n", logs);
  out += "  <key>StandardErrorPath</key>\n";
  out += fmt::format("  <string>{}/ravlin-sync-agent.err.log</string>\n", logs);
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

// The description is built on the first call and kept for the life of the program, so the returned
// reference stays valid. The same holds for the two below.
const wire::RecordInfo<ActivateStorePathRequest>& wire_info(wire::Tag<ActivateStorePathRequest>) {
  using R = ActivateStorePathRequest;
  static const auto info = wire::record<R>("ActivateStorePathRequest", "",
                                           {
                                               field<&R::activate_path>("activatePath"),
                                               field<&R::user_name>("userName"),
                                               field<&R::user_id>("userId"),
                                               field<&R::home>("home"),
                                               field<&R::ssh_auth_sock>("sshAuthSock"),
                                               field<&R::nix_path>("nixPath"),
                                           });
  return info;
}

const wire::UnionInfo<HelperRequest>& wire_info(wire::Tag<HelperRequest>) {
  using R = HelperRequest;
  // The tag sits in the same object as the alternative's fields, so "op" must not be used as a
  // field name. The activation data stays one level down, under "request".
  static const auto info = wire::tagged_union<R>(
      "HelperRequest", "", wire::Tagging::Internal, "op",
      {
          wire::alternative<R, R::Status>("status", {}),
          wire::alternative<R, R::ActivateStorePath>("activateStorePath",
                                                     {field<&R::ActivateStorePath::request>("request")}),
      });
  return info;
}

const wire::RecordInfo<HelperResponse>& wire_info(wire::Tag<HelperResponse>) {
  using R = HelperResponse;
  // The quoted names are what the other end reads, so a member can be renamed freely but its
  // string cannot. Two differ from their members because `stdout` and `stderr` are macros in the C
  // library.
  static const auto info = wire::record<R>("HelperResponse", "",
                                           {
                                               field<&R::ok>("ok"),
                                               field<&R::code>("code"),
                                               field<&R::stdout_text>("stdout"),
                                               field<&R::stderr_text>("stderr"),
                                               field<&R::error>("error"),
                                           });
  return info;
}

}  // namespace ravlin::privileged_helper::protocol
