#pragma once
// One procedure call: the request envelope read, the procedure found, its
// input decoded (after the request's meta entries), the handler run, and the
// reply envelope made. The reply is always the call's successful result;
// success and failure differ only in its status and the content of its body.
//
// Request (argument `request`), an object or the array [path, input]:
//   {"path": "darwin.evolve", "input": {"json": <input>, "meta": [[3, "key"], ...]}}
// Reply:
//   {"type": "response", "status": 200, "body": {"json": <output or RpcError>}}

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "orpc/error.hpp"
#include "orpc/router.hpp"
#include "platform/app.hpp"
#include "platform/bridge.hpp"
#include "wire/json.hpp"

namespace ravlin::orpc {

inline constexpr std::string_view kLogTarget = "ravlin::orpc";

// The name under which the bridge delivers procedure calls.
inline constexpr std::string_view kHandleRpcCommand = "handle_rpc";

// The reply of one call: its status and the `json` of its body, which is
// the handler's output as its writer wrote it or the error record. The error
// stays a record until the reply is written.
struct RpcReply {
  int status = 200;
  std::variant<std::string, RpcError> body;

  // The reply envelope as JSON text:
  //   {"body":{"json":<output or error>},"status":200,"type":"response"}
  std::string to_text() const;
  // The body's `json` as JSON text: the output exactly as written (records
  // in their declared field order), or the error record in its own.
  std::string json_text() const;
  // The body's `json` as a generic value, for callers that look into it.
  wire::Value json() const;
  // The error record of a failed call, or null.
  const RpcError* error() const { return std::get_if<RpcError>(&body); }
};

// Answers one call; `request` is the JSON text of the request argument.
// `stop` reaches the handler through its context.
RpcReply handle_rpc(const Router& router, const platform::AppHandle& app, std::string_view request,
                    std::stop_token stop = {});

// The shell command "handle_rpc": reads its argument object (`request`, and
// `channel`, which no procedure uses) and answers the reply envelope's text,
// or the shell's error "invalid args `request` for command `handle_rpc`: ..."
// when the argument object does not hold a request.
platform::CommandResult invoke_handle_rpc(const Router& router, const platform::AppHandle& app, std::string_view args,
                                          std::stop_token stop = {});

// The bridge's command "handle_rpc" for a router. It holds the application
// weakly, as everything the application owns must.
platform::CommandHandler handle_rpc_command(std::shared_ptr<const Router> router, platform::WeakAppHandle app);

}  // namespace ravlin::orpc
