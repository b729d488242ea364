#pragma once
// A fake OpenAI-compatible chat-completions server on 127.0.0.1 that plays a
// model from a script: each request to "/v1/chat/completions" gets the next
// reply (the last one repeats). A reply is a completion (text and/or tool
// calls, with token usage), sent as one JSON object or, when the request
// asks for a stream, as server-sent events; or an error status with a body;
// and it may be held back until the test lets it go (a slow or stalled
// model).
//
// Every request is kept, and its messages are checked the way strict
// endpoints check them: each tool call of an assistant message must be
// answered by the tool messages right after it, and no tool message may
// stand without its call.
//
//   testing::FakeModelServer model({
//       ModelReply::calls({{"think", R"({"thought":"plan"})"}}),
//       ModelReply::text("All set."),
//   });
//   // base URL for the client: model.base_url() ("http://127.0.0.1:<port>/v1")
//
// A test that acts while a request is under way waits for it with
// wait_for_requests(n) (a latch on the n-th request received, not a sleep);
// a reply marked held() is sent only after release() (or never, when the
// server stops first).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/loopback_server.hpp"

namespace ravlin::testing {

struct FakeToolCall {
  std::string name;
  std::string arguments;  // JSON text, as a model sends it
};

struct ModelReply {
  std::optional<std::string> text;
  std::vector<FakeToolCall> calls;
  std::optional<int> total_tokens = 1000;  // none: no usage reported
  int status = 200;
  std::string error_body;  // for a status other than 200
  bool held = false;       // sent only after FakeModelServer::release()

  static ModelReply say(std::string text);
  static ModelReply call(std::vector<FakeToolCall> calls, std::optional<std::string> text = std::nullopt);
  static ModelReply error(int status, std::string body);
  ModelReply&& tokens(std::optional<int> total) &&;
  ModelReply&& hold() &&;
};

class FakeModelServer {
 public:
  explicit FakeModelServer(std::vector<ModelReply> script);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // The API base a client is given: "http://127.0.0.1:<port>/v1".
  std::string base_url() const;
  // The request bodies, in arrival order.
  std::vector<nlohmann::json> requests() const;
  // The requests as they arrived (headers included).
  std::vector<RecordedRequest> raw_requests() const { return server_.requests(); }
  // Every broken pairing of tool calls and answers seen in any request, as
  // "request N: ..." lines; empty when all were sound.
  std::vector<std::string> pairing_problems() const;
  // Whether the stream of request n (0-based) was asked for.
  bool streamed(std::size_t n) const;
  // Blocks until `n` requests have been received (their replies may still be
  // under way); false when `limit` passed first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // How many replies have been sent: a held one counts once it is released.
  std::size_t answered() const;
  // Lets the held replies (those waiting and those to come) be sent.
  void release();

 private:
  LoopbackServer server_;
  mutable std::mutex mu_;
  std::vector<ModelReply> script_;
  std::size_t served_ = 0;
  std::vector<nlohmann::json> requests_;
  std::vector<std::string> problems_;
  std::atomic<bool> closing_{false};
  mutable std::condition_variable changed_;  // a request arrived, or release() or the end came
  bool released_ = false;
  std::size_t answered_ = 0;
};

// The pairing check on one request's "messages" array.
std::vector<std::string> chat_pairing_problems(const nlohmann::json& messages);

}  // namespace ravlin::testing
