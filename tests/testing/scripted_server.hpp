#pragma once
// A fake service on 127.0.0.1 that answers POST requests to one path from a
// script: each request gets the next reply, the last one repeats. A reply
// given as pieces is sent chunked, piece by piece, so that a client sees
// them arrive apart (streamed model replies).
//
//   testing::ScriptedServer fake("/v1/chat/completions", {{429, R"({"error":...})"}, {200, reply}});
//   client.post(fake.url("/v1/chat/completions"), ...);
//   EXPECT_EQ(fake.requests().size(), 2u);

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/loopback_server.hpp"

namespace ravlin::testing {

struct ScriptedReply {
  ScriptedReply() = default;
  ScriptedReply(int status_code, std::string text, std::string type = "application/json")
      : status(status_code), body(std::move(text)), content_type(std::move(type)) {}
  // A reply sent piece by piece.
  static ScriptedReply chunked(int status_code, std::vector<std::string> parts, std::string type) {
    ScriptedReply reply(status_code, "", std::move(type));
    reply.pieces = std::move(parts);
    return reply;
  }

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // When not empty, the body is these pieces, sent one by one.
  std::vector<std::string> pieces;
};

class ScriptedServer {
 public:
  ScriptedServer(const std::string& path, std::vector<ScriptedReply> script);

  std::string url(std::string_view path = "") const { return server_.url(path); }
  int port() const { return server_.port(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  LoopbackServer server_;
  std::mutex mu_;
  std::vector<ScriptedReply> script_;
  std::size_t served_ = 0;
};

}  // namespace ravlin::testing
