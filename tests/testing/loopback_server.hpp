#pragma once
// Fake outside services on 127.0.0.1 for tests: a cpp-httplib server bound to
// a free loopback port, serving on its own thread. Register handlers with
// get/post/put/del (or anything else through server()), then start(). Every
// request that reaches a handler registered with get/post/put/del is
// recorded, with its body, before the handler runs. Handlers run on the
// server's threads: what they read must be set before start() or guarded by
// a lock (a client process that the test starts later orders nothing for the
// race detector).
//
//   testing::LoopbackServer fake;
//   fake.get("/api/x", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content(R"({"ok":true})", "application/json");
//   });
//   fake.start();
//   client.send(http_client::Request::get(fake.url("/api/x")));
//   EXPECT_EQ(fake.requests().at(0).path, "/api/x");

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ravlin::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;  // query parameters
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header (names compared without case), or "".
  std::string header(std::string_view name) const;
};

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  LoopbackServer& get(const std::string& pattern, httplib::Server::Handler handler);
  LoopbackServer& post(const std::string& pattern, httplib::Server::Handler handler);
  LoopbackServer& put(const std::string& pattern, httplib::Server::Handler handler);
  LoopbackServer& del(const std::string& pattern, httplib::Server::Handler handler);

  // Serves on a thread of its own; returns once the server accepts requests.
  void start();
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(std::string_view path = "/") const;

  std::vector<RecordedRequest> requests() const;

 private:
  httplib::Server::Handler recorded(httplib::Server::Handler handler);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

// One request and its answer through the HTTP library, on a loopback port.
// The library is built without the race detector: the first request its
// server reads in a process, and the first answer its client reads, fill
// statics of the library whose guards the detector cannot see, so two such
// first reads at the same time are reported as a race. After this round
// trip they are filled, and the socket calls that follow it order it before
// every later request and answer. The test programs' main makes it first in
// a race-detector build.
void fill_http_library_statics();

// A port on 127.0.0.1 where nothing listens (connections are refused). The
// port stays bound, never listened on, while the object lives, so that no
// other test on the machine can be given it and answer in its place.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(std::string_view path = "") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that accepts connections and never answers: the listening
// socket's backlog takes the connection, nobody reads or writes.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace ravlin::testing
