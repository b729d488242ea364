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

#include "orpc/router.hpp"
#include "platform/app.hpp"
#include "platform/bridge.hpp"
#include "wire/json.hpp"

namespace ravlin::orpc {

inline constexpr std::string_view kLogTarget = "ravlin::orpc";

// The name under which the bridge delivers procedure calls.
inline constexpr std::string_view kHandleRpcCommand = "handle_rpc";

struct RpcReply {
  int status = 200;
  wire::Value json;  // the output, or the RpcError

  // The reply envelope as JSON text (keys sorted).
  std::string to_text() const;
};

// Answers one call; `request` is the JSON text of the request argument.
// `stop` reaches the handler through its context.
RpcReply handle_rpc(const Router& router, const platform::AppHandle& app, std::string_view request,
                    std::stop_token stop = {});

// The shell command "handle_rpc": reads its argument object (`request`, and
// `channel`, which no procedure uses) and answers the reply envelope's text,
// or the shell's error "invalid args `request` for command `handle_rpc`: ..."
// when the argument object does not hold a request.
std::expected<std::string, std::string> invoke_handle_rpc(const Router& router, const platform::AppHandle& app,
                                                          std::string_view args, std::stop_token stop = {});

// The bridge's command "handle_rpc" for a router. It holds the application
// weakly, as everything the application owns must.
platform::CommandHandler handle_rpc_command(std::shared_ptr<const Router> router, platform::WeakAppHandle app);

}  // namespace ravlin::orpc
