#pragma once
// PLATFORM LAYER: what an HTTP server of the program holds for a peer it does
// not trust yet, on Boost.Beast over Boost.Asio. The bridge serves through
// it; any other small server of the program (a one-shot loopback server)
// reads its requests the same way.
//
// - A request head is refused past a fixed size (it is read no further, so
//   nothing a peer sends grows an allocation beyond it) and past a number of
//   header lines, counted as the parser takes them (no field past the limit
//   is stored). A request line past its own length is refused apart (414).
// - The whole head must arrive within a time limit from the start of its
//   read, so a peer that sends a byte at a time is closed like one that
//   sends nothing.
// - A body is refused past its limit, chunked bodies alike (the parser
//   counts the bytes of every chunk, and chunk framing that outgrows the
//   read buffer is refused with them), and must arrive within its own limit.
// - Connections whose head has not arrived whole are counted per peer
//   address and in total; past either cap the oldest of them is closed, so
//   a flood of stalled connections never keeps out a newcomer. A connection
//   is no longer counted once its whole head is there: one whose head has
//   arrived (read or still in the socket) is never the one closed. Only
//   connections that have waited a while count against their peer's cap,
//   so a flood of new connections from an address it shares (every local
//   client is 127.0.0.1) does not push out a call on its way; the total
//   cap holds for all.
// - Refused requests are logged with every byte outside printable ASCII
//   escaped, cut to a fixed length, and at a bounded rate; what the rate
//   held back is counted and the count logged.
//
// Everything but RefusalLog is used by one thread at a time: a server's I/O
// thread, or the strand that serves a connection.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace ravlin::platform::http_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;

struct Limits {
  std::size_t max_head_bytes = 16 * 1024;  // request line and header lines together
  std::size_t max_request_line = 8192;     // the request line with its line end
  std::size_t max_header_lines = 100;
  std::uint64_t max_body_bytes = std::uint64_t{64} << 20;
  std::chrono::milliseconds head_timeout{5000};   // for the whole head
  std::chrono::milliseconds body_timeout{30000};  // for the whole body
};

// Opens `acceptor` for IPv4 with its socket close-on-exec, so that no child
// process holds the port.
beast::error_code open_close_on_exec(tcp::acceptor& acceptor);

// Waits for the next connection on `acceptor` and takes it close-on-exec (no
// child process inherits it), in a socket on the acceptor's executor. A
// connection gone before it was taken is waited past. An error: the wait
// ended (the acceptor was closed) or the system refused the connection (out
// of descriptors).
net::awaitable<Result<tcp::socket, beast::error_code>> accept_close_on_exec(tcp::acceptor& acceptor);

// Why a request was not read.
enum class ReadFailure {
  Closed,              // the peer went away (or the server closed the connection)
  TimedOut,            // the head or body did not arrive in time
  RequestLineTooLong,  // 414
  HeadTooLarge,        // 431
  TooManyHeaders,      // 431
  BodyTooLarge,        // 413
  Malformed,           // 400
};

// The status a failure is answered with; 0: none (the connection is gone).
int status_for(ReadFailure failure);
std::string_view describe(ReadFailure failure);

// A request parser that refuses a header line past its limit as it parses
// it, and keeps what the head's reading has to know of the bytes it took.
class Parser final : public http::request_parser<http::string_body> {
 public:
  Parser() = default;

  // Header lines past `lines` make the parse fail (as a head too large).
  void header_line_limit(std::size_t lines) { max_lines_ = lines; }
  bool too_many_header_lines() const { return too_many_; }

  // Bytes of the head the parser has taken so far.
  std::size_t head_taken() const { return head_taken_; }
  // Counts `bytes` (the next ones of the head) as taken.
  void took(std::string_view bytes);
  // The last (at most 3) bytes taken: where a head's end may begin.
  std::string_view taken_tail() const { return {tail_.data(), tail_size_}; }

 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override;

  std::size_t max_lines_ = 100;
  std::size_t lines_ = 0;
  bool too_many_ = false;
  std::size_t head_taken_ = 0;
  std::array<char, 3> tail_{};
  std::size_t tail_size_ = 0;
};

// A read buffer that holds at most one head (and what follows it).
beast::flat_buffer make_buffer(const Limits& limits);

// Sets the head, header-line and body limits on a fresh parser.
void apply_limits(Parser& parser, const Limits& limits);

// Waits up to `idle` for the first byte of a further request on a kept-alive
// connection (what is already buffered counts). False: nothing came.
net::awaitable<bool> await_next_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                        std::chrono::milliseconds idle);

// Reads one request head within the limits: never more bytes than the head
// may hold, none past its end.
net::awaitable<std::optional<ReadFailure>> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     Parser& parser, const Limits& limits);

// Whether the whole head of the request that `parser` reads (from `buffer`,
// on `socket`) has arrived within the head's size: parsed, buffered, or
// waiting in the socket (looked at without taking it, and without waiting).
bool head_has_arrived(tcp::socket& socket, const beast::flat_buffer& buffer, const Parser& parser,
                      const Limits& limits);

// Reads the body of a request whose head `parser` holds.
net::awaitable<std::optional<ReadFailure>> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     Parser& parser, const Limits& limits);

// Writes `response` within `timeout`; false when it could not be written.
net::awaitable<bool> write(beast::tcp_stream& stream, http::response<http::string_body>& response,
                           std::chrono::milliseconds timeout);

// Ends a connection whose request is not served further: stops sending,
// reads and drops what the peer still sends for a short bounded time (so the
// answer is not lost to a reset), then closes.
net::awaitable<void> close_gently(beast::tcp_stream& stream);

// The text of a request part for a log line: every byte outside printable
// ASCII as \xNN, a backslash doubled, cut after `max_bytes` of the input
// (then "..." follows).
std::string printable(std::string_view text, std::size_t max_bytes = 160);

// Connections whose head has not arrived whole yet.
class PendingPeers {
 public:
  using Id = std::uint64_t;
  // Whether the whole head of a counted connection has arrived.
  using HeadArrived = std::function<bool(Id)>;
  // A connection counts against its peer's cap once it has waited `grace`
  // (by `clock`), against the total at once.
  PendingPeers(std::size_t per_peer, std::size_t total, std::chrono::milliseconds grace, const utils::Clock& clock)
      : per_peer_(per_peer), total_(total), grace_(grace), clock_(clock) {}

  // Counts connection `id` from `peer`; answers the connections to close to
  // keep within the caps: the oldest of those (of `peer` that waited the
  // grace, then of all) that `head_arrived` does not find whole, never `id`
  // itself. One found whole on the way is no longer counted, and stays open.
  std::vector<Id> admit(Id id, const net::ip::address& peer, const HeadArrived& head_arrived = {});
  // The connection's head arrived or it ended; nothing when not counted.
  void release(Id id);
  std::size_t size() const { return order_.size(); }

 private:
  struct Entry {
    Id id;
    net::ip::address peer;
    std::chrono::steady_clock::time_point admitted;
  };
  std::list<Entry>::iterator erase(std::list<Entry>::iterator it);
  std::size_t count_of(const net::ip::address& peer) const;

  std::size_t per_peer_;
  std::size_t total_;
  std::chrono::milliseconds grace_;
  const utils::Clock& clock_;
  std::list<Entry> order_;  // oldest first
  std::unordered_map<Id, std::list<Entry>::iterator> where_;
  std::map<net::ip::address, std::size_t> per_peer_count_;
};

// Log lines about refused requests, at most `burst` at once and then one
// every `interval`; the lines held back are counted and reported with the
// next line that may be written (or by `flush`). Thread-safe.
class RefusalLog {
 public:
  // `tag` begins the line that reports what was held back ("[bridge]").
  RefusalLog(std::string target, std::string tag, const utils::Clock& clock, std::size_t burst = 20,
             std::chrono::milliseconds interval = std::chrono::seconds(1));

  // Logs (a warning) `line`, already made printable, unless the rate is spent.
  void refused(std::string_view line);
  // Reports the count of lines held back, when the rate allows.
  void flush();
  // Lines held back and not reported yet.
  std::uint64_t held_back() const;

 private:
  bool take_locked();

  std::string target_;
  std::string tag_;
  const utils::Clock& clock_;
  const double burst_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
  std::uint64_t held_back_ = 0;
};

}  // namespace ravlin::platform::http_server
