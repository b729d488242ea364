// What an HTTP server of the program holds for a peer it does not trust yet:
// which waiting connections give way past the caps, and when a head counts
// as arrived (parsed, buffered or still in the socket, over a real loopback
// connection).
#include "platform/http_server.hpp"

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "utils/clock.hpp"

namespace ravlin::platform::http_server {
namespace {

using Ids = std::vector<PendingPeers::Id>;

TEST(PendingPeers, PastTheCapsTheOldestWhoseHeadHasNotArrivedIsClosedAndNeverTheNewcomer) {
  const auto a = net::ip::make_address("127.0.0.1");
  const auto b = net::ip::make_address("127.0.0.2");
  utils::ManualClock clock;
  // Every one counts against its peer's cap at once here.
  PendingPeers pending(3, 5, std::chrono::milliseconds(0), clock);
  std::set<PendingPeers::Id> arrived;
  const auto head_arrived = [&](PendingPeers::Id id) { return arrived.contains(id); };
  const auto admit = [&](PendingPeers::Id id, const net::ip::address& peer) {
    return pending.admit(id, peer, head_arrived);
  };

  EXPECT_EQ(admit(1, a), Ids{});
  EXPECT_EQ(admit(2, a), Ids{});
  EXPECT_EQ(admit(3, a), Ids{});
  // The fourth of a: its oldest goes.
  EXPECT_EQ(admit(4, a), Ids{1});
  EXPECT_EQ(admit(11, b), Ids{});
  EXPECT_EQ(admit(12, b), Ids{});
  // Six in total: the oldest of all goes, whoever's it is.
  EXPECT_EQ(admit(13, b), Ids{2});
  EXPECT_EQ(pending.size(), 5u);

  // The oldest has its head now: it is let go of (not closed, no longer
  // counted), and that makes room enough.
  arrived.insert(3);
  EXPECT_EQ(admit(5, a), Ids{});
  EXPECT_EQ(pending.size(), 5u);
  // Releasing one that is no longer counted changes nothing.
  pending.release(3);
  EXPECT_EQ(admit(6, a), Ids{4});

  // Every other one of b has its head: none of them goes, and the newcomer
  // is never closed for its own sake.
  PendingPeers one(1, 1, std::chrono::milliseconds(0), clock);
  arrived = {21};
  EXPECT_EQ(one.admit(21, b, head_arrived), Ids{});
  EXPECT_EQ(one.admit(22, b, head_arrived), Ids{});
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(one.admit(23, b, head_arrived), Ids{22});
  EXPECT_EQ(one.size(), 1u);
}

TEST(PendingPeers, OnlyConnectionsThatWaitedTheGraceCountAgainstTheirPeersCap) {
  const auto a = net::ip::make_address("127.0.0.1");
  const auto b = net::ip::make_address("127.0.0.2");
  utils::ManualClock clock;
  PendingPeers pending(2, 6, std::chrono::seconds(1), clock);
  const auto admit = [&](PendingPeers::Id id, const net::ip::address& peer) { return pending.admit(id, peer); };

  EXPECT_EQ(admit(1, a), Ids{});
  EXPECT_EQ(admit(2, a), Ids{});
  clock.advance(std::chrono::seconds(1));
  // A flood of new ones from a: the two that waited go, the new ones stay
  // (one of them may be a call that is on its way).
  EXPECT_EQ(admit(3, a), Ids{1});
  EXPECT_EQ(admit(4, a), Ids{2});
  EXPECT_EQ(admit(5, a), Ids{});
  EXPECT_EQ(admit(6, a), Ids{});
  EXPECT_EQ(pending.size(), 4u);
  // The total holds whatever their age: the oldest of all goes first.
  EXPECT_EQ(admit(11, b), Ids{});
  EXPECT_EQ(admit(12, b), Ids{});
  EXPECT_EQ(admit(13, b), Ids{3});
  EXPECT_EQ(pending.size(), 6u);
  // Once they have waited, a's are held to its cap again.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(admit(7, a), (Ids{4, 5}));
  EXPECT_EQ(pending.size(), 5u);
}

// A connected pair of loopback sockets.
struct SocketPair {
  net::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
  tcp::socket client{io};
  tcp::socket server{io};
  SocketPair() {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  // Sends `bytes` and waits until the server's side holds them.
  void send(const std::string& bytes) {
    net::write(client, net::buffer(bytes));
    while (server.available() < bytes.size()) std::this_thread::yield();
  }
};

TEST(HeadHasArrived, WhereverTheHeadsEndIsWithinTheHeadsSize) {
  Limits limits;
  limits.max_head_bytes = 1024;
  const std::string start = "POST /invoke/touch HTTP/1.1\r\nHost: 127.0.0.1:1\r\n";
  struct Case {
    std::string what;
    std::string offered;   // handed to the parser already
    std::string buffered;  // read, not parsed
    std::string socket;    // still in the socket
    bool arrived;
  };
  const std::vector<Case> cases = {
      {"nothing yet", "", "", "", false},
      {"the head without its end, in the socket", "", "", start, false},
      {"the whole head in the socket", "", "", start + "\r\n", true},
      {"the whole head buffered", "", start + "\r\n", "", true},
      {"its end split between the buffer and the socket", "", start + "\r", "\n", true},
      {"parsed up to its empty line, which is in the socket", start, "", "\r\n", true},
      {"parsed up to its empty line, half of which is buffered", start, "\r", "\n", true},
      {"parsed in part, more lines to come", start, "", "x-more: 1\r\n", false},
      {"parsed past a line, its empty line in the socket", start + "x-more: 1\r\n\r", "", "\n", true},
      {"an end past the head's size", "", "", start + "x: " + std::string(1100, 'a') + "\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair pair;
    Parser parser;
    apply_limits(parser, limits);
    // What the parser does not take yet (it waits for the byte after a line
    // before it takes the line) stays buffered, as when a head is read.
    std::string buffered = c.buffered;
    if (!c.offered.empty()) {
      beast::error_code ec;
      const std::size_t used = parser.put(net::buffer(c.offered), ec);
      ASSERT_GT(used, 0u) << ec.message();
      parser.took(std::string_view(c.offered).substr(0, used));
      buffered = c.offered.substr(used) + buffered;
    }
    beast::flat_buffer buffer = make_buffer(limits);
    if (!buffered.empty()) {
      auto room = buffer.prepare(buffered.size());
      net::buffer_copy(room, net::buffer(buffered));
      buffer.commit(buffered.size());
    }
    if (!c.socket.empty()) pair.send(c.socket);
    EXPECT_EQ(head_has_arrived(pair.server, buffer, parser, limits), c.arrived);
    // Looked at, not taken.
    EXPECT_EQ(pair.server.available(), c.socket.size());
  }
}

}  // namespace
}  // namespace ravlin::platform::http_server
