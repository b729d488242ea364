// The loopback bridge over real HTTP: who may call it, commands by name, the
// event stream with its bounded queues, the endpoint file and shutdown.

#include "platform/bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "testing/bridge_client.hpp"
#include "testing/raw_http_client.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::platform {
namespace {

using nlohmann::json;

using testing::SseEvent;
using testing::SseParser;

// Nothing runs until a test calls start(), so each test can first fill in its own BridgeOptions.
// The app's folders and the endpoint file live under a temp dir that belongs to the one test.
// touched_ is the evidence used throughout: it counts runs of "touch", so a request that was
// turned away must leave it unchanged.
class BridgeTest : public ::testing::Test {
 protected:
  // Adds the endpoint file and three commands to whatever options the test passed. The "touch" and
  // "wait" handlers capture this, so the fixture has to outlive the bridge's tasks; TearDown()
  // shuts the app down while the members still exist.
  void start(BridgeOptions options = {}) {
    app_ = AppHandle::create({.folders = UserFolders::under(tmp_.path())});
    options.endpoint_file = endpoint_file();
    // Echoes its arguments, so the answer's body shows exactly what the bridge handed to the
    // command.
    options.commands.emplace("touch", [this](std::string_view args, std::stop_token) -> CommandResult {
      ++touched_;
      return std::string(args);
    });
    options.commands.emplace("refuse", [](std::string_view, std::stop_token) -> CommandResult {
      return std::unexpected(std::string("No pending question to answer"));
    });
    // Runs until it is told to stop. The predicate is always false and nobody notifies the local
    // condition variable, so only a stop request on the token ends the wait. A test may call it
    // once: a second set_value() on the same promise throws.
    options.commands.emplace("wait", [this](std::string_view, std::stop_token stop) -> CommandResult {
      waiting_.set_value();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      return std::string(R"("stopped")");
    });
    auto bridge = Bridge::start(*app_, std::move(options));
    ASSERT_TRUE(bridge) << bridge.error().full_message();
    bridge_ = *bridge;
    client_.emplace(bridge_->port(), bridge_->token());
  }
  // app_ is empty if the test never called start(). Tests that shut the app down themselves reach
  // this as well, so shutdown() runs a second time for them.
  void TearDown() override {
    client_.reset();
    if (app_) app_->shutdown();
  }
  std::filesystem::path endpoint_file() const { return tmp_ / "data/com.halvenbrix.ravlin/bridge.json"; }
  std::string host() const { return "127.0.0.1:" + std::to_string(bridge_->port()); }

  testing::TempDir tmp_;
  std::optional<AppHandle> app_;
  std::shared_ptr<Bridge> bridge_;
  std::optional<testing::BridgeClient> client_;
  // Atomic because the command runs on a thread of the bridge while the test's thread reads the
  // count.
  std::atomic<int> touched_ = 0;
  std::promise<void> waiting_;  // set once the command "wait" runs
};

TEST_F(BridgeTest, OnlyTheFrontEndWithTheTokenIsServed) {
  BridgeOptions options;
  options.allowed_origins = {"tauri://localhost"};
  start(std::move(options));
  const std::string port = std::to_string(bridge_->port());
  const std::string bearer = "Bearer " + bridge_->token();
  struct Case {
    std::string what;
    httplib::Headers headers;
    int status;
  };
  // A request without credentials gets 401, while one with wrong or badly formed credentials, host
  // or origin gets 403. The last row has neither a token nor a good origin and expects 403, which
  // pins the origin check ahead of the token check.
  const std::vector<Case> refused = {
      {"no token", {}, 401},
      {"wrong token", {{"Authorization", "Bearer " + std::string(64, '0')}}, 403},
      {"token without its scheme", {{"Authorization", bridge_->token()}}, 403},
      {"token with another scheme", {{"Authorization", "Basic " + bridge_->token()}}, 403},
      {"token twice", {{"Authorization", bearer}, {"Authorization", bearer}}, 403},
      {"another host name", {{"Authorization", bearer}, {"Host", "evil.example:" + port}}, 403},
      {"another port", {{"Authorization", bearer}, {"Host", "127.0.0.1:1"}}, 403},
      {"host without port", {{"Authorization", bearer}, {"Host", "localhost"}}, 403},
      {"foreign origin", {{"Authorization", bearer}, {"Origin", "http://evil.example"}}, 403},
      {"origin of another loopback port", {{"Authorization", bearer}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"opaque origin", {{"Authorization", bearer}, {"Origin", "null"}}, 403},
      {"foreign origin without token", {{"Origin", "http://evil.example"}}, 403},
  };
  // Capturing starts before the first refused request, so the refusal lines looked for below are
  // among the captured ones.
  logging::LogCapture capture;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto answer = client_->post("touch", "{}", c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // The same headers are tried on the event stream, since both routes must apply the same
    // checks. A refused stream answers and ends, so this plain Get returns.
    auto events = client_->http().Get("/events", c.headers);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, c.status);
  }
  EXPECT_EQ(touched_, 0);
  EXPECT_TRUE(capture.contains("[bridge] refused POST /invoke/touch: no token"));
  EXPECT_TRUE(capture.contains("[bridge] refused POST /invoke/touch: origin"));
  // Several refused requests carried the real token, and no captured line may repeat it.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.message.find(bridge_->token()), std::string::npos);

  const std::vector<Case> served = {
      {"token", {{"Authorization", bearer}}, 200},
      {"localhost", {{"Authorization", bearer}, {"Host", "localhost:" + port}}, 200},
      {"own origin", {{"Authorization", bearer}, {"Origin", bridge_->origin()}}, 200},
      {"front end origin", {{"Authorization", bearer}, {"Origin", "tauri://localhost"}}, 200},
  };
  for (const auto& c : served) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(client_->post("touch", R"({"n":1})", c.headers).status, c.status);
  }
  // One run for each of the four served rows; the twelve refused rows added none.
  EXPECT_EQ(touched_, 4);
}

TEST_F(BridgeTest, ARefusedBodyIsNotReadAsTheNextRequest) {
  start();
  // The refused request's body looks like a request of its own; the
  // connection it came on must not serve it.
  const std::string smuggled = "POST /invoke/touch HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
                               bridge_->token() + "\r\nContent-Length: 2\r\n\r\n{}";
  // The outer request has no token and gets 401, but the text in its body carries a valid one. Had
  // the connection gone on to parse that body as a request, touched_ would end at 2 instead of 1.
  EXPECT_EQ(client_->post("touch", smuggled, {}).status, 401);
  EXPECT_EQ(client_->invoke("touch", "{}").status, 200);
  EXPECT_EQ(touched_, 1);
}

TEST_F(BridgeTest, CommandsAnswerByName) {
  start();
  auto answer = client_->invoke("touch", R"({"path":"a b"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"path":"a b"})");
  // An empty body is an empty argument object.
  EXPECT_EQ(client_->invoke("touch", "").body, "{}");
  answer = client_->invoke("refuse", "{}");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.json(), "No pending question to answer");
  // Near misses: names are matched exactly, so a different case or an extra character finds no
  // command.
  for (const std::string name : {"Touch", "nope", "touch_"}) {
    answer = client_->invoke(name, "{}");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.json(), "Command " + name + " not found");
  }
  // The call with a path and the call with the empty body; the refused and unknown names add
  // nothing.
  EXPECT_EQ(touched_, 2);
}

TEST_F(BridgeTest, RoutesAnswerAsTheyAlwaysDidOnAConnectionThatStaysOpen) {
  BridgeOptions options;
  options.shell.emplace("tray-menu",
                        [](std::string_view args, std::stop_token) -> CommandResult { return std::string(args); });
  start(std::move(options));
  // Builds the raw bytes of a request, because many of the lines below are ones an ordinary HTTP
  // client would rewrite or not send. Content-Length is taken from the body, so the end of each
  // request is unambiguous even when its line is odd.
  const auto request = [&](const std::string& line, const std::string& body, bool with_token = true) {
    return line + "\r\nHost: " + host() + "\r\n" +
           (with_token ? "Authorization: Bearer " + bridge_->token() + "\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // A body that looks like a request of its own: it is read and dropped,
  // never served.
  const std::string smuggled = request("POST /invoke/touch HTTP/1.1", "{}");
  struct Case {
    std::string what;
    std::string line;
    std::string body;
    std::string status;
    std::string answer;  // the answer's body
  };
  const std::string not_found = "HTTP/1.1 404 Not Found";
  const std::vector<Case> cases = {
      {"a command without a name", "POST /invoke/ HTTP/1.1", "{}", not_found, ""},
      {"a shell action without a name", "POST /shell/ HTTP/1.1", "{}", not_found, ""},
      {"a name holding an escaped slash", "POST /invoke/a%2Fb HTTP/1.1", "{}", not_found, ""},
      {"a shell name holding an escaped slash", "POST /shell/tray%2Fmenu HTTP/1.1", "{}", not_found, ""},
      {"a name with a further segment", "POST /invoke/touch/more HTTP/1.1", smuggled, not_found, ""},
      {"the command prefix alone", "POST /invoke HTTP/1.1", "", not_found, ""},
      {"another method on a command", "GET /invoke/touch HTTP/1.1", "", not_found, ""},
      {"another method on a shell action", "PUT /shell/tray-menu HTTP/1.1", "{}", not_found, ""},
      {"another method on the events", "POST /events HTTP/1.1", "{}", not_found, ""},
      {"a path beside the events", "GET /events/ HTTP/1.1", "", not_found, ""},
      {"a path of no route", "POST /nothing HTTP/1.1", smuggled, not_found, ""},
      {"the root", "GET / HTTP/1.1", "", not_found, ""},
      {"an absolute target", "POST http://" + host() + "/invoke/touch HTTP/1.1", "{}", not_found, ""},
      {"an unknown command", "POST /invoke/nope HTTP/1.1", "{}", not_found, R"("Command nope not found")"},
      {"the events' head alone", "HEAD /events HTTP/1.1", "", "HTTP/1.1 200 OK", ""},
      {"a fragment is no part of the name", "POST /invoke/touch#a/b HTTP/1.1", R"({"n":1})", "HTTP/1.1 200 OK",
       R"({"n":1})"},
      {"an empty query part", "POST /invoke/touch?? HTTP/1.1", R"({"n":2})", "HTTP/1.1 200 OK", R"({"n":2})"},
  };
  // One connection carries every case in turn. If a body were left unread, its bytes would be
  // taken for the next request and the following case would get the wrong answer.
  testing::RawClient client(bridge_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(client.send(request(c.line, c.body)));
    const std::string answer = client.read_response();
    EXPECT_EQ(testing::status_line(answer), c.status);
    EXPECT_EQ(testing::body_of(answer), c.answer);
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
    // HEAD has no body to compare, so the content type shows that the event route answered.
    if (c.line.starts_with("HEAD")) {
      EXPECT_NE(answer.find("Content-Type: text/event-stream"), std::string::npos);
    }
  }
  // The same connection still serves.
  ASSERT_TRUE(client.send(request("POST /invoke/touch HTTP/1.1", R"({"n":3})")));
  const std::string answer = client.read_response();
  EXPECT_EQ(testing::status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(testing::body_of(answer), R"({"n":3})");
  // Three runs: the fragment row, the empty query row and the request just above. The two smuggled
  // bodies, which also name "touch" and hold the token, did not run.
  EXPECT_EQ(touched_, 3);

  // The checks come first, as for every request.
  const auto refused = client_->http().Post("/invoke/a%2Fb", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  // Request lines the bridge never took are malformed, with the token or
  // without.
  for (const std::string line : {"post /invoke/touch HTTP/1.1", "FETCH /invoke/touch HTTP/1.1",
                                 "POST /invoke/touch HTTP/2.0", "GET /events?window=main?x HTTP/1.1"}) {
    for (const bool with_token : {true, false}) {
      SCOPED_TRACE(line + (with_token ? " with the token" : " without the token"));
      // A connection for each line, so that no malformed request can influence the answer to the
      // next.
      testing::RawClient malformed(bridge_->port());
      ASSERT_TRUE(malformed.send(request(line, "{}", with_token)));
      // Expecting 400 in both rounds shows that the request line is judged before the token;
      // otherwise the round without a token would answer 401.
      EXPECT_EQ(testing::status_line(malformed.read_response()), "HTTP/1.1 400 Bad Request");
    }
  }
  EXPECT_EQ(touched_, 3);
}

TEST_F(BridgeTest, ShellActionsAreATableOfTheirOwnBehindTheSameChecks) {
  BridgeOptions options;
  options.shell.emplace("tray-menu",
                        [](std::string_view args, std::stop_token) -> CommandResult { return std::string(args); });
  start(std::move(options));
  // The tables are tested in both directions: "tray-menu" exists only as a shell action and
  // "touch" only as a command, and each must be unknown under the other prefix.
  auto answer = client_->shell("tray-menu", R"({"id":"quit"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"id":"quit"})");
  answer = client_->shell("touch", "{}");
  EXPECT_EQ(answer.status, 404) << "commands are not shell actions";
  EXPECT_EQ(answer.json(), "Shell action touch not found");
  EXPECT_EQ(client_->invoke("tray-menu", "{}").status, 404) << "nor the other way round";
  auto refused = client_->http().Post("/shell/tray-menu", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(touched_, 0);
}

TEST_F(BridgeTest, TheEndpointFileHoldsPortAndTokenWhileTheBridgeRuns) {
  start();
  // Only the owner may read or write the file, because it holds the token in plain text.
  EXPECT_EQ(testing::file_mode(endpoint_file()), 0600);
  auto endpoint = read_bridge_endpoint(endpoint_file());
  ASSERT_TRUE(endpoint) << endpoint.error().full_message();
  EXPECT_EQ(endpoint->port, bridge_->port());
  EXPECT_EQ(endpoint->token, bridge_->token());
  // 64 lowercase hex digits, which is 32 bytes.
  EXPECT_TRUE(std::regex_match(endpoint->token, std::regex("[0-9a-f]{64}")));

  // Another launch has a token of its own.
  testing::TempDir other_tmp;
  auto other_app = AppHandle::create({.folders = UserFolders::under(other_tmp.path())});
  BridgeOptions other_options;
  other_options.endpoint_file = other_tmp / "bridge.json";
  auto other = Bridge::start(other_app, std::move(other_options));
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->token(), bridge_->token());
  // Both bridges are listening at this moment, so their ports must differ.
  EXPECT_NE((*other)->port(), bridge_->port());
  other_app.shutdown();
  EXPECT_FALSE(std::filesystem::exists(other_tmp / "bridge.json"));

  // The client goes first, then the app. The file has to vanish with the bridge, so that nobody
  // finds a port and token that no longer work.
  client_.reset();
  app_->shutdown();
  EXPECT_FALSE(std::filesystem::exists(endpoint_file()));
}

// Reads the event stream on a thread of its own until `count` events came.
std::future<SseParser> subscribe(testing::BridgeClient& client, std::size_t count, std::promise<void>& open,
                                 std::string query = "") {
  // The client and the promise are captured by reference and must outlive the returned future; the
  // query is copied. The future becomes ready when `count` events have been parsed or when the
  // server ends the stream, whichever comes first, so the parser can hold fewer events than asked
  // for.
  return std::async(std::launch::async, [&client, count, &open, query] {
    SseParser parser;
    bool opened = false;
    client.http().Get(("/events" + query).c_str(), client.auth(), [&](const char* data, std::size_t size) {
      parser.feed(std::string_view(data, size));
      // The first comment line marks the subscription as active, and callers wait for it before
      // they emit. The flag keeps later comments from setting the promise again, which would
      // throw.
      if (!opened && parser.comments > 0) {
        opened = true;
        open.set_value();
      }
      // Returning false makes the client abandon the request. With a count of 1, the stream is
      // read on while there are 0 events and dropped after the first.
      return parser.events.size() < count;
    });
    return parser;
  });
}

TEST_F(BridgeTest, ShutdownEndsRunningCommandsAndJoinsEveryTask) {
  start();
  // The call blocks until shutdown, so it needs a thread and a client of its own. Port and token
  // are copied into the lambda.
  auto waiting = std::async(std::launch::async, [port = bridge_->port(), token = bridge_->token()] {
    testing::BridgeClient other(port, token);
    return other.invoke("wait", "{}");
  });
  // The waiting command holds one task; an open event stream another.
  std::promise<void> open;
  auto stream = subscribe(*client_, 1, open);
  // Both waits are needed before shutdown: otherwise it could arrive before the stream is open or
  // the command runs, and the test would not exercise running tasks.
  ASSERT_EQ(open.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(waiting_.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  app_->shutdown();
  // Stopping a command does not discard its result: the caller still receives the answer the
  // command returned after the stop request.
  EXPECT_EQ(waiting.get().body, R"("stopped")");
  // No event was emitted, so the reader was still short of its one event and only the end of the
  // stream can have released it.
  EXPECT_TRUE(stream.get().events.empty());
  EXPECT_TRUE(app_->tasks().running().empty());
  EXPECT_FALSE(std::filesystem::exists(endpoint_file()));
}

TEST_F(BridgeTest, CommandsThatBlockHoldUpNeitherCallsNorEventsAndNoMoreThanTheLimitRun) {
  constexpr int kLimit = 3;
  std::mutex mu;
  std::condition_variable_any changed;
  int started = 0;
  int running = 0;
  int most = 0;
  bool released = false;
  BridgeOptions options;
  options.max_commands = kLimit;
  // All counters are guarded by mu, and waiting on `changed` releases it, so several of these
  // commands can be inside at once. `most` keeps the highest number seen running together. A stop
  // request also ends the wait, so shutdown does not depend on `released`.
  options.commands.emplace("block", [&](std::string_view, std::stop_token stop) -> CommandResult {
    std::unique_lock lock(mu);
    ++started;
    most = std::max(most, ++running);
    changed.notify_all();
    changed.wait(lock, stop, [&] { return released; });
    --running;
    return std::string("null");
  });
  start(std::move(options));
  const auto block = [&] {
    return std::async(std::launch::async, [port = bridge_->port(), token = bridge_->token()] {
      return testing::BridgeClient(port, token).invoke("block", "{}");
    });
  };
  const auto wait_for_started = [&](int n) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return started >= n; });
  };

  std::vector<std::future<testing::BridgeAnswer>> blocked;
  // Two of the three places are taken, which leaves one for the "touch" call below.
  for (int i = 0; i < kLimit - 1; ++i) blocked.push_back(block());
  wait_for_started(kLimit - 1);
  // Every command but one runs and none ends: another call is answered, and
  // an event reaches an open stream.
  EXPECT_EQ(client_->invoke("touch", R"({"n":1})").status, 200);
  // The stream keeps its client busy until the event arrives, so it gets a separate one.
  testing::BridgeClient streaming(bridge_->port(), bridge_->token());
  std::promise<void> open;
  auto received = subscribe(streaming, 1, open);
  ASSERT_EQ(open.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(app_->emit("tick", "1"));
  ASSERT_EQ(received.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(received.get().events.size(), 1u);

  // Past the limit, calls wait for a command to end; once they can, every
  // one is answered.
  logging::LogCapture capture;
  // With two already running, three more calls make five: one takes the last place and two must
  // wait. That is why the log is expected to report waiting twice.
  for (int i = 0; i < 3; ++i) blocked.push_back(block());
  wait_for_started(kLimit);
  ASSERT_TRUE(capture.wait_for("[bridge] command block waits", 2, std::chrono::seconds(60)));
  {
    std::lock_guard lock(mu);
    // Set under the lock so that a command between checking the predicate and going to sleep
    // cannot miss the notification.
    released = true;
  }
  changed.notify_all();
  for (auto& call : blocked) EXPECT_EQ(call.get().status, 200);
  // Five calls and five starts: waiting calls were run once each, neither dropped nor repeated.
  EXPECT_EQ(started, kLimit + 2);
  EXPECT_EQ(most, kLimit);
}

TEST_F(BridgeTest, ASubscriberReceivesEveryEventInOrder) {
  start();
  std::promise<void> open;
  auto received = subscribe(*client_, 1000, open);
  // Emitting begins only after the subscription is confirmed, since the test demands all 1000
  // events.
  ASSERT_EQ(open.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(app_->emit(i % 2 ? "darwin:evolve:event" : "git_state_changed", json({{"i", i}}).dump()));
  }
  ASSERT_EQ(received.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto events = received.get().events;
  ASSERT_EQ(events.size(), 1000u);
  // Ids are compared relative to the first one received, so the test fixes that they are
  // consecutive but not where they start.
  const auto first = std::stoull(events[0].id);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(events[i].id, std::to_string(first + i));
    EXPECT_EQ(events[i].name, i % 2 ? "darwin:evolve:event" : "git_state_changed");
    EXPECT_EQ(events[i].data, json({{"i", i}}).dump());
  }
}

TEST_F(BridgeTest, AWindowsStreamLeavesOutEventsForOtherWindows) {
  start();
  std::promise<void> open;
  // Four events are emitted below but three are expected: the one addressed to "preview-indicator"
  // must not reach the "main" stream, while events emitted to everyone do.
  auto received = subscribe(*client_, 3, open, "?window=main");
  ASSERT_EQ(open.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(app_->emit_to("preview-indicator", "peek:state", "1"));
  ASSERT_TRUE(app_->emit("tray:open-settings", "null"));
  ASSERT_TRUE(app_->emit_to("main", "peek:state", "2"));
  // A payload written over several lines arrives whole.
  ASSERT_TRUE(app_->emit("multi", "{\n  \"a\": 1\r\n}"));
  ASSERT_EQ(received.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto events = received.get().events;
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "tray:open-settings");
  EXPECT_EQ(events[1].data, "2");
  // The stream format carries one data line per line of payload and the reader joins them with
  // "\n", so the "\r\n" in the payload comes back as "\n". In JSON that is only whitespace between
  // tokens.
  EXPECT_EQ(events[2].data, "{\n  \"a\": 1\n}");
}

// A client that subscribes and then reads nothing.
class StalledSubscriber {
 public:
  // Uses a bare socket because an HTTP client would keep reading by itself. The constructor
  // returns after the stream's greeting, so events emitted from then on are meant for this
  // subscriber, and nothing more is read until read_some() is called.
  StalledSubscriber(int port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 16 * 1024;  // a small receive window: the stall shows at once
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    // Bounds each recv to 60 seconds, so a silent stream makes read_some() return false instead of
    // hanging the test.
    timeval timeout{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    EXPECT_EQ(::send(fd_, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // Subscribed once the stream's first comment arrived.
    while (received_.find(": connected") == std::string::npos && read_some()) {
    }
  }
  ~StalledSubscriber() { ::close(fd_); }

  // Takes whatever one recv delivers and appends it, headers and chunk lines included. False means
  // the peer closed the connection, an error occurred or the timeout passed.
  bool read_some() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

// The chunked body of an HTTP answer, without its chunk lines.
std::string unchunk(std::string_view raw) {
  // The raw text must include the complete header block; the caller has already read past it to
  // the stream's first comment.
  const std::size_t head = raw.find("\r\n\r\n");
  std::string body;
  std::size_t at = head + 4;
  while (at < raw.size()) {
    const std::size_t line_end = raw.find("\r\n", at);
    if (line_end == std::string_view::npos) break;
    // Each chunk is a hexadecimal length, a line break, that many bytes and another line break.
    // For "1a" the size is 26, and the next length line starts 28 bytes after this one's line
    // break.
    const std::size_t size = std::stoul(std::string(raw.substr(at, line_end - at)), nullptr, 16);
    // The capture may stop in the middle of a chunk; an incomplete last chunk is left out, not
    // copied in part.
    if (line_end + 2 + size > raw.size()) break;
    body.append(raw.substr(line_end + 2, size));
    at = line_end + 2 + size + 2;
  }
  return body;
}

TEST_F(BridgeTest, AStalledSubscriberLosesItsOldestEventsAndNeverBlocksTheEmitter) {
  BridgeOptions options;
  options.max_queued_events = 256;
  options.write_timeout = std::chrono::seconds(60);
  start(std::move(options));
  StalledSubscriber stalled(bridge_->port(), bridge_->token());

  // Far more than the queue and every socket buffer hold: an emitter that
  // waited for the reader would never get through this loop.
  constexpr int kEvents = 20000;
  // Roughly 1 KB per event, so the loop emits about 20 MB against a queue of 256 events.
  const std::string padding(1000, 'x');
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(app_->emit("log:line", json({{"i", i}, {"pad", padding}}).dump()));
  }

  // Now the subscriber reads: the oldest events it had not taken are gone,
  // it is told how many, and the newest arrive.
  const std::string last = json({{"i", kEvents - 1}, {"pad", padding}}).dump();
  // Searches the raw bytes, with chunk lines still in them, for the payload of event 19999. The
  // newest event must survive, because it is the oldest ones that give way.
  while (stalled.received().find(last) == std::string::npos) {
    ASSERT_TRUE(stalled.read_some()) << "the stream ended before the last event";
  }
  SseParser parser;
  parser.feed(unchunk(stalled.received()));
  std::uint64_t missed = 0;
  std::vector<int> seen;
  // A lag notice can occur more than once in the stream, so the missed counts are added up.
  for (const auto& event : parser.events) {
    if (event.name == kLaggedEvent) {
      missed += json::parse(event.data).at("missed").get<std::uint64_t>();
    } else {
      seen.push_back(json::parse(event.data).at("i").get<int>());
    }
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kEvents - 1);
  EXPECT_GT(missed, 0u);
  // Every event is either received or counted as missed: if 300 arrived, the notices must add up
  // to 19700.
  EXPECT_EQ(seen.size() + missed, static_cast<std::size_t>(kEvents));
  // Gaps are allowed, but what arrives must be strictly increasing, which rules out both
  // reordering and duplicates.
  for (std::size_t k = 1; k < seen.size(); ++k) ASSERT_LT(seen[k - 1], seen[k]);
}

}  // namespace
}  // namespace ravlin::platform
