#include "privileged_helper/client.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/sys.hpp"
#include "platform/peer.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"
#include "wire/codec.hpp"

namespace ravlin::privileged_helper::client {

namespace {

constexpr std::uint64_t kWriteTimeoutSeconds = 30;
constexpr std::size_t kReadBuffer = 8192;

bool set_timeout(int fd, int option, std::uint64_t seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// One line: up to and including the first "\n", or everything up to the end
// of the stream.
Result<std::string> read_line(int fd) {
  std::string line;
  char buffer[kReadBuffer];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return line;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    const std::size_t newline = chunk.find('\n');
    if (newline != std::string_view::npos) {
      line.append(chunk.substr(0, newline + 1));
      return line;
    }
    line.append(chunk);
  }
}

}  // namespace

Result<protocol::HelperResponse> request_with_timeout(const protocol::HelperRequest& request,
                                                      std::uint64_t read_timeout_seconds,
                                                      const std::filesystem::path& socket) {
  const auto connect_error = [&](int err) {
    Error error = Error(os_error_text(err)).add_context("failed to connect to " + socket.string());
    // A connect that timed out waited in the queue of a daemon that is busy,
    // perhaps with this very user's earlier activation: that is no proof
    // that nobody is there.
    if (err != EAGAIN && err != EWOULDBLOCK && err != ETIMEDOUT) return fail(std::move(error).with_payload(ConnectFailure{}));
    return fail(std::move(error));
  };
  utils::FileDescriptor sock(os::open_socket(AF_UNIX, SOCK_STREAM, 0));
  if (sock.get() < 0) return connect_error(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof address.sun_path) return connect_error(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A Unix-socket connect waits while the daemon's queue is full; the send
  // timeout bounds that wait.
  if (!set_timeout(sock.get(), SO_SNDTIMEO, read_timeout_seconds)) return connect_error(errno);
  while (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return connect_error(errno);
  }
  // The turn to write comes within the write time-out; a daemon that
  // refuses the caller answers in its place.
  if (!set_timeout(sock.get(), SO_RCVTIMEO, kWriteTimeoutSeconds) ||
      !set_timeout(sock.get(), SO_SNDTIMEO, kWriteTimeoutSeconds))
    return fail(os_error_text(errno));
  if (TRY(platform::await_turn(sock.get()))) {
    std::string line = wire::to_text(request);
    line += '\n';
    TRY_VOID(utils::send_all(sock.get(), line));
  }

  if (!set_timeout(sock.get(), SO_RCVTIMEO, read_timeout_seconds)) return fail(os_error_text(errno));
  const std::string reply = TRY(read_line(sock.get()));
  const std::string_view trimmed = utils::trim_unicode(reply);
  if (trimmed.empty()) return fail("helper returned an empty response");
  return wire::from_text<protocol::HelperResponse>(trimmed);
}

Result<protocol::HelperResponse> activate_store_path(protocol::ActivateStorePathRequest request,
                                                     const std::filesystem::path& socket) {
  return request_with_timeout(protocol::HelperRequest{protocol::HelperRequest::ActivateStorePath{std::move(request)}},
                              protocol::kActivationReadTimeoutSeconds, socket);
}

bool is_connect_failure(const Error& error) { return error.payload<ConnectFailure>() != nullptr; }

}  // namespace ravlin::privileged_helper::client
