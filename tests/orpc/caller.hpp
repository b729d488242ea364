#pragma once
// Calls procedures of a router the way the front end does: a request
// envelope with the input as its "json" member, through the procedure frame.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "orpc/frame.hpp"
#include "orpc/router.hpp"
#include "platform/app.hpp"
#include "testing/printers.hpp"
#include "wire/json.hpp"

namespace ravlin::orpc::test {

struct Caller {
  const Router& router;
  const platform::AppHandle& app;

  RpcReply call(std::string_view path, std::string_view input = "null") const {
    return handle_rpc(router, app, fmt::format(R"({{"path":"{}","input":{{"json":{}}}}})", path, input));
  }
  // The answer of a call expected to succeed.
  wire::Value ok(std::string_view path, std::string_view input = "null") const {
    RpcReply reply = call(path, input);
    EXPECT_EQ(reply.status, 200) << path << " " << input << ": " << reply.json().dump();
    return reply.json();
  }
  // The message of a call expected to end as an internal error.
  std::string failure(std::string_view path, std::string_view input = "null") const {
    RpcReply reply = call(path, input);
    EXPECT_EQ(reply.status, 500) << path << ": " << reply.json().dump();
    EXPECT_EQ(reply.json().value("code", ""), "INTERNAL_SERVER_ERROR") << reply.json().dump();
    return reply.json().is_object() ? reply.json().value("message", "") : std::string("<none>");
  }
};

// Error-level lines whose message starts with `message` ("command error",
// "orpc error"), optionally only those of one log target.
inline std::size_t errors_logged(const logging::LogCapture& logs, std::string_view message,
                                 std::string_view target = {}) {
  std::size_t n = 0;
  for (const auto& line : logs.lines())
    if (line.level == logging::Level::Error && line.message.starts_with(message) &&
        (target.empty() || line.target == target))
      ++n;
  return n;
}

}  // namespace ravlin::orpc::test
