#pragma once
// PLATFORM LAYER: events from the back end to the front end's windows.
//
// An event has a name, a JSON text payload and a target: every window, or the
// one window with a given label. The application handle (app.hpp) delivers
// each event to every registered listener, in emission order; listeners stand
// where the desktop shell's windows would (the loopback bridge forwards them
// to the front end, tests record them).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace ravlin::platform {

struct Event {
  std::uint64_t sequence = 0;         // 1, 2, 3... per application, in delivery order
  std::optional<std::string> window;  // nothing: every window
  std::string name;
  std::string payload;  // JSON text

  bool operator==(const Event&) const = default;
};

// Event names may hold ASCII letters, digits, '-', '/', ':' and '_' and must
// not be empty (the shell's rule); anything else is refused.
Result<void> validate_event_name(std::string_view name);

// Receives every event the application emits, on the emitting thread, one
// event at a time. It must return quickly and must not block on another
// emitter.
class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void on_event(const Event& event) = 0;
};

// Keeps every event it receives; tests read them back (also from other
// threads, with wait_for).
class RecordingListener final : public EventListener {
 public:
  void on_event(const Event& event) override;

  std::vector<Event> events() const;
  // Events of one name, in order.
  std::vector<Event> events_named(std::string_view name) const;
  // Names of all events, in order.
  std::vector<std::string> names() const;
  // Payloads of the events of one name, in order.
  std::vector<std::string> payloads(std::string_view name) const;
  std::size_t size() const;
  void clear();

  // Waits until `done` holds for the recorded events or the time is up;
  // answers whether it held.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until at least `count` events named `name` arrived.
  bool wait_for(std::string_view name, std::size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace ravlin::platform
