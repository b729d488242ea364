// The one-shot manifest server, spoken to over real loopback connections.
#include "updater_pin/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "os/descriptor.hpp"
#include "testing/temp_dir.hpp"
#include "utils/files.hpp"

namespace ravlin::updater_pin {
namespace {

// Connects to the port; -1 when refused.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port goes into the address in network byte order.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the request (if any) and reads until the server closes.
std::string exchange(int port, std::string_view request) {
  const int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return "";
  // An empty request sends nothing and leaves the connection open, which is how a silent client is
  // played.
  if (!request.empty()) (void)os::write_all(fd, request);
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means that the server closed the connection and a negative value an error; both end the
    // reading, and what arrived so far is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct ServerTest : ::testing::Test {
  testing::TempDir tmp{"ravlin-pin-server"};
  platform::AppHandle app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  // Shuts the app down even when an assertion has ended the test early with a server still
  // waiting.
  ~ServerTest() override { app.shutdown(); }
};

TEST_F(ServerTest, AnswersAnyPathWithTheManifestThreeTimesThenRefuses) {
  auto listener = Listener::bind_loopback();
  ASSERT_TRUE(listener);
  // The port must be read now, because the listener is moved into the server below.
  const int port = *listener->port();
  const auto manifest = std::make_shared<const std::string>(R"j({"notes":"Pinned to v1.0.0-ü (developer install)"})j");
  auto task = serve_manifest(app, std::move(*listener), manifest);
  ASSERT_TRUE(task);

  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(manifest->size()) + "\r\n\r\n" + *manifest;
  EXPECT_EQ(manifest->size(), 51u);  // bytes, not characters (ü takes two)
  EXPECT_EQ(exchange(port, "GET /manifest.json HTTP/1.1\r\nHost: x\r\n\r\n"), expected);
  EXPECT_EQ(exchange(port, "GET /anything/else?q=1 HTTP/1.1\r\n\r\n"), expected);
  // The server does not parse what it receives: text that is no HTTP request gets the same answer.
  EXPECT_EQ(exchange(port, "not even http"), expected);
  // Waits for the server to finish after its third answer. Connecting before that could still find
  // the port open.
  task->join();
  EXPECT_EQ(connect_to(port), -1) << "a fourth connection must be refused";
}

TEST_F(ServerTest, ASilentClientIsAnsweredAfterTheReadTimeOut) {
  auto listener = Listener::bind_loopback();
  ASSERT_TRUE(listener);
  const int port = *listener->port();
  // One connection ends the server, so join returns after this client; the short time-out keeps
  // the real wait near a second.
  auto task = serve_manifest(app, std::move(*listener), std::make_shared<const std::string>("{}"),
                             {.max_connections = 1, .read_timeout = std::chrono::seconds(1)});
  ASSERT_TRUE(task);
  EXPECT_TRUE(exchange(port, "").ends_with("\r\n\r\n{}"));
  task->join();
}

// Does not use the fixture, because the app needs a manual clock, declared before it so that the
// clock outlives the app that points to it.
TEST(ManifestServerLifetime, NothingIsAnsweredAfterTheLifetime) {
  testing::TempDir tmp{"ravlin-pin-server"};
  utils::ManualClock clock;  // every poll's sleep moves it on
  auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path()), .clock = &clock});
  auto listener = Listener::bind_loopback();
  ASSERT_TRUE(listener);
  const int port = *listener->port();
  auto task = serve_manifest(app, std::move(*listener), std::make_shared<const std::string>("{}"));
  ASSERT_TRUE(task);
  task->join();  // 60 s of polls pass at once on the manual clock
  // No client connected, so only the 60 s lifetime can have ended the server.
  EXPECT_GE(clock.steady_now().time_since_epoch(), std::chrono::seconds(60));
  EXPECT_EQ(connect_to(port), -1);
  app.shutdown();
}

TEST_F(ServerTest, ShutdownEndsAWaitingServer) {
  auto listener = Listener::bind_loopback();
  ASSERT_TRUE(listener);
  const int port = *listener->port();
  ASSERT_TRUE(serve_manifest(app, std::move(*listener), std::make_shared<const std::string>("{}")));
  // The port must be closed by the time shutdown returns, as nothing joins the task here. The
  // fixture's destructor calls shutdown again, so a second call has to be harmless.
  app.shutdown();
  EXPECT_EQ(connect_to(port), -1);
}

}  // namespace
}  // namespace ravlin::updater_pin
