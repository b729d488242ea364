// The loopback bridge against hostile local clients, over real sockets: what
// a caller without the token can make it hold, how long, and what it writes
// to the log; bodies past their limit, chunked too; event streams that would
// crowd out commands.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/bridge.hpp"
#include "testing/bridge_client.hpp"
#include "testing/raw_http_client.hpp"
#include "testing/temp_dir.hpp"
#include "utils/clock.hpp"

namespace ravlin::platform {
namespace {

using testing::RawClient;
using testing::status_line;

class BridgeLimits : public ::testing::Test {
 protected:
  void start(BridgeOptions options = {}) {
    app_ = AppHandle::create({.folders = UserFolders::under(tmp_.path())});
    options.endpoint_file = tmp_ / "bridge.json";
    options.commands.emplace("touch", [this](std::string_view args, std::stop_token) -> CommandResult {
      ++touched_;
      return std::string(args);
    });
    auto bridge = Bridge::start(*app_, std::move(options));
    ASSERT_TRUE(bridge) << bridge.error().full_message();
    bridge_ = *bridge;
  }
  void TearDown() override {
    if (app_) app_->shutdown();
  }
  std::string head(std::string_view request_line, bool with_token = true) const {
    std::string text(request_line);
    text += "\r\nHost: 127.0.0.1:" + std::to_string(bridge_->port()) + "\r\n";
    if (with_token) text += "Authorization: Bearer " + bridge_->token() + "\r\n";
    return text;
  }
  // A call of the front end on a connection of its own.
  testing::BridgeAnswer call(std::chrono::seconds wait = std::chrono::seconds(30)) {
    testing::BridgeClient client(bridge_->port(), bridge_->token());
    client.http().set_read_timeout(wait);
    return client.invoke("touch", R"({"n":1})");
  }

  testing::TempDir tmp_;
  utils::ManualClock clock_;  // outlives the bridge, which may read it until it stops
  std::optional<AppHandle> app_;
  std::shared_ptr<Bridge> bridge_;
  std::atomic<int> touched_ = 0;
};

TEST_F(BridgeLimits, HeadsPastTheirLimitsAreRefusedBeforeTheyAreReadWhole) {
  start();
  struct Case {
    std::string what;
    std::string head;  // without the empty line that ends it
    std::string status;
  };
  std::string many_lines;
  for (int i = 0; i < 150; ++i) many_lines += "a: b\r\n";
  std::string at_the_limit;  // with Host, Authorization and Content-Length: 100
  for (int i = 0; i < 97; ++i) at_the_limit += "x-" + std::to_string(i) + ": y\r\n";
  // A request line of `bytes` with its line end.
  const auto request_line = [](std::size_t bytes) {
    const std::string frame = "POST / HTTP/1.1\r\n";
    return "POST /" + std::string(bytes - frame.size(), 'a') + " HTTP/1.1";
  };
  const std::vector<Case> cases = {
      {"more header lines than allowed", head("POST /invoke/touch HTTP/1.1") + many_lines, "HTTP/1.1 431"},
      {"the same without the token", head("POST /invoke/touch HTTP/1.1", false) + many_lines, "HTTP/1.1 431"},
      {"one header line past the size", head("POST /invoke/touch HTTP/1.1") + "x: " + std::string(20000, 'a') + "\r\n",
       "HTTP/1.1 431"},
      {"a request line past the size", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n", "HTTP/1.1 414"},
      {"a request line one byte past its length", head(request_line(8193)) + "Content-Length: 2\r\n", "HTTP/1.1 414"},
      {"a request line at its length (no route takes it)", head(request_line(8192)) + "Content-Length: 2\r\n",
       "HTTP/1.1 404"},
      {"a body declared past its limit", head("POST /invoke/touch HTTP/1.1") + "Content-Length: 1000000000000\r\n",
       "HTTP/1.1 413"},
      {"exactly the allowed header lines", head("POST /invoke/touch HTTP/1.1") + at_the_limit + "Content-Length: 2\r\n",
       "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(bridge_->port());
    client.send(c.head + "\r\n" + (c.head.find("Content-Length: 2\r\n") != std::string::npos ? "{}" : ""));
    EXPECT_EQ(status_line(client.read_until("\r\n")).substr(0, c.status.size()), c.status);
  }
  EXPECT_EQ(touched_, 1);
}

TEST_F(BridgeLimits, HeaderLinesPastTheirLimitAreRefusedAsTheyComeBeforeTheHeadEnds) {
  BridgeOptions options;
  // Only the count can answer here: the head is neither past its size nor
  // late.
  options.head_timeout = std::chrono::minutes(5);
  start(std::move(options));
  std::string lines;
  for (int i = 0; i < 150; ++i) lines += "a: b\r\n";
  for (const bool with_token : {false, true}) {
    SCOPED_TRACE(with_token ? "with the token" : "without the token");
    RawClient client(bridge_->port());
    // No empty line: the head goes on, as far as the bridge can tell.
    client.send(head("POST /invoke/touch HTTP/1.1", with_token) + lines);
    EXPECT_EQ(status_line(client.read_until("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
  }
  EXPECT_EQ(touched_, 0);
}

TEST_F(BridgeLimits, AnEndlessHeadOfTinyLinesIsCutOffAtItsLimit) {
  start();
  // Header lines as small as they come, sent until the server answers: it
  // must answer long before the bytes that an unbounded reader would hold.
  constexpr std::size_t kCap = std::size_t{256} << 20;
  std::string piece;
  for (int i = 0; i < 4096; ++i) piece += "a:b\r\n";
  for (const bool with_token : {false, true}) {
    SCOPED_TRACE(with_token ? "with the token" : "without the token");
    RawClient bomb(bridge_->port());
    const std::size_t sent = bomb.flood(head("GET /events HTTP/1.1", with_token), piece, kCap);
    EXPECT_LT(sent, std::size_t{16} << 20) << "the server kept reading";
    EXPECT_EQ(status_line(bomb.read_until("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
  }
  // The front end is still served.
  EXPECT_EQ(call().status, 200);
}

TEST_F(BridgeLimits, ChunkedBodiesHoldTheBodyLimitToo) {
  BridgeOptions options;
  options.max_body_bytes = std::size_t{1} << 20;
  start(std::move(options));
  const std::string chunked = head("POST /invoke/touch HTTP/1.1") + "Transfer-Encoding: chunked\r\n\r\n";

  {
    SCOPED_TRACE("a chunked body within the limit arrives whole");
    std::string body = "\"" + std::string((std::size_t{1} << 20) - 2, 'a') + "\"";
    std::string wire = chunked;
    for (std::size_t at = 0; at < body.size(); at += 4096) {
      const std::string part = body.substr(at, 4096);
      wire += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
    }
    wire += "0\r\n\r\n";
    RawClient client(bridge_->port());
    ASSERT_TRUE(client.send(wire));
    const std::string answer = client.read_until(body);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find(body), std::string::npos);
  }
  {
    SCOPED_TRACE("chunks past the limit");
    std::string piece = "1000\r\n" + std::string(4096, 'a') + "\r\n";
    RawClient client(bridge_->port());
    const std::size_t sent = client.flood(chunked, piece, std::size_t{1} << 30);
    EXPECT_LT(sent, std::size_t{16} << 20) << "the server kept reading";
    EXPECT_EQ(status_line(client.read_until("\r\n")), "HTTP/1.1 413 Payload Too Large");
  }
  {
    SCOPED_TRACE("one chunk declared past the limit");
    RawClient client(bridge_->port());
    client.send(chunked + "ffffffffff\r\n");
    EXPECT_EQ(status_line(client.read_until("\r\n")), "HTTP/1.1 413 Payload Too Large");
  }
  {
    SCOPED_TRACE("a chunk line that never ends");
    RawClient client(bridge_->port());
    const std::size_t sent = client.flood(chunked + "1;ext=", std::string(4096, 'x'), std::size_t{1} << 30);
    EXPECT_LT(sent, std::size_t{16} << 20) << "the server kept reading";
    EXPECT_EQ(status_line(client.read_until("\r\n")), "HTTP/1.1 413 Payload Too Large");
  }
  EXPECT_EQ(touched_, 1);
}

TEST_F(BridgeLimits, SilentAndTricklingPeersNeverDelayTheFrontEnd) {
  BridgeOptions options;
  // Nothing is closed for its slowness or its number in this test: the
  // front end is served beside all of them.
  options.head_timeout = std::chrono::minutes(5);
  options.max_pending_per_peer = 1000;
  options.max_pending = 1000;
  start(std::move(options));
  std::vector<std::unique_ptr<RawClient>> silent;
  std::vector<std::unique_ptr<RawClient>> trickling;
  for (int i = 0; i < 100; ++i) {
    silent.push_back(std::make_unique<RawClient>(bridge_->port()));
    trickling.push_back(std::make_unique<RawClient>(bridge_->port()));
    trickling.back()->send("POST /invoke/touch HTTP/1.1\r\nx-slow: ");
  }
  // A byte to each trickling connection every 200 ms (faster than any wait
  // for a single read would end), for as long as the front end calls.
  std::jthread trickle([&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      for (auto& client : trickling) client->send("a");
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_EQ(call(std::chrono::seconds(10)).status, 200) << i;
  EXPECT_EQ(touched_, 20);
}

TEST_F(BridgeLimits, AHeadThatIsNotSentInTimeIsClosedEvenWhileItTrickles) {
  BridgeOptions options;
  options.head_timeout = std::chrono::milliseconds(300);
  start(std::move(options));
  const std::string whole = head("POST /invoke/touch HTTP/1.1") + "x-padding: " + std::string(400, 'p') + "\r\n\r\n";

  RawClient silent(bridge_->port());
  RawClient trickler(bridge_->port());
  // A byte at a time, each long before the last one would time out a
  // reader that only limits the wait for each read.
  std::size_t sent = 0;
  bool closed = false;
  for (; sent < whole.size(); ++sent) {
    if (!trickler.send(whole.substr(sent, 1))) break;
    if (trickler.closed_by_server(std::chrono::milliseconds(20))) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed) << "the whole head went through, a byte at a time";
  EXPECT_LT(sent, whole.size());
  EXPECT_TRUE(silent.closed_by_server(std::chrono::seconds(30)));
  EXPECT_EQ(touched_, 0);
  EXPECT_EQ(call().status, 200);
}

TEST_F(BridgeLimits, WaitingConnectionsAreCappedPerPeerAndInTotalTheOldestGoingFirst) {
  BridgeOptions options;
  options.head_timeout = std::chrono::minutes(5);
  options.max_pending_per_peer = 4;
  options.max_pending = 6;
  // Every waiting connection counts against its peer's cap at once.
  options.pending_grace = std::chrono::milliseconds(0);
  start(std::move(options));
  // An authenticated call on a raw connection from `from`: answered, and by
  // then every earlier connection has been admitted.
  const auto authenticated_call = [&](const char* from) {
    RawClient client(bridge_->port(), from);
    client.send(head("POST /invoke/touch HTTP/1.1") + "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
    return status_line(client.read_until("\r\n"));
  };

  std::vector<std::unique_ptr<RawClient>> local;  // from 127.0.0.1
  for (int i = 0; i < 6; ++i) local.push_back(std::make_unique<RawClient>(bridge_->port()));
  // The sixth and seventh connection of 127.0.0.1 (the call's) push out its
  // three oldest.
  ASSERT_EQ(authenticated_call(nullptr), "HTTP/1.1 200 OK");
  std::vector<std::unique_ptr<RawClient>> other;  // from 127.0.0.2: a budget of its own
  for (int i = 0; i < 3; ++i) other.push_back(std::make_unique<RawClient>(bridge_->port(), "127.0.0.2"));
  // Six wait now; the call's connection is the seventh in total and pushes
  // out the oldest of all.
  ASSERT_EQ(authenticated_call("127.0.0.2"), "HTTP/1.1 200 OK");

  for (int i = 0; i < 4; ++i) EXPECT_TRUE(local[i]->closed_by_server(std::chrono::seconds(30))) << "local " << i;
  for (int i = 4; i < 6; ++i) EXPECT_FALSE(local[i]->closed_by_server(std::chrono::milliseconds(0))) << "local " << i;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(other[i]->closed_by_server(std::chrono::milliseconds(0))) << "other " << i;
  EXPECT_EQ(touched_, 2);
}

TEST_F(BridgeLimits, ACallOnItsWayOutlastsNewConnectionsFromItsAddressUpToTheTotal) {
  BridgeOptions options;
  // Nothing ages here: only the counts decide.
  options.head_timeout = std::chrono::minutes(5);
  options.pending_grace = std::chrono::minutes(5);
  start(std::move(options));
  // The front end has connected; its head is late (its thread was held up)
  // while connections from the same address pour in, far past the per-peer
  // cap but within the total.
  RawClient on_its_way(bridge_->port());
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 200; ++i) flood.push_back(std::make_unique<RawClient>(bridge_->port()));
  // Answered only once every earlier connection has been taken in.
  ASSERT_EQ(call().status, 200);
  ASSERT_TRUE(
      on_its_way.send(head("POST /invoke/touch HTTP/1.1") + "Content-Length: 2\r\nConnection: close\r\n\r\n{}"));
  EXPECT_EQ(status_line(on_its_way.read_until("\r\n")), "HTTP/1.1 200 OK");

  // Past the total, the oldest that wait go first, however new they are.
  for (int i = 0; i < 60; ++i) flood.push_back(std::make_unique<RawClient>(bridge_->port()));
  ASSERT_EQ(call().status, 200);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(flood[i]->closed_by_server(std::chrono::seconds(30))) << i;
  for (std::size_t i = 5; i < flood.size(); ++i) {
    EXPECT_FALSE(flood[i]->closed_by_server(std::chrono::milliseconds(0))) << i;
  }
  EXPECT_EQ(touched_, 3);
}

TEST_F(BridgeLimits, AFloodOfNewConnectionsNeverPushesOutTheFrontEndsCalls) {
  // The default caps: every attacker shares the front end's address.
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge_->port()) + "\r\n";
  // What the attackers send on each new connection: nothing, a head that
  // stalls half way, a whole head without the token (answered and closed).
  const std::vector<std::string> openings = {
      "",
      "POST /invoke/touch HTTP/1.1\r\n" + host + "x-stall: ",
      "POST /invoke/touch HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
  };
  constexpr int kAttackers = 9;
  constexpr std::size_t kHeldEach = 64;  // connections each attacker keeps open, far past the caps
  std::atomic<std::uint64_t> opened = 0;
  std::vector<std::jthread> attackers;
  for (int a = 0; a < kAttackers; ++a) {
    attackers.emplace_back([&, opening = openings[a % openings.size()]](std::stop_token stop) {
      std::deque<std::unique_ptr<RawClient>> held;
      // As fast as connections are taken, the oldest of its own let go.
      while (!stop.stop_requested()) {
        held.push_back(std::make_unique<RawClient>(bridge_->port()));
        ++opened;
        if (!opening.empty()) held.back()->send(opening);
        if (held.size() > kHeldEach) held.pop_front();
      }
    });
  }
  // Each call on a connection of its own: a new connection among the
  // attackers' every time.
  constexpr int kCalls = 300;
  int answered = 0;
  for (int i = 0; i < kCalls; ++i) {
    const auto answer = call();
    EXPECT_EQ(answer.status, 200) << "call " << i << " after " << opened.load() << " attacker connections";
    if (answer.status == 200) ++answered;
  }
  const std::uint64_t during = opened.load();
  attackers.clear();
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(touched_, kCalls);
  // The attack filled the caps many times over while the front end called.
  EXPECT_GT(during, std::uint64_t{10} * 256);
}

TEST_F(BridgeLimits, RefusedRequestsAreLoggedEscapedAndAtABoundedRate) {
  BridgeOptions options;
  options.clock = &clock_;
  options.refusal_log_burst = 5;
  start(std::move(options));
  logging::LogCapture capture;
  // Escapes that a decoding logger would turn into a line break and a
  // terminal's control sequence, raw bytes past ASCII (a C1 control in
  // UTF-8), and a request line the parser does not take.
  const std::vector<std::string> requests = {
      "POST /invoke/a%0A%1B[2Jforged%0D HTTP/1.1",
      "POST /invoke/\xc2\x9b"
      "31m\xff HTTP/1.1",
      "POST /invoke/\x1b[2J HTTP/1.1",
  };
  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    RawClient client(bridge_->port());
    client.send(head(requests[i % requests.size()], false) + "\r\n");
    const std::string answer = status_line(client.read_until("\r\n"));
    EXPECT_TRUE(answer == "HTTP/1.1 401 Unauthorized" || answer == "HTTP/1.1 400 Bad Request") << answer;
  }
  const auto count_refusals = [&] {
    std::size_t lines = 0;
    std::uint64_t held_back = 0;
    static const std::regex kHeldBack(R"(\[bridge\] (\d+) refused requests were not logged)");
    for (const auto& message : capture.messages("ravlin::platform::bridge")) {
      std::smatch m;
      if (std::regex_search(message, m, kHeldBack)) {
        held_back += std::stoull(m[1]);
      } else if (message.starts_with("[bridge] refused")) {
        ++lines;
      }
    }
    return std::pair{lines, held_back};
  };
  EXPECT_EQ(count_refusals().first, 5u);

  // Time passes: the next refusal is logged, after the count of those held
  // back.
  clock_.advance(std::chrono::seconds(10));
  {
    RawClient client(bridge_->port());
    client.send(head(requests[0], false) + "\r\n");
    EXPECT_EQ(status_line(client.read_until("\r\n")), "HTTP/1.1 401 Unauthorized");
  }
  const auto [lines, held_back] = count_refusals();
  EXPECT_EQ(lines, 6u);
  EXPECT_EQ(held_back, static_cast<std::uint64_t>(kRounds - 5));

  bool forged_seen = false;
  for (const auto& line : capture.lines()) {
    if (line.target != "ravlin::platform::bridge") continue;
    EXPECT_LT(line.message.size(), 400u);
    for (const char c : line.message) {
      const auto u = static_cast<unsigned char>(c);
      EXPECT_TRUE(u >= 0x20 && u < 0x7F) << "byte " << static_cast<int>(u) << " in: " << line.message;
    }
    if (line.message.find("/invoke/a%0A%1B[2Jforged%0D") != std::string::npos) forged_seen = true;
  }
  EXPECT_TRUE(forged_seen) << "the escaped path is shown as it was sent";
  EXPECT_EQ(touched_, 0);
}

TEST_F(BridgeLimits, EventStreamsHaveACapOfTheirOwnAndCommandsAlwaysHaveRoom) {
  BridgeOptions options;
  options.max_commands = 4;
  options.max_event_streams = 8;
  start(std::move(options));
  std::vector<std::unique_ptr<RawClient>> streams;
  int open = 0;
  int refused = 0;
  for (int i = 0; i < 24; ++i) {
    streams.push_back(std::make_unique<RawClient>(bridge_->port()));
    streams.back()->send(head("GET /events HTTP/1.1") + "\r\n");
    // A stream's first comment, or the refusal (after which the bridge closes).
    const std::string answer = streams.back()->read_until(": connected");
    if (status_line(answer) == "HTTP/1.1 200 OK") {
      EXPECT_NE(answer.find(": connected"), std::string::npos);
      ++open;
    } else {
      EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
      ++refused;
    }
  }
  EXPECT_EQ(open, 8);
  EXPECT_EQ(refused, 16);
  // Far more commands than tasks for them, each on a connection of its own,
  // while every stream stays open.
  std::vector<std::thread> callers;
  std::atomic<int> answered = 0;
  for (int i = 0; i < 12; ++i) {
    callers.emplace_back([&] {
      if (call().status == 200) ++answered;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 12);

  // A client that goes away frees its slot: a new stream is taken once the
  // bridge has seen it go.
  streams.front().reset();
  bool taken = false;
  for (int attempt = 0; attempt < 10000 && !taken; ++attempt) {
    RawClient again(bridge_->port());
    again.send(head("GET /events HTTP/1.1") + "\r\n");
    taken = status_line(again.read_until("\r\n")) == "HTTP/1.1 200 OK";
  }
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace ravlin::platform
