#include "updater_pin/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "utils/files.hpp"

namespace ravlin::updater_pin {

namespace {

struct Connection {
  int fd;
  ~Connection() { ::close(fd); }
};

void answer(int fd, const std::string& response, std::chrono::seconds read_timeout) {
  const Connection connection{fd};
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(read_timeout.count());
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char request[4096];
  (void)::recv(fd, request, sizeof request, 0);
  (void)utils::write_all(fd, response);
}

}  // namespace

Result<Listener> Listener::bind_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("{}", os_error_text(errno));
  Listener listener(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    return fail("{}", os_error_text(errno));
  }
  return listener;
}

Listener::Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<int> Listener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("{}", os_error_text(errno));
  return static_cast<int>(ntohs(addr.sin_port));
}

std::string manifest_response(std::string_view manifest) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      manifest.size(), manifest);
}

Result<utils::TaskHandle> serve_manifest(const platform::AppHandle& app, Listener listener,
                                         std::shared_ptr<const std::string> manifest, ManifestServerLimits limits) {
  const utils::Clock& clock = app.clock();
  auto owned = std::make_shared<Listener>(std::move(listener));
  return app.tasks().spawn(
      "manifest-server", [owned, manifest = std::move(manifest), limits, &clock](std::stop_token stop) mutable {
        const std::string response = manifest_response(*manifest);
        const int fd = owned->fd();
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const auto start = clock.steady_now();
        int answered = 0;
        while (answered < limits.max_connections && clock.steady_now() - start < limits.lifetime) {
          const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (conn < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
              if (!clock.sleep_for(limits.poll, stop)) break;
              continue;
            }
            logging::warn(kServerLogTarget, "[developer] manifest server accept error: {}", os_error_text(errno));
            break;
          }
          answer(conn, response, limits.read_timeout);
          ++answered;
        }
        owned.reset();  // closes the listener: later connections are refused
      });
}

}  // namespace ravlin::updater_pin
