/*
 * Runs an HTTP server on a thread of its own and keeps a copy of the requests its wrapped handlers
 * get. The constructor already binds the port, so url() and port() work before start(), which
 * begins serving and waits until the server runs. stop() ends the serving and joins the thread.
 * The record is shared between the server's threads and the test, so both sides take the mutex.
 */
#include "testing/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace ravlin::testing {

namespace {

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// unsigned parameters matter since tolower is undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// A TCP socket bound to 127.0.0.1 on a port the system picks.
int bound_loopback_socket(int& port) {
  // Close-on-exec keeps the socket out of programs the tests start; an inherited copy would hold
  // the port after it is closed here.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  // bind() does not write the chosen port into addr, so it is asked for afterwards.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

LoopbackServer::LoopbackServer() {
  // One second, so that an idle connection a client left open does not occupy a server thread for
  // long.
  server_.set_keep_alive_timeout(1);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
}

// Needed even if the test never calls stop(): destroying a thread that is still joinable ends the
// program.
LoopbackServer::~LoopbackServer() { stop(); }

httplib::Server::Handler LoopbackServer::recorded(httplib::Server::Handler handler) {
  // Recorded before the handler runs, so a client that got its answer always
  // finds its request here.
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r{req.method, req.path, {}, {}, req.body};
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    {
      // The lock covers only the insertion. The handler runs without it, so it may call requests()
      // itself, and a slow one does not hold up other requests.
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
    }
    handler(req, res);
  };
}

LoopbackServer& LoopbackServer::get(const std::string& pattern, httplib::Server::Handler handler) {
  server_.Get(pattern, recorded(std::move(handler)));
  return *this;
}

LoopbackServer& LoopbackServer::post(const std::string& pattern, httplib::Server::Handler handler) {
  server_.Post(pattern, recorded(std::move(handler)));
  return *this;
}

LoopbackServer& LoopbackServer::put(const std::string& pattern, httplib::Server::Handler handler) {
  server_.Put(pattern, recorded(std::move(handler)));
  return *this;
}

LoopbackServer& LoopbackServer::del(const std::string& pattern, httplib::Server::Handler handler) {
  server_.Delete(pattern, recorded(std::move(handler)));
  return *this;
}

// Must not be called again before stop(), as assigning over a joinable thread ends the program.
void LoopbackServer::start() {
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // A liveness limit only: on a loaded machine the thread may start late.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!server_.is_running() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The loop also ends when time runs out, so the state is asked once more.
  if (!server_.is_running()) throw std::runtime_error("loopback server did not start");
}

// Does nothing before start() or on a second call, which the destructor relies on after an
// explicit stop(). Never call it from a handler: the join waits for the serving thread, which
// itself waits for running handlers.
void LoopbackServer::stop() {
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void fill_http_library_statics() {
  LoopbackServer server;
  server.server().Get("/",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  httplib::Client client("127.0.0.1", server.port());
  const auto answer = client.Get("/");
  if (!answer || answer->status != 200) throw std::runtime_error("no answer from a loopback server");
  server.stop();
}

RefusedPort::RefusedPort() : fd_(bound_loopback_socket(port_)) {}

RefusedPort::~RefusedPort() { ::close(fd_); }

std::string RefusedPort::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

SilentServer::SilentServer() {
  fd_ = bound_loopback_socket(port_);
  // Nothing calls accept(): the kernel completes connections into the backlog by itself, so a
  // client connects, sends and then waits until its own time limit. On failure the socket is
  // closed by hand, because the destructor does not run for an object whose constructor throws.
  if (::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("listen failed");
  }
}

SilentServer::~SilentServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace ravlin::testing
