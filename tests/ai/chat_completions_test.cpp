// The chat-completions client against a scripted server on 127.0.0.1.
#include "ai/chat_completions.hpp"

#include <gtest/gtest.h>

#include <future>

#include "logging/capture.hpp"
#include "testing/scripted_server.hpp"

namespace ravlin::ai::chat_completions {
namespace {

using namespace std::chrono_literals;

// The clients in these tests all use this one key, so the header check and the search through
// errors and logs look for the same text.
constexpr std::string_view kKey = "sk-test-0123456789abcdef";
// A complete reply that parses. The retry test reads back its content "hi" and its usage 3, 1, 4;
// the status test only asks whether the call succeeded.
constexpr std::string_view kReply =
    R"({"id":"r1","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";

using Scripted = testing::ScriptedReply;

// The fake endpoint under "/v1".
struct FakeCompletions : testing::ScriptedServer {
  // Replies are served in script order. The time-limit test scripts one reply and expects 26
  // requests, so the last one has to be served again once the script is used up. The path is what
  // the client must build from base() by adding "/chat/completions".
  explicit FakeCompletions(std::vector<Scripted> script)
      : testing::ScriptedServer("/v1/chat/completions", std::move(script)) {}
  std::string base() const { return url("/v1"); }
};

// The two empty optionals must not show up in the JSON: the key test compares the sent body as a
// whole.
ChatRequest hello() {
  ChatRequest r;
  r.model = "m";
  r.messages.push_back(RequestMessage{"user", "hello", std::nullopt, std::nullopt});
  return r;
}

// The options hold a pointer to the clock, not a copy, so the tests declare the clock before the
// client and it is destroyed after it. `random` yields 0 to 1: 0 takes half off a wait, 0.5 leaves
// it as it is, 1 adds half.
ClientOptions options(const utils::Clock& clock, std::function<double()> random) {
  ClientOptions o;
  o.clock = &clock;
  o.random = std::move(random);
  return o;
}

// Randomisation values handed out in turn.
std::function<double()> sequence(std::vector<double> values) {
  // A std::function may be copied, so the position sits behind a shared pointer and copies go on
  // from the same place. After the last value that value repeats: {0.0, 1.0} gives 0.0, 1.0, 1.0.
  // The list must not be empty, since size() - 1 would wrap round.
  auto shared = std::make_shared<std::pair<std::vector<double>, std::size_t>>(std::move(values), 0);
  return [shared] { return shared->first[std::min(shared->second++, shared->first.size() - 1)]; };
}

TEST(ChatCompletions, RateLimitsAndServerErrorsAreRepeatedAfterRandomisedWaits) {
  // The 429 carries an ordinary rate-limit code, unlike the quota case of the next test. The 503
  // has a plain-text body, so its status alone has to be enough for a repeat.
  FakeCompletions fake({{429, R"({"error":{"message":"slow down","type":"requests","code":"rate_limit_exceeded"}})"},
                        {503, "upstream unavailable", "text/plain"},
                        {200, std::string(kReply)}});
  utils::ManualClock clock;
  const auto before = clock.steady_now();
  // The base ends in two extra slashes on purpose: the path check at the end fails if they are
  // carried into the request.
  Client client(fake.base() + "//", std::string(kKey), options(clock, sequence({0.0, 1.0})));
  auto reply = client.create(hello());
  ASSERT_TRUE(reply) << reply.error().full_message();
  EXPECT_EQ(reply->choices.at(0).message.content, "hi");
  EXPECT_EQ(reply->usage, (Usage{3, 1, 4}));
  EXPECT_EQ(fake.requests().size(), 3u);
  // 0.5 s at its lowest (-50 %), then 0.75 s at its highest (+50 %).
  EXPECT_EQ(clock.steady_now() - before, 250ms + 1125ms);
  for (const auto& r : fake.requests()) EXPECT_EQ(r.path, "/v1/chat/completions");
}

TEST(ChatCompletions, OtherFailuresAreFinalAtOnce) {
  struct Case {
    Scripted reply;
    // Whether the error carries an ApiError. Where it does not, it must carry an UnreadableReply
    // with the raw body.
    bool api_error;
    std::string message;
  };
  // A 429 is otherwise asked again, but not when the quota is used up. The type is put before the
  // message when there is one; null leaves "bad request" bare. A body that is not the expected
  // error object counts as unreadable, be it plain text or an object with a number as `code`, and
  // so does a 200 without `choices`.
  const std::vector<Case> cases = {
      {{429, R"({"error":{"message":"no money","type":"insufficient_quota","code":"insufficient_quota"}})"},
       true,
       "insufficient_quota: no money"},
      {{400, R"({"error":{"message":"bad request","type":null,"param":"x","code":null}})"}, true, "bad request"},
      {{404, "not here", "text/plain"}, false, "failed to read the reply: "},
      {{400, R"({"error":{"message":"m","code":400}})"}, false, "failed to read the reply: "},
      {{200, R"({"id":"r1"})"}, false, "failed to read the reply: missing field `choices`"},
  };
  for (const auto& c : cases) {
    FakeCompletions fake({c.reply});
    Client client(fake.base(), std::string(kKey));
    auto reply = client.create(hello());
    ASSERT_FALSE(reply) << c.reply.body;
    EXPECT_EQ(fake.requests().size(), 1u) << c.reply.body;
    EXPECT_TRUE(reply.error().message().starts_with(c.message)) << reply.error().message();
    EXPECT_EQ(reply.error().payload<ApiError>() != nullptr, c.api_error) << c.reply.body;
    if (!c.api_error) {
      ASSERT_NE(reply.error().payload<UnreadableReply>(), nullptr);
      EXPECT_EQ(reply.error().payload<UnreadableReply>()->body, c.reply.body);
    }
  }
}

// What asking again may change (a time-out of the request, a rate limit, a
// server error) is asked again; what it will not (a status of something that
// is no model server, every other client error) is final at once.
TEST(ChatCompletions, OnlyStatusesThatMayPassAreAskedAgain) {
  // Of the 5xx listed, 501 and 505 are final, as they say the server does not support what was
  // asked. Of the 4xx, 408 and 429 are repeated.
  const struct {
    int status;
    bool repeated;
  } cases[] = {{408, true},  {429, true},  {500, true},  {502, true},  {503, true},  {504, true},
               {599, true},  {501, false}, {505, false}, {400, false}, {404, false}, {405, false},
               {410, false}, {413, false}, {422, false}, {451, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The second reply is a success, so the call succeeds exactly when it was asked again. The
    // HTML body names no error code, so the 429 cannot be taken for the quota case.
    FakeCompletions fake({{c.status, "<html>no</html>", "text/html"}, {200, std::string(kReply)}});
    utils::ManualClock clock;
    Client client(fake.base(), std::string(kKey), options(clock, [] { return 0.5; }));
    auto reply = client.create(hello());
    EXPECT_EQ(reply.has_value(), c.repeated);
    EXPECT_EQ(fake.requests().size(), c.repeated ? 2u : 1u);
    // The predicate and the client's behaviour are held to one table, so they cannot drift apart.
    EXPECT_EQ(is_transient_status(c.status), c.repeated);
  }
}

// A reply larger than the bound is not read past it, whether its length is
// said beforehand or not, and is not asked for again.
TEST(ChatCompletions, AReplyLargerThanTheBoundIsNotRead) {
  // Well-formed JSON, so its size is the only ground for refusing it. The content alone has (16 <<
  // 20) + 10 = 16777226 characters, 10 over the bound.
  const std::string large = R"({"id":"r","choices":[{"index":0,"message":{"role":"assistant","content":")" +
                            std::string((16 << 20) + 10, 'x') + R"("}}]})";
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    // A chunked reply sends no Content-Length, so the client has to count what it receives. The
    // first chunk, 1 MiB, is within the bound; the second carries the total past it.
    FakeCompletions fake(
        {chunked ? Scripted::chunked(200, {large.substr(0, 1 << 20), large.substr(1 << 20)}, "application/json")
                 : Scripted{200, large}});
    Client client(fake.base(), std::string(kKey));
    auto reply = client.create(hello());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "the response body is larger than 16777216 bytes");
    ASSERT_NE(reply.error().payload<http_client::TooLarge>(), nullptr);
    EXPECT_EQ(reply.error().payload<http_client::TooLarge>()->limit, std::size_t{16} << 20);
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

TEST(ChatCompletions, RepeatingEndsOnceTheTimeIsUp) {
  FakeCompletions fake({{500, R"({"error":{"message":"down"}})"}});
  utils::ManualClock clock;
  const auto before = clock.steady_now();
  Client client(fake.base(), std::string(kKey), options(clock, [] { return 0.5; }));
  auto reply = client.create(hello());
  ASSERT_FALSE(reply);
  ASSERT_NE(reply.error().payload<ApiError>(), nullptr);
  EXPECT_EQ(reply.error().payload<ApiError>()->message, "down");
  // Waits of 0.5 s growing by half each time, capped at a minute, until more
  // than 900 s have passed.
  const auto elapsed = clock.steady_now() - before;
  EXPECT_GT(elapsed, 900s);
  // The limit can be overrun by no more than one capped wait: 900 + 60 = 960 s.
  EXPECT_LE(elapsed, 960s);
  // Twelve growing waits, from 0.5 s to 43.2 s, add up to 128.7 s, and 13 more at the cap make
  // 908.7 s. After 24 waits 848.7 s have passed, so one more is made; after the 25th the limit is
  // behind, and request 26 is the last.
  EXPECT_EQ(fake.requests().size(), 26u);  // 908.7 s of waits in all
}

TEST(ChatCompletions, AStopRequestEndsTheWaitAtOnce) {
  testing::LoopbackServer server;
  std::promise<void> first;
  // A repeated request would run the handler again, and a second set_value throws.
  std::once_flag once;
  server.post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    std::call_once(once, [&] { first.set_value(); });
    res.status = 503;
    res.set_content("busy", "text/plain");
  });
  server.start();
  ClientOptions slow;
  // This client gets no manual clock, so the wait is a real one that the stop has to interrupt.
  // Ten minutes, or five at the lowest randomisation, is far more than the 30 s allowed below, so
  // the call cannot finish by sitting the wait out.
  slow.backoff.initial_interval = std::chrono::minutes(10);
  Client client(server.url("/v1"), std::string(kKey), slow);
  std::stop_source stop;
  auto call = std::async(std::launch::async, [&] { return client.create(hello(), stop.get_token()); });
  // The stop comes after the request has reached the server, so a call under way is cancelled and
  // not one that was never sent; the count of 1 below relies on this.
  first.get_future().wait();
  stop.request_stop();
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  auto reply = call.get();
  ASSERT_FALSE(reply);
  // The caller is told of the stop, not of the 503 that led to the wait.
  EXPECT_EQ(reply.error().message(), "request cancelled");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ChatCompletions, TheKeyGoesInTheHeaderOnlyAndNeverIntoErrorsOrLogs) {
  // The server quotes the key back, so it has to be taken out of received text too, not just kept
  // out of what the client writes itself.
  const std::string echoed = "Incorrect API key provided: " + std::string(kKey) + ".";
  FakeCompletions fake(
      {{401, R"({"error":{"message":")" + echoed + R"(","type":"invalid_request_error","code":"invalid_api_key"}})"}});
  logging::LogCapture capture;
  Client client(fake.base(), std::string(kKey));
  auto reply = client.create(hello());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "invalid_request_error: Incorrect API key provided: <redacted>.");
  EXPECT_EQ(reply.error().payload<ApiError>()->message, "Incorrect API key provided: <redacted>.");
  const auto request = fake.requests().at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(request.header("OpenAI-Beta"), "assistants=v2");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("OpenAI-Organization"), "");
  // Unset fields are left out, not sent as null, and a plain call has no "stream" field.
  EXPECT_EQ(request.body, R"({"model":"m","messages":[{"role":"user","content":"hello"}]})");
  for (const auto& line : capture.messages()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

// A blank line is what ends an event in this format. Each text goes on a single "data: " line, so
// it must hold no line break.
std::string sse(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += "data: " + e + "\n\n";
  return out;
}

TEST(ChatCompletions, StreamedChunksArriveInOrderUntilTheEndMarker) {
  FakeCompletions fake({{200,
                         sse({R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"He"}}]})",
                              R"({"choices":[{"index":0,"delta":{"content":"llo"},"finish_reason":"stop"}]})",
                              R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
                              "[DONE]", R"({"choices":[{"delta":{"content":"after the end"}}]})"}),
                         "text/event-stream"}});
  Client client(fake.base(), std::string(kKey));
  ChatRequest request = hello();
  request.stream = true;
  // The default options ask for the usage, which arrives in a last chunk with empty `choices`; a
  // handler must not count on a first choice being there.
  request.stream_options = StreamOptions{};
  std::vector<ChatChunk> chunks;
  auto done = client.create_stream(request, [&](ChatChunk c) {
    chunks.push_back(std::move(c));
    return true;
  });
  ASSERT_TRUE(done) << done.error().full_message();
  // Five events are sent. The end marker is not a chunk and the event after it is dropped, which
  // leaves 3.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].choices.at(0).delta.content, "He");
  EXPECT_EQ(chunks[1].choices.at(0).finish_reason, "stop");
  EXPECT_EQ(chunks[2].usage, (Usage{1, 2, 3}));
  EXPECT_EQ(fake.requests().at(0).body, R"({"model":"m","messages":[{"role":"user","content":"hello"}],"stream":true,)"
                                        R"("stream_options":{"include_usage":true}})");
}

// A handler that wants no more ends the call there, successfully, and the
// rest of the stream (here it has no end) is not read.
TEST(ChatCompletions, AHandlerThatWantsNoMoreEndsTheStream) {
  testing::LoopbackServer server;
  server.post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    // The provider is called again as long as it returns true. Passing on the result of write lets
    // it end once the client has closed the connection.
    res.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
      const std::string event = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"x\"}}]}\n\n";
      return sink.write(event.data(), event.size());
    });
  });
  server.start();
  Client client(server.url("/v1"), std::string(kKey));
  std::size_t chunks = 0;
  // Returns true for chunks 1 and 2 and false for the third, which is still counted.
  auto done = client.create_stream(hello(), [&](ChatChunk) { return ++chunks < 3; });
  ASSERT_TRUE(done) << done.error().full_message();
  EXPECT_EQ(chunks, 3u);
}

// Broken streams end in an error, never in a hang or a crash; nothing is
// repeated.
TEST(ChatCompletions, BrokenStreamsFail) {
  const std::string chunk = R"({"choices":[{"index":0,"delta":{"content":"x"}}]})";
  struct Case {
    Scripted reply;
    std::string message;
    // Chunks the handler gets before the failure; they stay delivered.
    std::size_t chunks;
    bool api_error;
    bool unreadable;
  };
  // An error object inside a 200 stream becomes an ApiError, as one sent with a 400 does. The HTML
  // of the 502 does too, with the body as message, whereas create() calls the plain-text 404 above
  // unreadable. The half event of the first case is not parsed: the absent end marker is what gets
  // reported.
  const std::vector<Case> cases = {
      {{200, sse({chunk}) + "data: {\"choi", "text/event-stream"},
       "the stream ended before its end marker",
       1,
       false,
       false},
      {{200, sse({chunk, "{not json"}), "text/event-stream"}, "failed to read the reply: ", 1, false, true},
      {{200, sse({R"({"choices":"many"})"}), "text/event-stream"}, "failed to read the reply: ", 0, false, true},
      {{200, "data: " + std::string((16 << 20) + 1, 'a') + "\n\n", "text/event-stream"},
       "server-sent event larger than 16777216 bytes",
       0,
       false,
       false},
      {{200, sse({chunk, R"({"error":{"message":"overloaded","type":"server_error"}})"}), "text/event-stream"},
       "server_error: overloaded",
       1,
       true,
       false},
      {{400, R"({"error":{"message":"stream not allowed","type":"invalid_request_error","param":"stream"}})"},
       "invalid_request_error: stream not allowed",
       0,
       true,
       false},
      {{502, "<html>bad gateway</html>", "text/html"}, "<html>bad gateway</html>", 0, true, false},
  };
  for (const auto& c : cases) {
    FakeCompletions fake({c.reply});
    Client client(fake.base(), std::string(kKey));
    std::size_t chunks = 0;
    auto done = client.create_stream(hello(), [&](ChatChunk) {
      ++chunks;
      return true;
    });
    ASSERT_FALSE(done) << c.message;
    EXPECT_TRUE(done.error().message().starts_with(c.message)) << done.error().message();
    EXPECT_EQ(chunks, c.chunks) << c.message;
    EXPECT_EQ(done.error().payload<ApiError>() != nullptr, c.api_error) << c.message;
    EXPECT_EQ(done.error().payload<UnreadableReply>() != nullptr, c.unreadable) << c.message;
    // One case has this payload, so it is told by its message and needs no field of its own.
    EXPECT_EQ(done.error().payload<http_client::TooLarge>() != nullptr,
              c.message.starts_with("server-sent event larger"))
        << c.message;
    // create() would ask again after the 502; a stream is not repeated, which also keeps a handler
    // from getting the same chunks twice.
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

TEST(ChatCompletions, ARefusedConnectionIsATransportError) {
  const testing::RefusedPort refused;
  Client client(refused.url("/v1"), std::string(kKey));
  auto reply = client.create(hello());
  ASSERT_FALSE(reply);
  // No reply came, so there is neither a server's error to pass on nor a body to keep.
  EXPECT_EQ(reply.error().payload<ApiError>(), nullptr);
  EXPECT_EQ(reply.error().payload<UnreadableReply>(), nullptr);
  auto streamed = client.create_stream(hello(), [](ChatChunk) { return true; });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().payload<ApiError>(), nullptr);
}

}  // namespace
}  // namespace ravlin::ai::chat_completions
