#include "privileged_helper/client.hpp"

#include <algorithm>
#include <chrono>

#include "os/sockets.hpp"
#include "platform/peer.hpp"
#include "utils/text.hpp"
#include "wire/codec.hpp"

namespace ravlin::privileged_helper::client {

namespace {

constexpr std::uint64_t kWriteTimeoutSeconds = 30;
constexpr std::size_t kReadBuffer = 8192;

using Clock = std::chrono::steady_clock;

os::Result<void> set_timeout(int fd, int option, std::chrono::microseconds limit) {
  // A zero time-out would wait for ever.
  return os::set_timeout(fd, option, std::max(limit, std::chrono::microseconds(1)));
}

// What is left of the time until `deadline`, at most `most`: a wait that
// finds none left times out at once, as one that ran out would.
std::chrono::microseconds left_until(Clock::time_point deadline,
                                     std::chrono::microseconds most = std::chrono::microseconds::max()) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  return std::clamp(left, std::chrono::microseconds(1), most);
}

Result<void> wait_until(int fd, Clock::time_point deadline, std::chrono::microseconds most) {
  TRY_VOID(set_timeout(fd, SO_RCVTIMEO, left_until(deadline, most)));
  return {};
}

// One line: up to and including the first "\n", or everything up to the end
// of the stream, all of it before the deadline.
Result<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  char buffer[kReadBuffer];
  for (;;) {
    TRY_VOID(wait_until(fd, deadline, std::chrono::microseconds::max()));
    const std::size_t n = TRY(os::recv(fd, buffer, sizeof buffer));
    if (n == 0) return line;
    const std::string_view chunk(buffer, n);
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
  const auto connect_error = [&](os::Errno failed) {
    const int err = failed.code;
    Error error = Error(os_error_text(err)).add_context("failed to connect to " + socket.string());
    // A connect that timed out waited in the queue of a daemon that is busy,
    // perhaps with this very user's earlier activation: that is no proof
    // that nobody is there.
    if (err != EAGAIN && err != EWOULDBLOCK && err != ETIMEDOUT)
      return fail(std::move(error).with_payload(ConnectFailure{}));
    return fail(std::move(error));
  };
  // The read time-out bounds the whole exchange from here on: the connect,
  // the wait for the turn and the reply. A status probe decides between the
  // helper and the administrator prompt, and never waits longer.
  const auto deadline = Clock::now() + std::chrono::seconds(read_timeout_seconds);
  constexpr std::chrono::microseconds kWriteTimeout = std::chrono::seconds(kWriteTimeoutSeconds);
  auto opened = os::open_socket(AF_UNIX, SOCK_STREAM, 0);
  if (!opened) return connect_error(opened.error());
  const os::Descriptor sock = std::move(*opened);
  const auto address = os::local_address(socket.string());
  if (!address) return connect_error(address.error());
  // A Unix-socket connect waits while the daemon's queue is full; the send
  // timeout bounds that wait.
  if (auto set = set_timeout(sock.get(), SO_SNDTIMEO, left_until(deadline)); !set) return connect_error(set.error());
  if (auto connected = os::connect(sock.get(), *address); !connected) return connect_error(connected.error());
  // The turn to write comes within the write time-out, and within what is
  // left of the read time-out; a daemon that refuses the caller answers in
  // its place.
  TRY_VOID(wait_until(sock.get(), deadline, kWriteTimeout));
  TRY_VOID(set_timeout(sock.get(), SO_SNDTIMEO, kWriteTimeout));
  if (TRY(platform::await_turn(sock.get()))) {
    std::string line = wire::to_text(request);
    line += '\n';
    TRY_VOID(os::send_all(sock.get(), line));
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
