#pragma once
// The one-shot manifest server of a pinned install: a listener on the
// loopback address, on a port the system chooses, that answers every
// connection with the same manifest whatever was asked, for at most three
// connections or 60 seconds, whichever ends first. It runs as a task of the
// application, so it ends at the latest when the application shuts down.
// Requests are read and answered with the program's HTTP server facility: a
// head is read within its limits and time, and answered however that read
// ends with "HTTP/1.1 200 OK", Content-Type application/json, "Connection:
// close", the manifest's length in bytes, then the manifest.

#include <chrono>
#include <memory>
#include <string>

#include "platform/app.hpp"
#include "utils/error.hpp"
#include "utils/task_group.hpp"

namespace ravlin::updater_pin {

inline constexpr std::string_view kServerLogTarget = "ravlin::updater_pin";

struct ManifestServerLimits {
  std::chrono::seconds lifetime{60};
  int max_connections = 3;
  std::chrono::milliseconds poll{50};
  std::chrono::seconds read_timeout{2};
};

// A bound, listening socket on 127.0.0.1; closed when dropped.
class Listener {
 public:
  // Fails with the system's error text.
  static Result<Listener> bind_loopback();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  // The port the system chose; fails with the system's error text.
  Result<int> port() const;

  struct State;

 private:
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend Result<utils::TaskHandle> serve_manifest(const platform::AppHandle&, Listener,
                                                  std::shared_ptr<const std::string>, ManifestServerLimits);
};

// Serves the manifest from the listener as a task of the application (its
// clock paces the polls and the lifetime). The task owns the listener and
// closes it when it ends.
Result<utils::TaskHandle> serve_manifest(const platform::AppHandle& app, Listener listener,
                                         std::shared_ptr<const std::string> manifest, ManifestServerLimits limits = {});

}  // namespace ravlin::updater_pin
