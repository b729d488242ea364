#include "privileged_helper/client.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

using Clock = std::chrono::steady_clock;

bool set_timeout(int fd, int option, std::chrono::microseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1'000'000);
  // A zero time-out would wait for ever.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// What is left of the time until `deadline`, at most `most`: a wait that
// finds none left times out at once, as one that ran out would.
std::chrono::microseconds left_until(Clock::time_point deadline,
                                     std::chrono::microseconds most = std::chrono::microseconds::max()) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  return std::clamp(left, std::chrono::microseconds(1), most);
}

Result<void> wait_until(int fd, Clock::time_point deadline, std::chrono::microseconds most) {
  if (!set_timeout(fd, SO_RCVTIMEO, left_until(deadline, most))) return fail(os_error_text(errno));
  return {};
}

// One line: up to and including the first "\n", or everything up to the end
// of the stream, all of it before the deadline.
Result<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  char buffer[kReadBuffer];
  for (;;) {
    TRY_VOID(wait_until(fd, deadline, std::chrono::microseconds::max()));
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
  // The read time-out bounds the whole exchange from here on: the connect,
  // the wait for the turn and the reply. A status probe decides between the
  // helper and the administrator prompt, and never waits longer.
  const auto deadline = Clock::now() + std::chrono::seconds(read_timeout_seconds);
  constexpr std::chrono::microseconds kWriteTimeout = std::chrono::seconds(kWriteTimeoutSeconds);
  utils::FileDescriptor sock(os::open_socket(AF_UNIX, SOCK_STREAM, 0));
  if (sock.get() < 0) return connect_error(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof address.sun_path) return connect_error(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A Unix-socket connect waits while the daemon's queue is full; the send
  // timeout bounds that wait.
  if (!set_timeout(sock.get(), SO_SNDTIMEO, left_until(deadline))) return connect_error(errno);
  while (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return connect_error(errno);
  }
  // The turn to write comes within the write time-out, and within what is
  // left of the read time-out; a daemon that refuses the caller answers in
  // its place.
  TRY_VOID(wait_until(sock.get(), deadline, kWriteTimeout));
  if (!set_timeout(sock.get(), SO_SNDTIMEO, kWriteTimeout)) return fail(os_error_text(errno));
  if (TRY(platform::await_turn(sock.get()))) {
    std::string line = wire::to_text(request);
    line += '\n';
    TRY_VOID(utils::send_all(sock.get(), line));
  }

  const std::string reply = TRY(read_line(sock.get(), deadline));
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
