// PLATFORM LAYER: the front end's transport (see bridge.hpp).
#include "platform/bridge.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "logging/log.hpp"
#include "os/descriptor.hpp"
#include "platform/http_server.hpp"
#include "utils/files.hpp"
#include "utils/random.hpp"
#include "wire/json.hpp"

namespace ravlin::platform {

namespace fs = std::filesystem;
namespace hs = http_server;
namespace net = hs::net;
namespace beast = hs::beast;
namespace http = hs::http;
using tcp = net::ip::tcp;
using Strand = net::strand<net::io_context::executor_type>;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "ravlin::platform::bridge";
constexpr std::size_t kTokenBytes = 32;
// A serving thread that found nothing to do for this long may end.
constexpr std::chrono::seconds kIdleThread{10};
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

std::string json_string(std::string_view text) {
  std::string out;
  wire::write_string(out, text);
  return out;
}

// Compares without stopping at the first difference, so the time taken
// tells nothing about how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%xx" escapes decoded (a malformed one stays as it is); with
// `plus_is_space`, as in a query, "+" is a space.
std::string percent_decoded(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

// The value of the first query parameter `key`, decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    const std::size_t eq = pair.find('=');
    if (percent_decoded(pair.substr(0, eq), true) == key) {
      return eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(eq + 1), true);
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

template <class F>
struct ScopeExit {
  F f;
  ~ScopeExit() { f(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

// The threads that serve the checked connections: tasks of the application
// running one I/O context. A command runs on the thread that read its
// request, with no hand-off to another thread and back; before it starts,
// the pool makes sure that a thread stays free for every other connection
// (and event stream), starting one when none is. A thread that finds nothing
// to do for a while ends, as long as another one is free.
class ServingPool {
 public:
  ServingPool(WeakAppHandle app, net::io_context& io, std::size_t max_threads)
      : app_(std::move(app)), io_(io), max_threads_(max_threads) {}

  // Starts the first thread.
  Result<void> start() {
    {
      std::lock_guard lock(mu_);
      ++threads_;
      ++spawning_;
    }
    return spawn();
  }

  // The calling thread is about to run a command.
  void command_starts() {
    {
      std::lock_guard lock(mu_);
      ++commands_;
      if (closing_ || threads_ > commands_ || threads_ >= max_threads_) return;
      ++threads_;
      ++spawning_;
    }
    // Without a new thread (the application is shutting down) the command
    // still runs here; the others wait for a thread to be free.
    (void)spawn();
  }

  void command_ends() {
    std::lock_guard lock(mu_);
    --commands_;
  }

  // Once the I/O context can run out of work: waits until every thread has
  // ended. No thread starts after this began.
  void join() {
    std::vector<utils::TaskHandle> handles;
    {
      std::unique_lock lock(mu_);
      closing_ = true;
      spawned_.wait(lock, [&] { return spawning_ == 0; });
      handles.swap(handles_);
    }
    for (const auto& handle : handles) handle.join();
  }

 private:
  Result<void> spawn() {
    Result<utils::TaskHandle> started = std::unexpected(Error("the application is shutting down"));
    if (auto app = app_.lock()) started = app->tasks().spawn("bridge-served", [this](std::stop_token) { work(); });
    std::lock_guard lock(mu_);
    --spawning_;
    spawned_.notify_all();
    if (!started) {
      --threads_;
      return std::unexpected(std::move(started).error());
    }
    // Handles of threads that ended are let go, so a long life of bursts
    // keeps no list of them.
    std::erase_if(handles_, [](const utils::TaskHandle& handle) { return handle.done(); });
    handles_.push_back(*started);
    return {};
  }

  void work() {
    while (true) {
      std::size_t ran = 0;
      try {
        ran = io_.run_one_for(kIdleThread);
      } catch (const std::exception& e) {
        logging::error(kTarget, "[bridge] a serving thread caught an error: {}", e.what());
        continue;
      }
      if (io_.stopped()) break;
      if (ran > 0) continue;
      std::lock_guard lock(mu_);
      if (threads_ - commands_ >= 2) {
        --threads_;
        return;
      }
    }
    std::lock_guard lock(mu_);
    --threads_;
  }

  WeakAppHandle app_;
  net::io_context& io_;
  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable spawned_;
  std::size_t threads_ = 0;   // started and not ended
  std::size_t commands_ = 0;  // running on them
  std::size_t spawning_ = 0;
  bool closing_ = false;
  std::vector<utils::TaskHandle> handles_;
};

// At most a fixed number of commands at once; a further one waits, without
// holding a thread, until one ends. Once opened (at shutdown) nobody waits.
class CommandSlots {
 public:
  explicit CommandSlots(std::size_t max) : max_(max), free_(max) {}

  // `command` names the command in the line that says it waits.
  net::awaitable<void> acquire(std::string_view command) {
    if (take()) co_return;
    logging::debug(kTarget, "[bridge] command {} waits: {} commands are running", command, max_);
    co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          std::unique_lock lock(mu_);
          if (open_ || free_ > 0) {
            if (!open_) --free_;
            lock.unlock();
            resume(std::move(handler));
            return;
          }
          waiting_.emplace_back([handler = std::move(handler)]() mutable { resume(std::move(handler)); });
        },
        net::use_awaitable);
  }

  void release() {
    std::move_only_function<void()> next;
    {
      std::lock_guard lock(mu_);
      if (open_) return;
      if (waiting_.empty()) {
        ++free_;
        return;
      }
      // The slot goes to the first that waits.
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    next();
  }

  void open_all() {
    std::deque<std::move_only_function<void()>> waiting;
    {
      std::lock_guard lock(mu_);
      open_ = true;
      waiting.swap(waiting_);
    }
    for (auto& next : waiting) next();
  }

 private:
  bool take() {
    std::lock_guard lock(mu_);
    if (open_) return true;
    if (free_ == 0) return false;
    --free_;
    return true;
  }

  // Resumes a waiting coroutine on its own executor, never inside the caller.
  template <class Handler>
  static void resume(Handler handler) {
    auto executor = net::get_associated_executor(handler);
    net::post(executor, std::move(handler));
  }

  const std::size_t max_;
  std::mutex mu_;
  std::size_t free_;
  bool open_ = false;
  std::deque<std::move_only_function<void()>> waiting_;
};

// One client of the event stream and the events held for it. The frames are
// filled by emitters on any thread; the timer belongs to the connection's
// strand, on which the emitters wake it through a posted job.
struct Subscriber {
  explicit Subscriber(Strand strand) : strand(strand), wake(strand) {}
  Strand strand;
  net::steady_timer wake;
  std::optional<std::string> window;  // only events to every window or to this one
  std::mutex mu;
  std::deque<std::shared_ptr<const std::string>> frames;
  std::size_t bytes = 0;
  std::uint64_t missed = 0;
  bool wake_posted = false;
};

// Reads (and drops) what an event stream's client sends until it closes its
// end.
net::awaitable<void> watch_peer(tcp::socket& socket) {
  std::array<char, 512> drop{};
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(drop), kTuple);
    if (ec) co_return;
  }
}

// "id: 7\nevent: name\ndata: ...\n\n"; a payload with line breaks becomes
// several data lines, which the client joins again.
std::string event_frame(const Event& event) {
  std::string frame = fmt::format("id: {}\nevent: {}\n", event.sequence, event.name);
  std::string_view rest = event.payload;
  while (true) {
    const std::size_t end = rest.find_first_of("\r\n");
    frame += "data: ";
    frame += rest.substr(0, end);
    frame += '\n';
    if (end == std::string_view::npos) break;
    const std::size_t skip = rest.substr(end, 2) == "\r\n" ? 2 : 1;
    rest.remove_prefix(end + skip);
  }
  frame += '\n';
  return frame;
}

// Hands every event to the subscribers' queues; never waits for a reader.
class Subscribers final : public EventListener {
 public:
  Subscribers(std::size_t max_events, std::size_t max_bytes) : max_events_(max_events), max_bytes_(max_bytes) {}

  void add(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lock(mu_);
    list_.push_back(subscriber);
  }
  void remove(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lock(mu_);
    std::erase(list_, subscriber);
  }

  void on_event(const Event& event) override {
    std::lock_guard lock(mu_);
    if (list_.empty()) return;
    auto frame = std::make_shared<const std::string>(event_frame(event));
    for (const auto& subscriber : list_) {
      if (event.window && subscriber->window && *event.window != *subscriber->window) continue;
      std::lock_guard held(subscriber->mu);
      subscriber->frames.push_back(frame);
      subscriber->bytes += frame->size();
      while (subscriber->frames.size() > 1 &&
             (subscriber->frames.size() > max_events_ || subscriber->bytes > max_bytes_)) {
        subscriber->bytes -= subscriber->frames.front()->size();
        subscriber->frames.pop_front();
        ++subscriber->missed;
      }
      if (!subscriber->wake_posted) {
        subscriber->wake_posted = true;
        net::post(subscriber->strand, [subscriber] {
          {
            std::lock_guard woken(subscriber->mu);
            subscriber->wake_posted = false;
          }
          subscriber->wake.cancel();
        });
      }
    }
  }

 private:
  const std::size_t max_events_;
  const std::size_t max_bytes_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> list_;
};

struct Refusal {
  int status;
  std::string reason;
};

// A connection as its I/O thread (or, served, its strand) knows it, for
// closing it from outside its own coroutine.
struct Connection {
  beast::tcp_stream& stream;
  bool busy = false;                  // a command runs for it or its answer is written: it is answered first
  net::steady_timer* wake = nullptr;  // an event stream's
  // While its first head is read (on the accepting thread): where it goes.
  const beast::flat_buffer* buffer = nullptr;
  const hs::Parser* parser = nullptr;
};

// A request target as the routes see it: no fragment, the path (decoded)
// and the query. Nothing when it has more than one query part ("?a?b"),
// which the bridge refuses; empty parts do not count.
struct Target {
  std::string path;
  std::string_view query;
};

std::optional<Target> target_parts(std::string_view target) {
  target = target.substr(0, target.find('#'));
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t end = target.find('?');
    if (const std::string_view part = target.substr(0, end); !part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) break;
    target.remove_prefix(end + 1);
  }
  if (parts.size() > 2) return std::nullopt;
  Target out;
  if (!parts.empty()) out.path = percent_decoded(parts[0], false);
  if (parts.size() == 2) out.query = parts[1];
  return out;
}

// The request lines the bridge takes: a method of HTTP/1.1 in capitals, the
// version 1.0 or 1.1, a target of at most one query part. Any other is
// malformed, whoever sends it.
bool well_formed(const hs::Request& req) {
  static constexpr std::array<std::string_view, 10> kMethods = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                                "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  const std::string_view method(req.method_string().data(), req.method_string().size());
  if (std::ranges::find(kMethods, method) == kMethods.end()) return false;
  if (req.version() != 10 && req.version() != 11) return false;
  return target_parts(req.target()).has_value();
}

// "/invoke/<name>" and "/shell/<name>" (a name of one path segment, not
// empty), "/events" (its head alone, too).
struct Route {
  enum class Kind { Invoke, Shell, Events, EventsHead, None } kind = Kind::None;
  std::string name;
};

Route route_of(http::verb method, const std::string& path) {
  if (path == "/events" && method == http::verb::get) return {Route::Kind::Events, {}};
  if (path == "/events" && method == http::verb::head) return {Route::Kind::EventsHead, {}};
  if (method != http::verb::post) return {};
  for (const auto& [prefix, kind] : {std::pair{std::string_view("/invoke/"), Route::Kind::Invoke},
                                     std::pair{std::string_view("/shell/"), Route::Kind::Shell}}) {
    if (!path.starts_with(prefix)) continue;
    std::string name = path.substr(prefix.size());
    if (name.empty() || name.find('/') != std::string::npos) return {};
    return {kind, std::move(name)};
  }
  return {};
}

}  // namespace

struct Bridge::Impl : std::enable_shared_from_this<Bridge::Impl> {
  Impl(WeakAppHandle app_handle, BridgeOptions opts)
      : app(std::move(app_handle)),
        options(std::move(opts)),
        limits{.max_head_bytes = options.max_head_bytes,
               .max_request_line = options.max_request_line,
               .max_header_lines = options.max_header_lines,
               .max_body_bytes = options.max_body_bytes,
               .head_timeout = options.head_timeout,
               .body_timeout = options.body_timeout},
        pending(std::max<std::size_t>(1, options.max_pending_per_peer), std::max<std::size_t>(1, options.max_pending),
                options.pending_grace, options.clock ? *options.clock : utils::real_clock()),
        refusals(std::string(kTarget), "[bridge]", options.clock ? *options.clock : utils::real_clock(),
                 options.refusal_log_burst),
        serving(app, served_io, std::max<std::size_t>(1, options.max_commands) + 1),
        slots(std::max<std::size_t>(1, options.max_commands)) {}

  WeakAppHandle app;
  BridgeOptions options;
  hs::Limits limits;
  std::string token;
  int port = 0;
  std::vector<std::string> origins;
  std::shared_ptr<Subscribers> subscribers;
  std::uint64_t listener_id = 0;
  std::stop_source stopping;  // asks commands and event streams to end
  utils::TaskHandle listener;

  // One I/O thread accepts every connection and reads it until it passed
  // the checks; the serving threads serve the connections that did (each on
  // a strand of its own), so that nothing an unchecked peer sends delays the
  // front end.
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::io_context served_io;
  net::executor_work_guard<net::io_context::executor_type> served_open = net::make_work_guard(served_io);
  // Owned by the accepting I/O thread.
  hs::PendingPeers pending;
  std::unordered_map<hs::PendingPeers::Id, Connection*> connections;
  hs::PendingPeers::Id next_id = 0;
  // The served connections, each touched only on its strand; the map and the
  // count of event streams are shared by the serving threads.
  struct Served {
    Strand strand;
    Connection* connection;
  };
  std::mutex served_mu;
  std::unordered_map<hs::PendingPeers::Id, Served> served_connections;
  hs::PendingPeers::Id next_served_id = 0;
  std::size_t open_streams = 0;
  std::atomic<bool> refusal_flush_armed = false;
  net::steady_timer* refusal_timer = nullptr;  // first I/O thread: while a held-back count waits

  hs::RefusalLog refusals;
  ServingPool serving;
  CommandSlots slots;

  // Shell actions running or being answered.
  mutable std::mutex shell_mu;
  mutable std::condition_variable shell_cv;
  std::size_t shell_in_flight = 0;

  std::optional<Refusal> check(const hs::Request& req) const;
  void refuse_log(std::string line);
  void close_connection(hs::PendingPeers::Id id);
  void close_everything();
  void close_served();
  net::awaitable<void> accept_loop();
  net::awaitable<void> serve(tcp::socket socket);
  net::awaitable<bool> read_checked_head(beast::tcp_stream& stream, beast::flat_buffer& buffer, hs::Parser& parser,
                                         const std::string& peer, hs::PendingPeers::Id pending_id = 0);
  net::awaitable<void> serve_checked(Strand strand, int fd, beast::flat_buffer buffer,
                                     std::unique_ptr<hs::Parser> parser);
  net::awaitable<bool> read_request_body(beast::tcp_stream& stream, hs::Parser& parser, beast::flat_buffer& buffer);
  net::awaitable<void> serve_invoke(beast::tcp_stream& stream, hs::Parser& parser, beast::flat_buffer& buffer,
                                    Connection& connection, const Route& route, bool& keep_alive);
  net::awaitable<void> serve_unrouted(beast::tcp_stream& stream, hs::Parser& parser, beast::flat_buffer& buffer,
                                      bool& keep_alive);
  net::awaitable<void> serve_events_head(beast::tcp_stream& stream, hs::Parser& parser, beast::flat_buffer& buffer,
                                         bool& keep_alive);
  net::awaitable<void> serve_events(beast::tcp_stream& stream, Strand strand, const hs::Request& req,
                                    std::string_view query, Connection& connection);
  net::awaitable<void> pump_events(beast::tcp_stream& stream, Subscriber& subscriber);
  net::awaitable<bool> write_chunk(beast::tcp_stream& stream, std::string text);
  net::awaitable<CommandResult> run_command(const CommandHandler& handler, const std::string& command,
                                            std::string args);
  void run(std::stop_token stop);
  void ask_to_stop();
  void remove_endpoint_file() const;
};

std::optional<Refusal> Bridge::Impl::check(const hs::Request& req) const {
  if (req.count(http::field::host) != 1) return Refusal{403, "host"};
  const std::string_view host = req[http::field::host];
  if (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port)) {
    return Refusal{403, "host"};
  }
  const std::size_t origin_count = req.count(http::field::origin);
  if (origin_count > 1) return Refusal{403, "origin"};
  if (origin_count == 1 && std::ranges::find(origins, req[http::field::origin]) == origins.end()) {
    return Refusal{403, "origin"};
  }
  const std::size_t authorization_count = req.count(http::field::authorization);
  if (authorization_count == 0) return Refusal{401, "no token"};
  if (authorization_count > 1) return Refusal{403, "token"};
  constexpr std::string_view kScheme = "Bearer ";
  const std::string_view authorization = req[http::field::authorization];
  if (!authorization.starts_with(kScheme) || !same_secret(authorization.substr(kScheme.size()), token)) {
    return Refusal{403, "token"};
  }
  return std::nullopt;
}

// On either I/O thread: logs through the rate, and makes sure that what the
// rate held back is reported once the refusals stop.
void Bridge::Impl::refuse_log(std::string line) {
  refusals.refused(line);
  if (refusals.held_back() == 0 || refusal_flush_armed.exchange(true)) return;
  net::co_spawn(
      io,
      [self = shared_from_this()]() -> net::awaitable<void> {
        net::steady_timer timer(self->io);
        self->refusal_timer = &timer;
        while (self->refusals.held_back() > 0 && !self->stopping.stop_requested()) {
          timer.expires_after(std::chrono::seconds(1));
          co_await timer.async_wait(kTuple);
          self->refusals.flush();
        }
        self->refusal_timer = nullptr;
        self->refusal_flush_armed = false;
      },
      [](std::exception_ptr) {});
}

void Bridge::Impl::close_connection(hs::PendingPeers::Id id) {
  const auto it = connections.find(id);
  if (it == connections.end()) return;
  it->second->stream.close();
}

void Bridge::Impl::close_everything() {
  beast::error_code ignored;
  acceptor.close(ignored);
  if (refusal_timer) refusal_timer->cancel();
  for (auto& [id, connection] : connections) connection->stream.close();
}

void Bridge::Impl::close_served() {
  std::lock_guard lock(served_mu);
  for (const auto& [id, served] : served_connections) {
    // On the connection's strand, where it is found again unless it ended
    // meanwhile.
    net::post(served.strand, [self = shared_from_this(), id] {
      Connection* connection = nullptr;
      {
        std::lock_guard found(self->served_mu);
        const auto it = self->served_connections.find(id);
        if (it != self->served_connections.end()) connection = it->second.connection;
      }
      if (connection == nullptr) return;
      if (connection->wake) {
        connection->wake->cancel();
      } else if (!connection->busy) {
        connection->stream.close();
      }
    });
  }
}

net::awaitable<void> Bridge::Impl::accept_loop() {
  auto self = shared_from_this();
  while (acceptor.is_open()) {
    auto accepted = co_await hs::accept_close_on_exec(acceptor);
    if (!accepted) {
      if (!acceptor.is_open() || accepted.error() == net::error::operation_aborted) co_return;
      refuse_log(fmt::format("[bridge] accept failed: {}", accepted.error().message()));
      // Out of descriptors: give the closing connections a moment.
      net::steady_timer pause(io, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    tcp::socket socket = std::move(*accepted);
    beast::error_code assign_error;
    socket.set_option(tcp::no_delay(true), assign_error);
    net::co_spawn(io, serve(std::move(socket)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        logging::error(kTarget, "[bridge] a connection failed: {}", x.what());
      }
    });
  }
}

net::awaitable<void> Bridge::Impl::serve(tcp::socket socket) {
  auto self = shared_from_this();
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  const std::string peer = remote.address().to_string();
  beast::tcp_stream stream(std::move(socket));
  const hs::PendingPeers::Id id = ++next_id;
  auto buffer = hs::make_buffer(limits);
  auto parser = std::make_unique<hs::Parser>();
  hs::apply_limits(*parser, limits);
  Connection connection{.stream = stream, .buffer = &buffer, .parser = parser.get()};
  connections.emplace(id, &connection);
  ScopeExit forget{[this, id] {
    connections.erase(id);
    pending.release(id);
  }};
  // Past the caps, the oldest connections whose head has not arrived go; one
  // whose head is there (parsed, buffered or still in its socket) is kept.
  const auto head_arrived = [this](hs::PendingPeers::Id other) {
    const auto it = connections.find(other);
    if (it == connections.end() || it->second->parser == nullptr) return false;
    return hs::head_has_arrived(it->second->stream.socket(), *it->second->buffer, *it->second->parser, limits);
  };
  for (const auto evicted : pending.admit(id, remote.address(), head_arrived)) {
    refuse_log(fmt::format("[bridge] closed a connection from {}: too many connections waiting", peer));
    close_connection(evicted);
  }
  if (stopping.stop_requested()) co_return;

  const bool checked = co_await read_checked_head(stream, buffer, *parser, peer, id);
  connection.buffer = nullptr;
  connection.parser = nullptr;
  if (!checked || stopping.stop_requested()) co_return;
  // The front end's: served on the other I/O thread from here on, where
  // nothing of what unchecked peers send is handled.
  beast::error_code released;
  const int fd = stream.release_socket().release(released);
  if (released) co_return;
  const Strand strand = net::make_strand(served_io);
  net::co_spawn(strand, serve_checked(strand, fd, std::move(buffer), std::move(parser)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logging::error(kTarget, "[bridge] a connection failed: {}", x.what());
    }
  });
}

net::awaitable<bool> Bridge::Impl::read_checked_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     hs::Parser& parser, const std::string& peer,
                                                     hs::PendingPeers::Id pending_id) {
  auto failure = co_await hs::read_head(stream, buffer, parser, limits);
  // A whole head no longer waits: it is never closed to make room.
  if (pending_id != 0) pending.release(pending_id);
  // Read whole, and still no request the bridge takes.
  const bool whole = !failure;
  if (whole && !well_formed(parser.get())) failure = hs::ReadFailure::Malformed;
  if (failure) {
    if (*failure == hs::ReadFailure::Closed) co_return false;
    refuse_log(fmt::format("[bridge] refused a request from {}: {}", peer, hs::describe(*failure)));
    // Answered once, and closed at once: whatever else the peer sends is
    // never read.
    const int status = hs::status_for(*failure);
    if (stream.socket().is_open() && status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      res.set(http::field::content_type, "application/json");
      res.set(http::field::connection, "close");
      res.body() = json_string(hs::describe(*failure));
      co_await hs::write(stream, res, options.write_timeout);
      // A body that may follow the head is let through, so the answer is
      // not lost to a reset.
      if (whole) co_await hs::close_gently(stream);
    }
    co_return false;
  }
  const hs::Request& req = parser.get();
  if (const auto refusal = check(req)) {
    refuse_log(fmt::format("[bridge] refused {} {}: {}", hs::printable(req.method_string()),
                           hs::printable(req.target()), refusal->reason));
    http::response<http::string_body> res{static_cast<http::status>(refusal->status), req.version()};
    // The body of a refused request is never read: the connection ends.
    res.set(http::field::connection, "close");
    res.set(http::field::content_type, "application/json");
    res.body() = json_string(refusal->status == 401 ? "missing token" : "forbidden");
    co_await hs::write(stream, res, options.write_timeout);
    co_await hs::close_gently(stream);
    co_return false;
  }
  co_return true;
}

net::awaitable<void> Bridge::Impl::serve_checked(Strand strand, int fd, beast::flat_buffer buffer,
                                                 std::unique_ptr<hs::Parser> parser) {
  auto self = shared_from_this();
  // On the strand, so that the stream's own timers run where the
  // connection's work does.
  tcp::socket socket(strand);
  os::Descriptor owned(fd);  // until the socket has taken it
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) co_return;
  (void)owned.release();
  const auto remote = socket.remote_endpoint(ec);
  const std::string peer = ec ? std::string("?") : remote.address().to_string();
  beast::tcp_stream stream(std::move(socket));
  Connection connection{stream};
  hs::PendingPeers::Id id = 0;
  {
    std::lock_guard lock(served_mu);
    id = ++next_served_id;
    served_connections.emplace(id, Served{strand, &connection});
  }
  ScopeExit forget{[this, id] {
    std::lock_guard lock(served_mu);
    served_connections.erase(id);
  }};

  while (!stopping.stop_requested()) {
    const hs::Request& req = parser->get();
    // Well formed: checked with the head.
    const Target target = target_parts(req.target()).value_or(Target{});
    const Route route = route_of(req.method(), target.path);
    if (route.kind == Route::Kind::Events) {
      co_await serve_events(stream, strand, req, target.query, connection);
      break;
    }
    bool keep_alive = false;
    if (route.kind == Route::Kind::EventsHead) {
      co_await serve_events_head(stream, *parser, buffer, keep_alive);
    } else if (route.kind == Route::Kind::None) {
      co_await serve_unrouted(stream, *parser, buffer, keep_alive);
    } else {
      co_await serve_invoke(stream, *parser, buffer, connection, route, keep_alive);
    }
    if (!keep_alive || stopping.stop_requested()) break;
    // The next request on the kept-alive connection is checked like the first.
    if (!co_await hs::await_next_request(stream, buffer, options.keep_alive)) break;
    parser = std::make_unique<hs::Parser>();
    hs::apply_limits(*parser, limits);
    if (!co_await read_checked_head(stream, buffer, *parser, peer)) break;
  }
  if (stream.socket().is_open()) stream.close();
}

// Reads the body of a checked request; false: it was refused (and answered)
// or the connection ended, so the connection is not served further.
net::awaitable<bool> Bridge::Impl::read_request_body(beast::tcp_stream& stream, hs::Parser& parser,
                                                     beast::flat_buffer& buffer) {
  const unsigned version = parser.get().version();
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, version};
    stream.expires_after(options.write_timeout);
    auto [ec, n] = co_await http::async_write(stream, go_on, kTuple);
    stream.expires_never();
    if (ec) co_return false;
  }
  const auto failure = co_await hs::read_body(stream, buffer, parser, limits);
  if (!failure) co_return true;
  if (*failure == hs::ReadFailure::Closed) co_return false;
  refuse_log(fmt::format("[bridge] refused the body of {} {}: {}", hs::printable(parser.get().method_string()),
                         hs::printable(parser.get().target()), hs::describe(*failure)));
  if (stream.socket().is_open()) {
    http::response<http::string_body> res{static_cast<http::status>(hs::status_for(*failure)), version};
    res.set(http::field::connection, "close");
    res.set(http::field::content_type, "application/json");
    res.body() = json_string(hs::describe(*failure));
    co_await hs::write(stream, res, options.write_timeout);
    co_await hs::close_gently(stream);
  }
  co_return false;
}

// A checked request that no route takes: its body is read and dropped, and
// it is answered 404 without a body on a connection that stays open.
net::awaitable<void> Bridge::Impl::serve_unrouted(beast::tcp_stream& stream, hs::Parser& parser,
                                                  beast::flat_buffer& buffer, bool& keep_alive) {
  if (!co_await read_request_body(stream, parser, buffer)) co_return;
  http::response<http::string_body> res{http::status::not_found, parser.get().version()};
  keep_alive = parser.get().keep_alive() && !stopping.stop_requested() && stream.socket().is_open();
  res.keep_alive(keep_alive);
  if (!co_await hs::write(stream, res, options.write_timeout)) keep_alive = false;
}

// HEAD /events: the stream's head alone, and the connection stays open.
net::awaitable<void> Bridge::Impl::serve_events_head(beast::tcp_stream& stream, hs::Parser& parser,
                                                     beast::flat_buffer& buffer, bool& keep_alive) {
  if (!co_await read_request_body(stream, parser, buffer)) co_return;
  http::response<http::empty_body> res{http::status::ok, parser.get().version()};
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-store");
  res.chunked(true);
  keep_alive = parser.get().keep_alive() && !stopping.stop_requested() && stream.socket().is_open();
  res.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer{res};
  stream.expires_after(options.write_timeout);
  auto [ec, n] = co_await http::async_write_header(stream, serializer, kTuple);
  stream.expires_never();
  if (ec) keep_alive = false;
}

net::awaitable<void> Bridge::Impl::serve_invoke(beast::tcp_stream& stream, hs::Parser& parser,
                                                beast::flat_buffer& buffer, Connection& connection, const Route& route,
                                                bool& keep_alive) {
  const bool shell = route.kind == Route::Kind::Shell;
  const CommandTable& table = shell ? options.shell : options.commands;
  const std::string& command = route.name;
  const unsigned version = parser.get().version();

  std::optional<ScopeExit<std::function<void()>>> answered;
  if (shell) {
    {
      std::lock_guard lock(shell_mu);
      ++shell_in_flight;
    }
    answered.emplace(std::function<void()>([this] {
      std::lock_guard lock(shell_mu);
      --shell_in_flight;
      shell_cv.notify_all();
    }));
  }

  if (!co_await read_request_body(stream, parser, buffer)) co_return;
  const bool client_keeps_alive = parser.get().keep_alive();

  http::response<http::string_body> res{http::status::ok, version};
  res.set(http::field::cache_control, "no-store");
  res.set(http::field::content_type, "application/json");
  const auto it = table.find(command);
  if (it == table.end()) {
    res.result(http::status::not_found);
    res.body() = json_string(fmt::format("{} {} not found", shell ? "Shell action" : "Command", command));
  } else {
    std::string args = parser.get().body().empty() ? std::string("{}") : std::move(parser.get().body());
    // Answered before a stop closes the connection.
    connection.busy = true;
    CommandResult result = co_await run_command(it->second, command, std::move(args));
    if (result) {
      res.body() = std::move(*result);
    } else {
      res.result(http::status::internal_server_error);
      res.body() = json_string(result.error());
    }
  }
  keep_alive = client_keeps_alive && !stopping.stop_requested() && stream.socket().is_open();
  res.keep_alive(keep_alive);
  if (!co_await hs::write(stream, res, options.write_timeout)) keep_alive = false;
  connection.busy = false;
}

net::awaitable<CommandResult> Bridge::Impl::run_command(const CommandHandler& handler, const std::string& command,
                                                        std::string args) {
  co_await slots.acquire(command);
  ScopeExit free_slot{[this] { slots.release(); }};
  // Runs here, on this serving thread (while another one serves the other
  // connections).
  serving.command_starts();
  ScopeExit ended{[this] { serving.command_ends(); }};
  try {
    co_return handler(args, stopping.get_token());
  } catch (const std::exception& e) {
    logging::error(kTarget, "[bridge] command {} failed with an exception: {}", command, e.what());
    co_return std::unexpected(fmt::format("command {} failed", command));
  }
}

net::awaitable<void> Bridge::Impl::serve_events(beast::tcp_stream& stream, Strand strand, const hs::Request& req,
                                                std::string_view query, Connection& connection) {
  std::optional<std::size_t> refused_with;
  {
    std::lock_guard lock(served_mu);
    if (open_streams >= options.max_event_streams) {
      refused_with = open_streams;
    } else {
      ++open_streams;
    }
  }
  if (refused_with) {
    refuse_log(fmt::format("[bridge] refused an event stream: {} are open", *refused_with));
    http::response<http::string_body> res{http::status::service_unavailable, req.version()};
    res.set(http::field::connection, "close");
    res.set(http::field::content_type, "application/json");
    res.body() = json_string("too many event streams");
    co_await hs::write(stream, res, options.write_timeout);
    co_await hs::close_gently(stream);
    co_return;
  }
  auto subscriber = std::make_shared<Subscriber>(strand);
  if (auto window = query_value(query, "window")) subscriber->window = std::move(*window);
  // Registered before the answer starts: whatever is emitted once the
  // client sees the stream open reaches it.
  subscribers->add(subscriber);
  connection.wake = &subscriber->wake;
  ScopeExit leave{[&] {
    connection.wake = nullptr;
    subscribers->remove(subscriber);
    std::lock_guard lock(served_mu);
    --open_streams;
  }};

  http::response<http::empty_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-store");
  res.chunked(true);
  http::response_serializer<http::empty_body> serializer{res};
  stream.expires_after(options.write_timeout);
  auto [header_error, header_bytes] = co_await http::async_write_header(stream, serializer, kTuple);
  stream.expires_never();
  if (header_error || !co_await write_chunk(stream, ": connected\n\n")) co_return;
  // Whichever ends first ends the other: the stream (stop, a write that
  // failed) or the client (it closed its end, which frees its slot at once).
  co_await (pump_events(stream, *subscriber) || watch_peer(beast::get_lowest_layer(stream).socket()));
  stream.expires_after(options.write_timeout);
  (void)co_await net::async_write(stream, http::make_chunk_last(), kTuple);
  stream.expires_never();
}

net::awaitable<bool> Bridge::Impl::write_chunk(beast::tcp_stream& stream, std::string text) {
  stream.expires_after(options.write_timeout);
  auto [ec, n] = co_await net::async_write(stream, http::make_chunk(net::buffer(text)), kTuple);
  stream.expires_never();
  co_return !ec;
}

net::awaitable<void> Bridge::Impl::pump_events(beast::tcp_stream& stream, Subscriber& subscriber) {
  while (!stopping.stop_requested()) {
    bool quiet = false;
    {
      std::lock_guard lock(subscriber.mu);
      quiet = subscriber.frames.empty() && subscriber.missed == 0;
    }
    bool beat = false;
    if (quiet) {
      subscriber.wake.expires_after(options.heartbeat);
      auto [ec] = co_await subscriber.wake.async_wait(kTuple);
      beat = !ec;  // the time ran out: nothing came
      if (stopping.stop_requested()) co_return;
      if (ec && ec != net::error::operation_aborted) co_return;
    }
    std::deque<std::shared_ptr<const std::string>> batch;
    std::uint64_t missed = 0;
    {
      std::lock_guard lock(subscriber.mu);
      batch.swap(subscriber.frames);
      subscriber.bytes = 0;
      missed = std::exchange(subscriber.missed, 0);
    }
    std::string out;
    if (missed > 0) out += fmt::format("event: {}\ndata: {{\"missed\":{}}}\n\n", kLaggedEvent, missed);
    for (const auto& frame : batch) out += *frame;
    if (out.empty()) {
      if (!beat) {
        // Woken with nothing to send: by a stop, or the client went away.
        const auto state = co_await net::this_coro::cancellation_state;
        if (state.cancelled() != net::cancellation_type::none) co_return;
        continue;
      }
      out = ": keep-alive\n\n";
    }
    if (!co_await write_chunk(stream, std::move(out))) co_return;
  }
}

void Bridge::Impl::run(std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] { ask_to_stop(); });
  try {
    io.run();
  } catch (const std::exception& e) {
    logging::error(kTarget, "[bridge] the server stopped with an error: {}", e.what());
  }
  // No connection is handed over any more: the serving threads end once the
  // connections they serve have.
  served_open.reset();
  serving.join();
  // Whatever was queued after a loop ended (a refusal's report from a
  // serving thread) runs now: a job left queued would keep this bridge alive.
  io.restart();
  io.poll();
  served_io.restart();
  served_io.poll();
  if (auto app_handle = app.lock()) app_handle->unlisten(listener_id);
  remove_endpoint_file();
  logging::info(kTarget, "[bridge] stopped");
}

void Bridge::Impl::ask_to_stop() {
  if (stopping.stop_requested()) return;
  stopping.request_stop();
  // Commands waiting for a slot run now (and see the stop), so that every
  // connection comes to its end.
  slots.open_all();
  // The serving threads' first: they end only after the accepting one has.
  close_served();
  net::post(io, [self = shared_from_this()] { self->close_everything(); });
}

void Bridge::Impl::remove_endpoint_file() const {
  // Only our own file: a later launch may have written its own meanwhile.
  auto current = read_bridge_endpoint(options.endpoint_file);
  if (!current || current->token != token) return;
  std::error_code ec;
  fs::remove(options.endpoint_file, ec);
  if (ec) logging::warn(kTarget, "[bridge] could not remove {}: {}", options.endpoint_file.string(), ec.message());
}

Result<BridgeEndpoint> read_bridge_endpoint(const fs::path& file) {
  const std::string text = TRY(utils::read_file(file));
  const auto json = wire::parse(text);
  if (!json)
    return fail(rephrased(json.error(), "the bridge endpoint file {} is unreadable: {}", file.string(),
                          json.error().message()));
  const auto port = json->find("port");
  const auto token = json->find("token");
  if (!json->is_object() || port == json->end() || !port->is_number_integer() || token == json->end() ||
      !token->is_string() || *port < 0 || *port > 65535)
    return fail("the bridge endpoint file {} is unreadable: expected {{\"port\": port number, \"token\": text}}",
                file.string());
  return BridgeEndpoint{port->get<int>(), token->get<std::string>()};
}

Result<std::shared_ptr<Bridge>> Bridge::start(const AppHandle& app, BridgeOptions options) {
  auto impl = std::make_shared<Impl>(app.weak(), std::move(options));
  impl->token = TRY_CTX(utils::random_hex(kTokenBytes), "failed to make the bridge token");

  beast::error_code ec = hs::open_close_on_exec(impl->acceptor);
  if (ec) return fail("failed to open the bridge's socket: {}", ec.message());
  impl->acceptor.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0), ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("failed to bind the bridge to a port on 127.0.0.1: {}", ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->origins = impl->options.allowed_origins;
  impl->origins.push_back(fmt::format("http://127.0.0.1:{}", impl->port));
  impl->origins.push_back(fmt::format("http://localhost:{}", impl->port));

  const fs::path& file = impl->options.endpoint_file;
  if (file.has_parent_path()) TRY_VOID(utils::create_private_dirs(file.parent_path()));
  const std::string endpoint = wire::dump(wire::Value{{"port", impl->port}, {"token", impl->token}});
  // Nothing of it outlives this process: the disk is not waited for.
  TRY_VOID(with_context(utils::write_file_atomic(file, endpoint, 0600, utils::Durability::ProcessLifetime),
                        fmt::format("failed to write the bridge endpoint file {}", file.string())));

  impl->subscribers = std::make_shared<Subscribers>(std::max<std::size_t>(1, impl->options.max_queued_events),
                                                    impl->options.max_queued_bytes);
  impl->listener_id = app.listen(impl->subscribers);
  net::co_spawn(impl->io, impl->accept_loop(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logging::error(kTarget, "[bridge] stopped accepting: {}", x.what());
    }
  });
  if (auto served = impl->serving.start(); !served) {
    app.unlisten(impl->listener_id);
    impl->remove_endpoint_file();
    impl->acceptor.close(ec);
    impl->io.run();
    return fail(std::move(served).error());
  }
  auto listener = app.tasks().spawn("bridge", [impl](std::stop_token stop) { impl->run(stop); });
  if (!listener) {
    app.unlisten(impl->listener_id);
    impl->remove_endpoint_file();
    // Lets the accept loop end, so nothing it holds stays behind.
    impl->acceptor.close(ec);
    impl->io.run();
    impl->served_open.reset();
    impl->serving.join();
    return fail(std::move(listener).error());
  }
  impl->listener = *listener;
  return std::shared_ptr<Bridge>(new Bridge(std::move(impl)));
}

Bridge::~Bridge() { stop(); }

int Bridge::port() const { return impl_->port; }
const std::string& Bridge::token() const { return impl_->token; }
std::string Bridge::origin() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void Bridge::stop() {
  impl_->listener.request_stop();
  impl_->listener.join();
}

bool Bridge::await_shell_answers(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->shell_mu);
  return impl_->shell_cv.wait_for(lock, limit, [&] { return impl_->shell_in_flight == 0; });
}

void Bridge::remove_endpoint_file() const { impl_->remove_endpoint_file(); }

}  // namespace ravlin::platform
