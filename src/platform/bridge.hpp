#pragma once
// PLATFORM LAYER: the front end's transport, standing in for the desktop
// shell's IPC between its web views and the back end.
//
// A loopback HTTP server, bound to 127.0.0.1 on a free port:
//   POST /invoke/<command>  runs the shell command of that name with the JSON
//                           argument object in the body; answers 200 with the
//                           command's JSON result, 500 with its error text (a
//                           JSON string), 404 "Command <name> not found".
//   POST /shell/<action>    what the user would do on the desktop, for a
//                           front end or test without one: choose a tray
//                           item, focus or close a window, re-open the
//                           application, list windows (the desktop fills
//                           the table); answered like a command, 404 "Shell
//                           action <name> not found".
//   GET /events             a server-sent-events stream of every event the
//                           application emits ("id:" the event's sequence
//                           number, "event:" its name, "data:" its payload);
//                           "?window=<label>" leaves out events sent to other
//                           windows only.
//   HEAD /events            the stream's head alone.
// Any other request that passes the checks below (another method or path,
// a name that is empty or holds a "/") is answered 404 without a body, and
// its connection stays open. A fragment ("#...") is no part of the path. A
// request line the bridge does not take (a method that is not one of
// HTTP/1.1's in capitals, a version other than 1.0 and 1.1, a target with
// two query parts) is answered 400 before any check.
//
// Every request must come from the front end: Host names this server
// ("127.0.0.1:<port>" or "localhost:<port>", never another name, so a page
// cannot reach it through a name of its own), Origin is absent or one the
// bridge accepts (its own, and the front end's when it is served from
// elsewhere), and "Authorization: Bearer <token>" carries the per-launch
// token. A request without the token gets 401, any other refusal 403, and
// nothing runs. There are no CORS headers: a page of another origin never
// reads an answer. The port and the token are written to the endpoint file
// (mode 0600, atomically) once the server listens; the file is removed when
// the bridge stops.
//
// Nothing a caller sends before it has shown the token makes the bridge
// hold more than a fixed amount for it: a request head is refused past a
// fixed size and number of header lines (431; a request line past its own
// length, 414), a head must arrive whole within a few seconds (a peer that
// trickles is closed), bodies are bounded (chunked ones too), and
// connections whose head has not arrived whole are capped per peer address
// (once they have waited a moment) and in total, the oldest closed first;
// one whose head has arrived is never closed to make room. Refused requests
// are logged with their control characters escaped and at a bounded rate.
//
// One I/O thread (a task of the application) accepts every connection and
// reads it until its head has passed the checks; the connections that did
// are served by a pool of serving threads (tasks too), each connection on a
// strand of its own. A command runs on the serving thread that read its
// request; before it starts, the pool makes sure another thread is free for
// every other connection, so a long command holds up no other call. At most
// `max_commands` run at once; more wait without holding a thread. An event
// stream holds no thread: it is written as events come, and streams have a
// cap of their own, so commands always have room. An event reaches every
// subscriber's queue without waiting for any: a subscriber that falls behind
// loses its oldest events and is told how many before its next event
// ("event: bridge:lagged", data {"missed":N}); one that stops reading is
// dropped when a write times out. The task group joins every thread at
// shutdown.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace ravlin::platform {

// A command's answer: its JSON result as text, or its error text.
using CommandResult = Result<std::string, std::string>;
// A command body: takes the JSON argument object (text) and answers once.
// It runs on a serving thread of the bridge; `stop` is requested when the
// bridge shuts down.
using CommandHandler = std::function<CommandResult(std::string_view args, std::stop_token stop)>;
// Commands by name, matched exactly.
using CommandTable = std::map<std::string, CommandHandler, std::less<>>;

// The name of the server-sent event that tells a subscriber how many events
// it lost.
inline constexpr std::string_view kLaggedEvent = "bridge:lagged";

struct BridgeOptions {
  // Where the port and the token are written (in the application's data
  // folder).
  std::filesystem::path endpoint_file;
  CommandTable commands;
  // The shell actions, by name.
  CommandTable shell;
  // Origins accepted besides the bridge's own ("http://127.0.0.1:<port>",
  // "http://localhost:<port>"): the front end's, when it is served elsewhere.
  std::vector<std::string> allowed_origins;
  // Per subscriber: events and bytes held for it before the oldest go.
  std::size_t max_queued_events = 4096;
  std::size_t max_queued_bytes = std::size_t{8} << 20;
  // Commands run at the same time; more wait for one to end.
  std::size_t max_commands = 64;
  // Event streams open at the same time; one more is answered 503.
  std::size_t max_event_streams = 16;
  // A request head: bytes (request line and header lines), the request
  // line's bytes (with its line end), and header lines.
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_request_line = 8192;
  std::size_t max_header_lines = 100;
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // The whole head must arrive within this time, the whole body within
  // `body_timeout`.
  std::chrono::milliseconds head_timeout{5000};
  std::chrono::milliseconds body_timeout{30000};
  // Connections whose head has not arrived whole, per peer address and in
  // total; past either, the oldest of them is closed. A connection counts
  // against its peer's cap once it has waited `pending_grace`: every local
  // client shares 127.0.0.1, and a flood of new connections must not push
  // out the front end's call on its way in.
  std::size_t max_pending_per_peer = 32;
  std::size_t max_pending = 256;
  std::chrono::milliseconds pending_grace{1000};
  // An idle kept-alive connection is closed after this long.
  std::chrono::milliseconds keep_alive{2000};
  // An answer or event not taken within this long ends the connection (a
  // subscriber is dropped).
  std::chrono::milliseconds write_timeout{5000};
  // A comment line keeps an idle event stream alive this often.
  std::chrono::milliseconds heartbeat{15000};
  // Refused requests are logged at most `refusal_log_burst` at once, then
  // one a second by this clock (null: the real one), which also tells how
  // long a connection has waited for its head.
  const utils::Clock* clock = nullptr;
  std::size_t refusal_log_burst = 20;
};

// What the endpoint file holds.
struct BridgeEndpoint {
  int port = 0;
  std::string token;
  bool operator==(const BridgeEndpoint&) const = default;
};

Result<BridgeEndpoint> read_bridge_endpoint(const std::filesystem::path& file);

class Bridge {
 public:
  // Binds 127.0.0.1 on a free port, makes the token, writes the endpoint
  // file and starts serving on tasks of the application. The desktop
  // application starts it once its setup succeeded.
  static Result<std::shared_ptr<Bridge>> start(const AppHandle& app, BridgeOptions options);

  // Stops the bridge (see stop()).
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  int port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>".
  std::string origin() const;

  // Stops accepting, asks running commands and event streams to end, waits
  // for the bridge's threads and removes the endpoint file. The
  // application's shutdown does the same. Safe to call more than once.
  void stop();

  // Waits until every shell action that is running or being answered has
  // had its answer written (or failed), at most `limit`; false when the
  // time ran out. An application that ends at once answers the action that
  // ended it first.
  bool await_shell_answers(std::chrono::milliseconds limit) const;

  // Removes the endpoint file now, when it is still this bridge's (a later
  // launch may have written its own), while the bridge goes on serving.
  void remove_endpoint_file() const;

  struct Impl;

 private:
  explicit Bridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace ravlin::platform
