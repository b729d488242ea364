#include "updater_pin/server.hpp"

#include <exception>
#include <list>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>

#include "logging/log.hpp"
#include "platform/http_server.hpp"

namespace ravlin::updater_pin {

namespace hs = platform::http_server;
namespace net = hs::net;
namespace beast = hs::beast;
namespace http = hs::http;
using tcp = hs::tcp;
using Response = http::response<http::string_body>;

struct Listener::State {
  net::io_context io{1};
  tcp::acceptor acceptor{io};
};

namespace {

// Logs what a coroutine of the server ended with, if it threw.
void log_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    logging::warn(kServerLogTarget, "[developer] manifest server error: {}", x.what());
  }
}

// The connections and the acceptor of a running server, all on its one
// thread.
struct Serving {
  Listener::State& listener;
  Response response;
  ManifestServerLimits limits;
  std::list<beast::tcp_stream*> open;

  // Reads the request head (within the limits and the read time) and answers
  // the manifest however the read ended.
  net::awaitable<void> answer(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    const auto where = open.insert(open.end(), &stream);
    // A head that has not come in the read time is given up, the connection
    // kept for the answer: the stream's own limit (which would close it)
    // lies beyond.
    hs::Limits read_limits;
    read_limits.head_timeout = limits.read_timeout + std::chrono::seconds(1);
    net::steady_timer patience(listener.io, limits.read_timeout);
    patience.async_wait([&stream](beast::error_code ec) {
      if (!ec) stream.socket().cancel();
    });
    beast::flat_buffer buffer = hs::make_buffer(read_limits);
    hs::Parser parser;
    hs::apply_limits(parser, read_limits);
    (void)co_await hs::read_head(stream, buffer, parser, read_limits);
    patience.cancel();
    if (stream.socket().is_open()) {
      Response reply = response;
      (void)co_await hs::write(stream, reply, limits.read_timeout);
      co_await hs::close_gently(stream);
    }
    open.erase(where);
  }

  // Takes at most the allowed number of connections, then closes the
  // listener: later connections are refused.
  net::awaitable<void> accept() {
    for (int taken = 0; taken < limits.max_connections; ++taken) {
      auto accepted = co_await hs::accept_close_on_exec(listener.acceptor);
      if (!accepted) {
        if (listener.acceptor.is_open() && accepted.error() != net::error::operation_aborted) {
          logging::warn(kServerLogTarget, "[developer] manifest server accept error: {}", accepted.error().message());
        }
        break;
      }
      net::co_spawn(listener.io, answer(std::move(*accepted)), log_failure);
    }
    close_listener();
  }

  void close_listener() {
    beast::error_code ignored;
    listener.acceptor.close(ignored);
  }

  void close_all() {
    close_listener();
    for (auto* stream : open) stream->close();
  }
};

// "200 OK" with the manifest as JSON, the connection closed after it (the
// facility's write gives the body's length).
Response manifest_response(const std::string& manifest) {
  Response response(http::status::ok, 11);
  response.set(http::field::content_type, "application/json");
  response.keep_alive(false);
  response.body() = manifest;
  return response;
}

}  // namespace

Result<Listener> Listener::bind_loopback() {
  auto state = std::make_unique<State>();
  beast::error_code ec = hs::open_close_on_exec(state->acceptor);
  if (!ec) state->acceptor.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0), ec);
  if (!ec) state->acceptor.listen(16, ec);
  if (ec) return fail("{}", ec.message());
  return Listener(std::move(state));
}

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listener::Listener(Listener&& other) noexcept = default;
Listener::~Listener() = default;

Result<int> Listener::port() const {
  beast::error_code ec;
  const auto at = state_->acceptor.local_endpoint(ec);
  if (ec) return fail("{}", ec.message());
  return static_cast<int>(at.port());
}

Result<utils::TaskHandle> serve_manifest(const platform::AppHandle& app, Listener listener,
                                         std::shared_ptr<const std::string> manifest, ManifestServerLimits limits) {
  const utils::Clock& clock = app.clock();
  std::shared_ptr<Listener::State> owned = std::move(listener.state_);
  return app.tasks().spawn("manifest-server",
                           [owned, manifest = std::move(manifest), limits, &clock](std::stop_token stop) mutable {
                             Serving serving{*owned, manifest_response(*manifest), limits, {}};
                             net::co_spawn(owned->io, serving.accept(), log_failure);
                             // The application's clock paces the polls and the lifetime; the
                             // server ends once every connection it took is answered.
                             const auto start = clock.steady_now();
                             while (true) {
                               owned->io.poll();
                               if (owned->io.stopped()) break;
                               if (clock.steady_now() - start >= limits.lifetime) serving.close_listener();
                               if (!clock.sleep_for(limits.poll, stop)) {
                                 serving.close_all();
                                 owned->io.restart();
                                 owned->io.run();
                                 break;
                               }
                             }
                             owned.reset();
                           });
}

}  // namespace ravlin::updater_pin
