#pragma once
// The conversation with the root helper daemon over its Unix socket: one
// request per connection, written as one JSON object and "\n", answered by
// one JSON line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "os/paths.hpp"
#include "shared_types/sync_agent.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "wire/record.hpp"

namespace ravlin::privileged_helper::protocol {

// Begins each line of a reply's output that reports a problem found after
// a successful activation.
inline constexpr std::string_view kWarningPrefix = "ravlin-helper: warning:";

// How long a caller waits for the reply: an activation runs as long as the
// generation's script takes; a status probe answers at once unless the
// daemon is busy with another caller.
inline constexpr std::uint64_t kActivationReadTimeoutSeconds = 1800;
inline constexpr std::uint64_t kStatusReadTimeoutSeconds = 2;

// What the daemon is asked to activate, and for whom.
struct ActivateStorePathRequest {
  std::string activate_path;  // canonical path of the generation's `activate` script
  std::string user_name;
  std::uint32_t user_id = 0;
  std::string home;
  std::optional<std::string> ssh_auth_sock;
  std::string nix_path;
  bool operator==(const ActivateStorePathRequest&) const = default;
};

// Tagged by "op": {"op":"status"} or {"op":"activateStorePath","request":{...}}.
struct HelperRequest {
  // Whether the daemon is up and willing to serve this caller.
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct ActivateStorePath {
    ActivateStorePathRequest request;
    bool operator==(const ActivateStorePath&) const = default;
  };
  std::variant<Status, ActivateStorePath> value = Status{};

  static HelperRequest status() { return HelperRequest{Status{}}; }
  bool operator==(const HelperRequest&) const = default;
};

struct HelperResponse {
  bool ok = false;
  std::int32_t code = 0;
  std::string stdout_text;  // "stdout"
  std::string stderr_text;  // "stderr"
  std::optional<std::string> error;

  // What to show for a failed reply: a non-empty `error`, else a non-empty
  // `stderr`, else the last 20 non-empty lines of `stdout` joined by "\n".
  std::string failure_detail() const;
  // The lines of `stdout` that begin with the warning prefix, whole, in order.
  std::vector<std::string_view> warnings() const;

  bool operator==(const HelperResponse&) const = default;
};

// The rule every activation path must satisfy, on the text as given (nothing
// is resolved): an absolute path without ".." made of the store folder, one
// store item and "activate" (empty and "." segments do not count), and no NUL
// byte, which the system would take for its end. Answers the path, or the
// first rule it breaks:
//   "activation path must not contain a NUL byte"
//   "activation path must be absolute"
//   "activation path must not contain relative components"
//   "activation path must be inside /nix/store"
//   "activation path must end with /activate"
//   "activation path must be directly under a nix store item"
// `store` is the Nix store except in tests (the texts name /nix/store).
Result<std::string> validate_canonical_activate_path(std::string_view path,
                                                     const std::filesystem::path& store = os::paths::kNixStore);

// What a root process runs for an activation path it was handed: the path
// must pass the rule as given, and again once every symbolic link in it is
// resolved, and then name a regular file. Answers the resolved path, which is
// the one to run: a store item that is itself a link cannot lead out of the
// store. Errors: the rule's texts, "failed to resolve activation path <path>"
// (with the system's reason), "activation path <path> resolves to <target>,
// which is not an activate file directly under a nix store item".
Result<std::filesystem::path> resolve_activate_path(std::string_view path,
                                                    const std::filesystem::path& store = os::paths::kNixStore);

// The daemon's refusal of a caller who is not an administrator: nothing was
// run, and the caller may ask for an administrator's password instead.
std::string not_administrator_refusal(std::uint32_t uid);
bool is_not_administrator_refusal(const HelperResponse& reply, std::uint32_t uid);

// The activation request of the calling user for an activate script: the
// path resolved to its canonical form (which must pass the rule), the
// effective user's name ("root" when it cannot be found), the real user id,
// HOME ("" when unset), SSH_AUTH_SOCK (none when unset or empty) and the
// caller's Nix search path. Fails before anything is sent.
Result<ActivateStorePathRequest> current_user_activation_request(
    const std::filesystem::path& activate_path, std::string nix_path,
    const std::filesystem::path& store = os::paths::kNixStore);

// The background agent's LaunchAgent property list: its label, the program,
// the environment block from the launch settings (none without any), the
// start interval (900 s unless given) and its two log files in the user's
// Logs folder under `home`.
std::string sync_agent_plist(std::string_view program_path,
                             const std::optional<shared_types::SyncAgentLaunchConfig>& config,
                             const std::filesystem::path& home);

// XML escaping of the plist's values: & < > " and ' as entities.
using utils::escape_xml;

const wire::RecordInfo<ActivateStorePathRequest>& wire_info(wire::Tag<ActivateStorePathRequest>);
const wire::UnionInfo<HelperRequest>& wire_info(wire::Tag<HelperRequest>);
const wire::RecordInfo<HelperResponse>& wire_info(wire::Tag<HelperResponse>);

}  // namespace ravlin::privileged_helper::protocol
