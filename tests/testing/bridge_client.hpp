#pragma once
// A front end's side of the loopback bridge for tests: POST /invoke/<command>
// with the bridge's token (or headers of the test's own choosing), and the
// procedure calls of "handle_rpc" with their reply envelopes parsed.

#include <httplib.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ravlin::testing {

struct BridgeAnswer {
  int status = 0;  // 0: no answer at all
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class BridgeClient {
 public:
  BridgeClient(int port, std::string token) : port_(port), token_(std::move(token)), http_("127.0.0.1", port) {
    http_.set_keep_alive(true);
    http_.set_tcp_nodelay(true);
    http_.set_read_timeout(120, 0);
  }

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  httplib::Client& http() { return http_; }

  // The token as the bridge expects it.
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

  // POST /invoke/<command> with these headers exactly (no token unless given).
  BridgeAnswer post(std::string_view command, const std::string& body, const httplib::Headers& headers) {
    auto res = http_.Post(("/invoke/" + std::string(command)).c_str(), headers, body, "application/json");
    if (!res) return {};
    return {res->status, res->body};
  }
  // POST /invoke/<command> with the token.
  BridgeAnswer invoke(std::string_view command, const std::string& body) { return post(command, body, auth()); }

  // Calls handle_rpc with the request's JSON text; answers the reply
  // envelope (which the bridge always delivers as a successful result).
  nlohmann::json rpc(const std::string& request) {
    const BridgeAnswer answer = invoke("handle_rpc", R"({"request":)" + request + R"(,"channel":"__CHANNEL__:1"})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) return nullptr;
    return answer.json();
  }

 private:
  int port_;
  std::string token_;
  httplib::Client http_;
};

}  // namespace ravlin::testing
