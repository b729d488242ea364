#pragma once
// The conversation with the root helper daemon over its Unix socket: one
// request per connection, written as one JSON object and "\n", answered by
// one JSON line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wire/record.hpp"

namespace ravlin::privileged_helper::protocol {

// The daemon's socket.
inline constexpr std::string_view kSocketPath = "/var/run/ravlin/helper.sock";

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
  bool operator==(const HelperResponse&) const = default;
};

const wire::RecordInfo<ActivateStorePathRequest>& wire_info(wire::Tag<ActivateStorePathRequest>);
const wire::UnionInfo<HelperRequest>& wire_info(wire::Tag<HelperRequest>);
const wire::RecordInfo<HelperResponse>& wire_info(wire::Tag<HelperResponse>);

}  // namespace ravlin::privileged_helper::protocol
