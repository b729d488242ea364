#pragma once
// A front end's side of the loopback bridge for tests: POST /invoke/<command>
// with the bridge's token (or headers of the test's own choosing), and the
// procedure calls of "handle_rpc" with their reply envelopes parsed.

#include <httplib.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ravlin::testing {

// One server-sent event as a client sees it.
struct SseEvent {
  std::string id;
  std::string name;
  std::string data;
};

// Splits a stream into events; comment lines (": ...") are counted apart.
class SseParser {
 public:
  void feed(std::string_view bytes) {
    buffer_ += bytes;
    std::size_t end;
    while ((end = buffer_.find("\n\n")) != std::string::npos) {
      const std::string block = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      SseEvent event;
      bool any = false;
      std::size_t start = 0;
      while (start <= block.size()) {
        std::size_t nl = block.find('\n', start);
        if (nl == std::string::npos) nl = block.size();
        const std::string line = block.substr(start, nl - start);
        start = nl + 1;
        if (line.starts_with(':')) {
          ++comments;
        } else if (line.starts_with("id: ")) {
          event.id = line.substr(4), any = true;
        } else if (line.starts_with("event: ")) {
          event.name = line.substr(7), any = true;
        } else if (line.starts_with("data: ")) {
          if (!event.data.empty()) event.data += '\n';
          event.data += line.substr(6), any = true;
        }
      }
      if (any) events.push_back(std::move(event));
    }
  }
  std::vector<SseEvent> events;
  int comments = 0;

 private:
  std::string buffer_;
};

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

  // POST /shell/<action> with the token.
  BridgeAnswer shell(std::string_view action, const std::string& body) {
    auto res = http_.Post(("/shell/" + std::string(action)).c_str(), auth(), body, "application/json");
    if (!res) return {};
    return {res->status, res->body};
  }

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
