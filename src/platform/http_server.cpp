// PLATFORM LAYER: bounded reading of HTTP requests (see http_server.hpp).
#include "platform/http_server.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "logging/log.hpp"
#include "os/sockets.hpp"

namespace ravlin::platform::http_server {

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// Read-ahead beyond a head: bodies are read through the buffer in pieces of
// at most this much.
constexpr std::size_t kBodyChunk = 64 * 1024;
// A head is read in pieces of at most this much.
constexpr std::size_t kHeadRead = 4096;
// What a connection that is being closed may still send, and for how long.
constexpr std::size_t kDrainBytes = 64 * 1024;
constexpr std::chrono::milliseconds kDrainTime{200};

// The end of a head: the empty line after the last header line.
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Why a read ended; `in_body`: the head was read whole before it.
ReadFailure classify(const beast::error_code& ec, bool in_body) {
  if (ec == beast::error::timeout) return ReadFailure::TimedOut;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    // Chunk framing that outgrows the buffer is the body's fault, not the
    // head's.
    return in_body ? ReadFailure::BodyTooLarge : ReadFailure::HeadTooLarge;
  }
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

// Whether the request line, which begins `buffered` (nothing of the head has
// been taken yet), is past its length: its line end is not within it.
bool request_line_too_long(std::string_view buffered, const Limits& limits) {
  const std::size_t end = buffered.substr(0, limits.max_request_line).find('\n');
  return end == std::string_view::npos && buffered.size() >= limits.max_request_line;
}

std::string_view view_of(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

}  // namespace

int status_for(ReadFailure failure) {
  switch (failure) {
    case ReadFailure::Closed:
      return 0;
    case ReadFailure::TimedOut:
      return 408;
    case ReadFailure::RequestLineTooLong:
      return 414;
    case ReadFailure::HeadTooLarge:
    case ReadFailure::TooManyHeaders:
      return 431;
    case ReadFailure::BodyTooLarge:
      return 413;
    case ReadFailure::Malformed:
      return 400;
  }
  return 400;
}

std::string_view describe(ReadFailure failure) {
  switch (failure) {
    case ReadFailure::Closed:
      return "connection closed";
    case ReadFailure::TimedOut:
      return "request not sent in time";
    case ReadFailure::RequestLineTooLong:
      return "request line too long";
    case ReadFailure::HeadTooLarge:
      return "request head too large";
    case ReadFailure::TooManyHeaders:
      return "too many header lines";
    case ReadFailure::BodyTooLarge:
      return "request body too large";
    case ReadFailure::Malformed:
      return "malformed request";
  }
  return "malformed request";
}

beast::error_code open_close_on_exec(tcp::acceptor& acceptor) {
  auto fd = os::open_socket(AF_INET, SOCK_STREAM, 0, os::IoMode::NonBlocking);
  if (!fd) return {fd.error().code, boost::system::system_category()};
  beast::error_code ec;
  acceptor.assign(tcp::v4(), fd->get(), ec);
  if (!ec) (void)fd->release();  // the acceptor's now
  return ec;
}

net::awaitable<Result<tcp::socket, beast::error_code>> accept_close_on_exec(tcp::acceptor& acceptor) {
  while (true) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
    if (ec) co_return std::unexpected(ec);
    if (!acceptor.is_open()) co_return std::unexpected(beast::error_code(net::error::operation_aborted));
    auto fd = os::accept_connection(acceptor.native_handle(), os::IoMode::NonBlocking);
    if (!fd) {
      const int error = fd.error().code;
      if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED) continue;
      co_return std::unexpected(beast::error_code(error, boost::system::system_category()));
    }
    tcp::socket socket(acceptor.get_executor());
    beast::error_code assigned;
    socket.assign(tcp::v4(), fd->get(), assigned);
    if (assigned) continue;
    (void)fd->release();  // the socket's now
    co_return socket;
  }
}

void Parser::took(std::string_view bytes) {
  head_taken_ += bytes.size();
  if (bytes.size() >= tail_.size()) {
    std::copy(bytes.end() - static_cast<std::ptrdiff_t>(tail_.size()), bytes.end(), tail_.begin());
    tail_size_ = tail_.size();
    return;
  }
  // The tail so far, then the new bytes, keeping the last three.
  std::string joined(taken_tail());
  joined += bytes;
  const std::size_t keep = std::min(joined.size(), tail_.size());
  std::copy(joined.end() - static_cast<std::ptrdiff_t>(keep), joined.end(), tail_.begin());
  tail_size_ = keep;
}

void Parser::on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                           beast::error_code& ec) {
  if (++lines_ > max_lines_) {
    too_many_ = true;
    ec = http::error::header_limit;
    return;
  }
  // What the base parser does with a field.
  get().insert(name, name_string, value);
}

beast::flat_buffer make_buffer(const Limits& limits) {
  return beast::flat_buffer(std::max(limits.max_head_bytes, kBodyChunk));
}

void apply_limits(Parser& parser, const Limits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_head_bytes, UINT32_MAX)));
  parser.header_line_limit(limits.max_header_lines);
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

namespace {

// Hands the parser what is buffered of the head, no more than the head may
// still hold. Nothing: the head is whole, or more must be read.
std::optional<ReadFailure> parse_buffered_head(beast::flat_buffer& buffer, Parser& parser, const Limits& limits) {
  if (buffer.size() == 0) return std::nullopt;
  const std::string_view buffered = view_of(buffer);
  if (parser.head_taken() == 0 && request_line_too_long(buffered, limits)) return ReadFailure::RequestLineTooLong;
  const std::size_t room = limits.max_head_bytes - std::min(parser.head_taken(), limits.max_head_bytes);
  const std::string_view offered = buffered.substr(0, room);
  beast::error_code ec;
  const std::size_t used = offered.empty() ? 0 : parser.put(net::buffer(offered.data(), offered.size()), ec);
  parser.took(offered.substr(0, used));
  buffer.consume(used);
  if (parser.is_header_done()) return std::nullopt;
  if (parser.too_many_header_lines()) return ReadFailure::TooManyHeaders;
  if (ec && ec != http::error::need_more) return classify(ec, false);
  // The head would only end past its size.
  if (parser.head_taken() + buffer.size() >= limits.max_head_bytes) return ReadFailure::HeadTooLarge;
  return std::nullopt;
}

}  // namespace

net::awaitable<std::optional<ReadFailure>> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     Parser& parser, const Limits& limits) {
  // One deadline for every read of the head.
  stream.expires_after(limits.head_timeout);
  std::optional<ReadFailure> failure;
  while (true) {
    failure = parse_buffered_head(buffer, parser, limits);
    if (failure || parser.is_header_done()) break;
    // Small reads: a head is mostly small, and a peer that sends a byte at a
    // time is held to a small buffer.
    const std::size_t room = limits.max_head_bytes - parser.head_taken() - buffer.size();
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(std::min(room, kHeadRead)), kTuple);
    if (ec) {
      failure = classify(ec, false);
      break;
    }
    buffer.commit(n);
  }
  stream.expires_never();
  co_return failure;
}

bool head_has_arrived(tcp::socket& socket, const beast::flat_buffer& buffer, const Parser& parser,
                      const Limits& limits) {
  if (parser.is_header_done()) return true;
  // What the head's end may begin with, what is buffered, then what waits in
  // the socket, as far as the head may reach.
  std::string seen(parser.taken_tail());
  seen += view_of(buffer);
  const std::size_t held = parser.head_taken() + buffer.size();
  if (held < limits.max_head_bytes && socket.is_open()) {
    beast::error_code ec;
    const std::size_t waiting = std::min(socket.available(ec), limits.max_head_bytes - held);
    if (!ec && waiting > 0) {
      const std::size_t before = seen.size();
      seen.resize(before + waiting);
      // As much as is there: the peek returns at once.
      const std::size_t peeked = socket.receive(net::buffer(seen.data() + before, waiting), tcp::socket::message_peek,
                                                ec);
      seen.resize(before + (ec ? 0 : peeked));
    }
  }
  return seen.find(kHeadEnd) != std::string::npos;
}

net::awaitable<std::optional<ReadFailure>> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     Parser& parser, const Limits& limits) {
  if (parser.is_done()) co_return std::nullopt;
  stream.expires_after(limits.body_timeout);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  stream.expires_never();
  if (ec) co_return classify(ec, true);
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

std::vector<PendingPeers::Id> PendingPeers::admit(Id id, const net::ip::address& peer,
                                                  const HeadArrived& head_arrived) {
  const auto now = clock_.steady_now();
  order_.push_back(Entry{id, peer, now});
  where_[id] = std::prev(order_.end());
  ++per_peer_count_[peer];
  std::vector<Id> evicted;
  // Oldest first, while `over` holds: of the candidates, the ones whose head
  // has arrived are let go of, the first other one is closed.
  const auto shed = [&](const auto& over, const auto& candidate) {
    for (auto it = order_.begin(); it != order_.end() && over();) {
      if (it->id == id || !candidate(*it)) {
        ++it;
        continue;
      }
      const Id other = it->id;
      const bool arrived = head_arrived && head_arrived(other);
      it = erase(it);
      if (!arrived) evicted.push_back(other);
    }
  };
  shed([&] { return count_of(peer) > per_peer_; },
       [&](const Entry& e) { return e.peer == peer && now - e.admitted >= grace_; });
  shed([&] { return order_.size() > total_; }, [](const Entry&) { return true; });
  return evicted;
}

void PendingPeers::release(Id id) {
  const auto it = where_.find(id);
  if (it != where_.end()) erase(it->second);
}

std::list<PendingPeers::Entry>::iterator PendingPeers::erase(std::list<Entry>::iterator it) {
  const auto count = per_peer_count_.find(it->peer);
  if (count != per_peer_count_.end() && --count->second == 0) per_peer_count_.erase(count);
  where_.erase(it->id);
  return order_.erase(it);
}

std::size_t PendingPeers::count_of(const net::ip::address& peer) const {
  const auto it = per_peer_count_.find(peer);
  return it == per_peer_count_.end() ? 0 : it->second;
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
