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
// Each connection is served on a task of the application (up to a limit), so
// a long command does not hold up others, and the task group joins them all
// at shutdown. An event reaches every subscriber's queue without waiting for
// any: a subscriber that falls behind loses its oldest events and is told
// how many before its next event ("event: bridge:lagged", data
// {"missed":N}); one that stops reading is dropped when a write times out.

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
#include "utils/error.hpp"

namespace ravlin::platform {

// A command's answer: its JSON result as text, or its error text.
using CommandResult = std::expected<std::string, std::string>;
// A command body: takes the JSON argument object (text) and answers once.
// It runs on a connection task of the bridge; `stop` is requested when the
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
  // Connections served at the same time; more wait for a free task.
  std::size_t max_connections = 64;
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // An idle kept-alive connection is closed after this long.
  std::chrono::seconds keep_alive{2};
  // A subscriber that takes nothing for this long is dropped.
  std::chrono::seconds write_timeout{5};
  // A comment line keeps an idle event stream alive this often.
  std::chrono::seconds heartbeat{15};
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
  // file and starts serving on a task of the application. The desktop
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
  // for every connection task and removes the endpoint file. The
  // application's shutdown does the same. Safe to call more than once.
  void stop();

  struct Impl;

 private:
  explicit Bridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace ravlin::platform
