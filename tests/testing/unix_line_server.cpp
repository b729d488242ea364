/*
 * A single thread serves one connection at a time: it accepts, gives the client its turn, reads up
 * to the first newline, records the line and sends what the handler returns. The waits for input
 * and the hold without an answer look at stopping_ about every 20 ms, which is how stop gets the
 * thread to end. The mutex guards only the recorded lines.
 */
#include "testing/unix_line_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "platform/peer.hpp"

namespace ravlin::testing {

UnixLineServer::UnixLineServer(std::filesystem::path path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string p = path_.string();
  // The path must be shorter than sun_path, because its closing NUL is copied too.
  if (listen_fd_ < 0 || p.size() >= sizeof address.sun_path) throw std::runtime_error("unix socket: " + p);
  std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("cannot listen at " + p + ": " + std::strerror(errno));
  // The socket already listens here, so a client can connect as soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

UnixLineServer::~UnixLineServer() { stop(); }

void UnixLineServer::stop() {
  stopping_ = true;
  // Joined before the descriptor is closed, as the thread still polls and accepts on it. A second
  // call finds nothing to join and -1, so the destructor may follow an explicit stop.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

std::vector<std::string> UnixLineServer::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

namespace {

// Waits until the descriptor is readable or the server stops.
bool wait_readable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again and checks the flag.
    if (::poll(&p, 1, 20) > 0) return true;
  }
  return false;
}

}  // namespace

void UnixLineServer::serve() {
  while (wait_readable(listen_fd_, stopping_)) {
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // The client writes once it has its turn, as from the helper daemon.
    if (auto given = platform::give_turn(conn); !given || !*given) {
      ::close(conn);
      continue;
    }
    std::string line;
    char buffer[4096];
    while (line.find('\n') == std::string::npos && wait_readable(conn, stopping_)) {
      const ssize_t n = ::read(conn, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    // Keeps the first line without its newline: "ab\ncd" becomes "ab". If the client closed early,
    // what came is used as it is.
    if (const auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    }
    // Called after the lock is released, so a handler can itself call lines() and find this line
    // there.
    if (auto reply = handler_(line)) {
      std::string_view rest = *reply;
      while (!rest.empty()) {
        // send may take only part of the bytes, so the rest is offered again.
        const ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    } else {
      // Holds the connection without answering until the server stops.
      while (!stopping_) ::poll(nullptr, 0, 20);
    }
    ::close(conn);
  }
}

}  // namespace ravlin::testing
