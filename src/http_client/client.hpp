#pragma once
// The program's HTTP client: libcurl behind one logging layer.
//
// Every request made through a Client leaves the same log lines (target
// "ravlin::http_client"):
//   INFO "→ GET http://host/path"                   before the request
//   INFO "← 200 OK (87ms)"                          when the response head arrives (any status)
//   WARN "✗ GET http://host/path failed: <error>"   when no response arrives
// The URL is shown without credentials (see log_url.hpp). Headers and bodies
// are never logged. An error status is a response, not an error.
//
// Around the logging runs a tracing span "HTTP request" per request, handed to
// the span observer when one is installed (set_span_observer).
//
// Forms: open() blocks until the response head and gives a ResponseStream to
// read the body piece by piece (see stream.hpp for lines and server-sent
// events); send() reads the whole body; send_async() runs send() on a thread
// of its own. Every client has a connect time-out; a whole-request time-out is
// the caller's choice (streams usually want none).
//
// A body read whole (send(), read_to_string()) is bounded: one larger than the
// client's limit (16 MiB unless set, far above any reply of the services the
// program talks to) is not read past it, and the read fails with the payload
// TooLarge. A body read piece by piece (a download written to disk) is the
// reader's to bound.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace ravlin::http_client {

inline constexpr std::string_view kLogTarget = "ravlin::http_client";
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};
// The most of a body read whole, unless the client says otherwise.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{16} << 20;

// The payload of a read that stopped at a bound: a body read whole, one
// streamed event or line, or what a reader gathered from a stream.
struct TooLarge {
  std::size_t limit = 0;  // bytes
  bool operator==(const TooLarge&) const = default;
};
// "<what> is larger than <limit> bytes", with the payload TooLarge.
Error too_large(std::string_view what, std::size_t limit);

// Header fields in order; names compare without regard to case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // The first value of the field.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // The whole request, head and body; nothing: the client's (if any).
  std::optional<std::chrono::milliseconds> timeout;
  // A stop request ends the request at once with the error "request
  // cancelled" (the caller's own token, or a task's).
  std::stop_token stop;

  static Request get(std::string url);
  static Request post(std::string url, std::string body, std::string content_type);
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;  // after redirects

  bool is_success() const { return status >= 200 && status < 300; }
};

namespace detail {
struct ClientCore;
struct Transfer;
}  // namespace detail

// A response whose head has arrived; the body is read from it.
class ResponseStream {
 public:
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  int status() const;
  const Headers& headers() const;
  const std::string& url() const;
  bool is_success() const { return status() >= 200 && status() < 300; }

  // The next piece of the body (never empty), or nothing at its end.
  Result<std::optional<std::string>> next_chunk();
  // The rest of the body, at most the client's limit of a body read whole:
  // a longer one fails with too_large("the response body", limit), before
  // more than the limit is held (a "Content-Length" above it fails at once).
  Result<std::string> read_to_string();

 private:
  friend class Client;
  explicit ResponseStream(std::unique_ptr<detail::Transfer> transfer);
  std::unique_ptr<detail::Transfer> transfer_;
};

class Client;

// Settings of a client, checked when the client is built.
class ClientBuilder {
 public:
  ClientBuilder& connect_timeout(std::chrono::milliseconds t);
  ClientBuilder& timeout(std::chrono::milliseconds t);
  ClientBuilder& user_agent(std::string ua);
  ClientBuilder& default_header(std::string name, std::string value);
  // Cookies set by responses are kept and sent back, within this client only.
  ClientBuilder& cookie_store(bool on);
  // Redirects followed (0: none); 10 by default.
  ClientBuilder& max_redirects(int n);
  // Gives up on a transfer that moves fewer than `bytes_per_second` for a
  // whole `window` (whole seconds, at least one) once connected: a stalled
  // peer ends long downloads that have no whole-request time-out.
  ClientBuilder& stall_limit(std::size_t bytes_per_second, std::chrono::seconds window);
  // The most of a body read whole (kDefaultMaxBodyBytes unless set).
  ClientBuilder& max_body_bytes(std::size_t bytes);
  ClientBuilder& clock(const utils::Clock& clock);

  Result<Client> build() const;

 private:
  friend class Client;
  std::chrono::milliseconds connect_timeout_ = kDefaultConnectTimeout;
  std::optional<std::chrono::milliseconds> timeout_;
  std::string user_agent_;
  Headers default_headers_;
  bool cookie_store_ = false;
  int max_redirects_ = 10;
  std::size_t stall_bytes_per_second_ = 0;
  std::chrono::seconds stall_window_{0};
  std::size_t max_body_bytes_ = kDefaultMaxBodyBytes;
  const utils::Clock* clock_ = &utils::real_clock();
};

class Client {
 public:
  Result<ResponseStream> open(Request request) const;
  Result<Response> send(Request request) const;
  std::future<Result<Response>> send_async(Request request) const;

 private:
  friend class ClientBuilder;
  explicit Client(std::shared_ptr<const detail::ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<const detail::ClientCore> core_;
};

// A new client with the default settings and the logging layer.
Client logged();
// A new client from the builder, with the logging layer. A builder that
// cannot be built is a programming fault: the process ends with "failed to
// build logged HTTP client".
Client logged_with_builder(const ClientBuilder& builder);

// The log lines around one request. Client and LoggingBlockingClient use it.
class LoggingMiddleware {
 public:
  explicit LoggingMiddleware(const utils::Clock& clock = utils::real_clock()) : clock_(&clock) {}

  struct Started {
    std::string method;
    std::string url;  // as logged
    std::chrono::steady_clock::time_point start;
  };
  Started before(std::string_view method, std::string_view url) const;  // "→"
  void response(const Started& started, int status) const;              // "←"
  void failure(const Started& started, const Error& error) const;       // "✗"

 private:
  const utils::Clock* clock_;
};

// The tracing span of one request, in OpenTelemetry's HTTP client terms.
struct HttpSpan {
  std::string name = "HTTP request";
  std::vector<std::pair<std::string, std::string>> attributes;  // in the order set

  std::optional<std::string> attribute(std::string_view key) const;
};
// Receives every finished span (from any thread); an empty function removes
// the observer.
void set_span_observer(std::function<void(const HttpSpan&)> observer);

}  // namespace ravlin::http_client
