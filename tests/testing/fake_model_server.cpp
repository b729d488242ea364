/*
 * Answers chat-completion posts from a script and keeps what arrived. Under one lock the handler
 * numbers the request, copies its reply, checks the messages and stores the body; it then waits if
 * the reply is held, and builds the answer without the lock. One condition variable announces a
 * stored request, release() and shutdown alike, so each waiter tests its own condition again on
 * waking.
 */
#include "testing/fake_model_server.hpp"

namespace ravlin::testing {

namespace {

using nlohmann::json;

// Taking the prompt share by subtraction keeps the sum equal to the total despite the integer
// division: 10 gives 8 prompt and 2 completion tokens.
json usage_of(int total) {
  return json{{"prompt_tokens", total - total / 4}, {"completion_tokens", total / 4}, {"total_tokens", total}};
}

// The request number keeps ids distinct when a later request carries earlier calls in its history;
// the second call of the first request is "call_0_1".
std::string call_id(std::size_t request, std::size_t index) {
  return "call_" + std::to_string(request) + "_" + std::to_string(index);
}

std::string whole_reply(const ModelReply& reply, std::size_t request) {
  json message{{"role", "assistant"}, {"content", reply.text ? json(*reply.text) : json(nullptr)}};
  if (!reply.calls.empty()) {
    json calls = json::array();
    for (std::size_t i = 0; i < reply.calls.size(); ++i) {
      calls.push_back({{"id", call_id(request, i)},
                       {"type", "function"},
                       {"function", {{"name", reply.calls[i].name}, {"arguments", reply.calls[i].arguments}}}});
    }
    message["tool_calls"] = calls;
  }
  json body{
      {"id", "r"},
      {"model", "fake-model"},
      {"choices",
       json::array(
           {{{"index", 0}, {"message", message}, {"finish_reason", reply.calls.empty() ? "stop" : "tool_calls"}}})}};
  if (reply.total_tokens) body["usage"] = usage_of(*reply.total_tokens);
  return body.dump();
}

std::string streamed_reply(const ModelReply& reply, std::size_t request) {
  auto event = [](const json& delta, const json& finish = nullptr) {
    json chunk{{"id", "r"},
               {"model", "fake-model"},
               {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return "data: " + chunk.dump() + "\n\n";
  };
  std::string out = event(json{{"role", "assistant"}});
  if (reply.text) out += event(json{{"content", *reply.text}});
  for (std::size_t i = 0; i < reply.calls.size(); ++i) {
    out += event(
        json{{"tool_calls", json::array({{{"index", i},
                                          {"id", call_id(request, i)},
                                          {"type", "function"},
                                          {"function", {{"name", reply.calls[i].name}, {"arguments", ""}}}}})}});
    // The arguments follow in a chunk without id or name, so a client has to join the two chunks
    // by their index.
    out += event(
        json{{"tool_calls", json::array({{{"index", i}, {"function", {{"arguments", reply.calls[i].arguments}}}}})}});
  }
  out += event(json::object(), reply.calls.empty() ? "stop" : "tool_calls");
  // The usage chunk comes after the finish reason and has an empty "choices" array, so a client
  // must not read choices[0] unchecked.
  if (reply.total_tokens) {
    out +=
        "data: " +
        json{{"id", "r"}, {"model", "fake-model"}, {"choices", json::array()}, {"usage", usage_of(*reply.total_tokens)}}
            .dump() +
        "\n\n";
  }
  out += "data: [DONE]\n\n";
  return out;
}

}  // namespace

ModelReply ModelReply::say(std::string text) {
  ModelReply reply;
  reply.text = std::move(text);
  return reply;
}

ModelReply ModelReply::call(std::vector<FakeToolCall> calls, std::optional<std::string> text) {
  ModelReply reply;
  reply.calls = std::move(calls);
  reply.text = std::move(text);
  return reply;
}

ModelReply ModelReply::error(int status, std::string body) {
  ModelReply reply;
  reply.status = status;
  reply.error_body = std::move(body);
  return reply;
}

// Returns a reference to the object it was called on, so a chain that began with a temporary must
// end in a ModelReply value; a kept reference would dangle after the statement.
ModelReply&& ModelReply::tokens(std::optional<int> total) && {
  total_tokens = total;
  return std::move(*this);
}

ModelReply&& ModelReply::hold() && {
  held = true;
  return std::move(*this);
}

// Walks the messages with one index that moves past an answer only when it matches the call at
// hand, so answers must come in the order of the calls. For calls a, b answered as b, a in
// messages 1 and 2, call a is reported missing at message 1, b matches there, and message 2 is
// then reported as an answer without its call.
std::vector<std::string> chat_pairing_problems(const json& messages) {
  std::vector<std::string> problems;
  if (!messages.is_array()) return {"no messages array"};
  std::size_t i = 0;
  while (i < messages.size()) {
    const json& m = messages[i++];
    const std::string role = m.value("role", "");
    if (role == "tool") {
      problems.push_back("message " + std::to_string(i - 1) + ": answer to " + m.value("tool_call_id", "?") +
                         " without its call");
      continue;
    }
    if (role != "assistant" || !m.contains("tool_calls") || !m["tool_calls"].is_array()) continue;
    for (const json& call : m["tool_calls"]) {
      const std::string id = call.value("id", "");
      if (i < messages.size() && messages[i].value("role", "") == "tool" &&
          messages[i].value("tool_call_id", "") == id) {
        ++i;
      } else {
        problems.push_back("message " + std::to_string(i) + ": call " + id + " has no answer in its place");
      }
    }
  }
  return problems;
}

FakeModelServer::FakeModelServer(std::vector<ModelReply> script) : script_(std::move(script)) {
  if (script_.empty()) script_.push_back(ModelReply::say("ok"));
  server_.post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
    // Text that is not JSON gives a discarded value instead of an exception. It is stored all the
    // same, so that requests_[n] stays the body of request n, and it is reported as having no
    // messages array.
    json body = json::parse(req.body, nullptr, false);
    ModelReply reply;
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      n = served_++;
      // With three replies, request 4 takes index min(4, 2) = 2, the last one. The copy lets the
      // handler go on using the reply after unlocking.
      reply = script_[std::min(n, script_.size() - 1)];
      for (const std::string& p : chat_pairing_problems(body.is_object() ? body.value("messages", json()) : json())) {
        problems_.push_back("request " + std::to_string(n) + ": " + p);
      }
      requests_.push_back(body);
    }
    changed_.notify_all();
    if (reply.held) {
      std::unique_lock lock(mu_);
      // The wait gives up the mutex, so other requests and the accessors go on while this reply is
      // held.
      changed_.wait(lock, [&] { return released_ || closing_; });
    }
    {
      std::lock_guard lock(mu_);
      // Counted before the response is filled in, so a client that has its answer finds it in the
      // count.
      ++answered_;
    }
    if (reply.status != 200) {
      res.status = reply.status;
      res.set_content(reply.error_body, "application/json");
      return;
    }
    const bool stream = body.is_object() && body.value("stream", false);
    if (stream) {
      res.set_content(streamed_reply(reply, n), "text/event-stream");
    } else {
      res.set_content(whole_reply(reply, n), "application/json");
    }
  });
  // Comes last, when the handler is registered and the script cannot be empty, since requests may
  // arrive from here on.
  server_.start();
}

// The flag must be set before the server stops: stopping waits for running handlers, and one with
// a held reply would otherwise never return. Stopping here, not in the member's own destructor,
// matters too, because the mutex, the script and the records are declared after server_ and so are
// destroyed before it.
FakeModelServer::~FakeModelServer() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  server_.stop();
}

bool FakeModelServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::size_t FakeModelServer::answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

void FakeModelServer::release() {
  {
    std::lock_guard lock(mu_);
    // Stays set for good, so one call also frees held replies that are asked for later.
    released_ = true;
  }
  changed_.notify_all();
}

std::string FakeModelServer::base_url() const { return server_.url("/v1"); }

std::vector<json> FakeModelServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeModelServer::pairing_problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

// False as well for a request that has not arrived and for a body that is not a JSON object.
bool FakeModelServer::streamed(std::size_t n) const {
  std::lock_guard lock(mu_);
  return n < requests_.size() && requests_[n].is_object() && requests_[n].value("stream", false);
}

}  // namespace ravlin::testing
