#pragma once
// A client of a loopback HTTP server speaking raw bytes, from 127.0.0.1 or
// another loopback address: for requests no HTTP library would send, and for
// seeing what the server does with the connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ravlin::testing {

class RawClient {
 public:
  explicit RawClient(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    }
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    EXPECT_TRUE(connected_);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends `piece` again and again until the server answers (or closes), at
  // most `cap` bytes; answers how many were sent.
  std::size_t flood(std::string_view start, std::string_view piece, std::size_t cap) {
    std::size_t sent = 0;
    if (!send(start)) return sent;
    sent += start.size();
    while (sent < cap) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
      const ssize_t n = ::send(fd_, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  // Reads until the server closes (or 30 s pass); what came.
  std::string read_all() {
    std::string out;
    char buf[65536];
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Reads until `text` arrived or the connection ended.
  std::string read_until(std::string_view text) {
    std::string out;
    char buf[4096];
    while (out.find(text) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // One whole answer with a Content-Length body (or none): its head and
  // body; what came when the connection ended first.
  std::string read_response() {
    std::string out = std::move(pending_);
    pending_.clear();
    char buf[4096];
    const auto fill = [&] {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t head_end;
    while ((head_end = out.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return out;
    }
    head_end += 4;
    std::size_t length = 0;
    const std::string head = lowered(out.substr(0, head_end));
    if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(head.substr(at + 17));
    }
    while (out.size() < head_end + length) {
      if (!fill()) return out;
    }
    pending_ = out.substr(head_end + length);
    out.resize(head_end + length);
    return out;
  }

  // Whether the server has closed this connection: waits up to `wait`.
  bool closed_by_server(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN);
  }

 private:
  static std::string lowered(std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;  // read past the last answer
};

// The status line of an answer.
inline std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The body of an answer read whole.
inline std::string body_of(const std::string& answer) {
  const std::size_t head_end = answer.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : answer.substr(head_end + 4);
}

}  // namespace ravlin::testing
