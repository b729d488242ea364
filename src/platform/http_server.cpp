// PLATFORM LAYER: bounded reading of HTTP requests (see http_server.hpp).
#include "platform/http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "os/sys.hpp"

namespace ravlin::platform::http_server {

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// Read-ahead beyond a head: bodies are read through the buffer in pieces of
// at most this much.
constexpr std::size_t kBodyChunk = 64 * 1024;
// What a connection that is being closed may still send, and for how long.
constexpr std::size_t kDrainBytes = 64 * 1024;
constexpr std::chrono::milliseconds kDrainTime{200};

ReadFailure classify(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return ReadFailure::TimedOut;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return ReadFailure::HeadTooLarge;
  if (ec == http::error::body_limit) return ReadFailure::BodyTooLarge;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == net::error::eof ||
      ec == net::error::operation_aborted || ec == net::error::connection_reset || ec == net::error::bad_descriptor ||
      ec == net::error::broken_pipe || ec == net::error::not_connected) {
    return ReadFailure::Closed;
  }
  // The parser's own complaints: the request is not HTTP as it must be.
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) return ReadFailure::Malformed;
  return ReadFailure::Closed;
}

}  // namespace

int status_for(ReadFailure failure) {
  switch (failure) {
    case ReadFailure::Closed: return 0;
    case ReadFailure::TimedOut: return 408;
    case ReadFailure::HeadTooLarge:
    case ReadFailure::TooManyHeaders: return 431;
    case ReadFailure::BodyTooLarge: return 413;
    case ReadFailure::Malformed: return 400;
  }
  return 400;
}

std::string_view describe(ReadFailure failure) {
  switch (failure) {
    case ReadFailure::Closed: return "connection closed";
    case ReadFailure::TimedOut: return "request not sent in time";
    case ReadFailure::HeadTooLarge: return "request head too large";
    case ReadFailure::TooManyHeaders: return "too many header lines";
    case ReadFailure::BodyTooLarge: return "request body too large";
    case ReadFailure::Malformed: return "malformed request";
  }
  return "malformed request";
}

beast::error_code open_close_on_exec(tcp::acceptor& acceptor) {
  const int fd = os::open_socket(AF_INET, SOCK_STREAM, 0, os::IoMode::NonBlocking);
  if (fd < 0) return {errno, boost::system::system_category()};
  beast::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

net::awaitable<std::expected<tcp::socket, beast::error_code>> accept_close_on_exec(tcp::acceptor& acceptor) {
  while (true) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
    if (ec) co_return std::unexpected(ec);
    if (!acceptor.is_open()) co_return std::unexpected(beast::error_code(net::error::operation_aborted));
    const int fd = os::accept_connection(acceptor.native_handle(), os::IoMode::NonBlocking);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) continue;
      co_return std::unexpected(beast::error_code(error, boost::system::system_category()));
    }
    tcp::socket socket(acceptor.get_executor());
    beast::error_code assigned;
    socket.assign(tcp::v4(), fd, assigned);
    if (assigned) {
      ::close(fd);
      continue;
    }
    co_return socket;
  }
}

beast::flat_buffer make_buffer(const Limits& limits) {
  return beast::flat_buffer(std::max(limits.max_head_bytes, kBodyChunk));
}

void apply_limits(Parser& parser, const Limits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_head_bytes, UINT32_MAX)));
  parser.body_limit(limits.max_body_bytes);
}

net::awaitable<bool> await_next_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                        std::chrono::milliseconds idle) {
  if (buffer.size() > 0) co_return true;
  stream.expires_after(idle);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
  stream.expires_never();
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

net::awaitable<std::optional<ReadFailure>> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     Parser& parser, const Limits& limits) {
  stream.expires_after(limits.head_timeout);
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  stream.expires_never();
  if (ec) co_return classify(ec);
  const auto& fields = parser.get().base();
  if (static_cast<std::size_t>(std::distance(fields.begin(), fields.end())) > limits.max_header_lines) {
    co_return ReadFailure::TooManyHeaders;
  }
  co_return std::nullopt;
}

net::awaitable<std::optional<ReadFailure>> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     Parser& parser, const Limits& limits) {
  if (parser.is_done()) co_return std::nullopt;
  stream.expires_after(limits.body_timeout);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  stream.expires_never();
  if (ec) co_return classify(ec);
  co_return std::nullopt;
}

net::awaitable<bool> write(beast::tcp_stream& stream, http::response<http::string_body>& response,
                           std::chrono::milliseconds timeout) {
  response.prepare_payload();
  stream.expires_after(timeout);
  auto [ec, n] = co_await http::async_write(stream, response, kTuple);
  stream.expires_never();
  co_return !ec;
}

net::awaitable<void> close_gently(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> drop{};
  std::size_t dropped = 0;
  stream.expires_after(kDrainTime);
  while (dropped < kDrainBytes) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(drop), kTuple);
    if (ec) break;
    dropped += n;
  }
  stream.close();
}

std::string printable(std::string_view text, std::size_t max_bytes) {
  std::string out;
  const std::size_t shown = std::min(text.size(), max_bytes);
  out.reserve(shown + 8);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (shown < text.size()) out += "...";
  return out;
}

std::vector<PendingPeers::Id> PendingPeers::admit(Id id, const net::ip::address& peer) {
  order_.push_back(Entry{id, peer});
  where_[id] = std::prev(order_.end());
  const std::size_t from_peer = ++per_peer_count_[peer];
  std::vector<Id> evicted;
  if (from_peer > per_peer_) {
    // The oldest of this peer's.
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      if (it->peer == peer && it->id != id) {
        evicted.push_back(it->id);
        erase(it);
        break;
      }
    }
  }
  while (order_.size() > total_ && order_.front().id != id) {
    evicted.push_back(order_.front().id);
    erase(order_.begin());
  }
  return evicted;
}

void PendingPeers::release(Id id) {
  const auto it = where_.find(id);
  if (it != where_.end()) erase(it->second);
}

void PendingPeers::erase(std::list<Entry>::iterator it) {
  const auto count = per_peer_count_.find(it->peer);
  if (count != per_peer_count_.end() && --count->second == 0) per_peer_count_.erase(count);
  where_.erase(it->id);
  order_.erase(it);
}

RefusalLog::RefusalLog(std::string target, std::string tag, const utils::Clock& clock, std::size_t burst,
                       std::chrono::milliseconds interval)
    : target_(std::move(target)),
      tag_(std::move(tag)),
      clock_(clock),
      burst_(static_cast<double>(std::max<std::size_t>(burst, 1))),
      interval_(std::max(interval, std::chrono::milliseconds(1))),
      tokens_(burst_),
      last_(clock.steady_now()) {}

bool RefusalLog::take_locked() {
  const auto now = clock_.steady_now();
  if (now > last_) {
    const double earned = std::chrono::duration<double>(now - last_) / interval_;
    tokens_ = std::min(burst_, tokens_ + earned);
    last_ = now;
  }
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

void RefusalLog::refused(std::string_view line) {
  std::uint64_t held = 0;
  {
    std::lock_guard lock(mu_);
    if (!take_locked()) {
      ++held_back_;
      return;
    }
    held = std::exchange(held_back_, 0);
  }
  if (held > 0) logging::warn(target_, "{} {} refused requests were not logged (too many)", tag_, held);
  logging::warn(target_, "{}", line);
}

void RefusalLog::flush() {
  std::uint64_t held = 0;
  {
    std::lock_guard lock(mu_);
    if (held_back_ == 0 || !take_locked()) return;
    held = std::exchange(held_back_, 0);
  }
  logging::warn(target_, "{} {} refused requests were not logged (too many)", tag_, held);
}

std::uint64_t RefusalLog::held_back() const {
  std::lock_guard lock(mu_);
  return held_back_;
}

}  // namespace ravlin::platform::http_server
