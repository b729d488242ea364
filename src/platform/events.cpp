// PLATFORM LAYER: events (see events.hpp).
#include "platform/events.hpp"

#include <algorithm>

namespace ravlin::platform {

Result<void> validate_event_name(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own test. The ranges are
  // spelled out to keep the check to ASCII whatever the locale: "a/b-1" passes, "a b" does not.
  const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
  if (!ok) {
    return fail("invalid event name `{}`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed", name);
  }
  return {};
}

// The lock ends before the notification so that a woken waiter does not find the mutex still held.
void RecordingListener::on_event(const Event& event) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  cv_.notify_all();
}

// Returns a copy, which later events or a clear() do not change.
std::vector<Event> RecordingListener::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Event> RecordingListener::events_named(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<std::string> RecordingListener::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.name);
  return out;
}

std::vector<std::string> RecordingListener::payloads(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e.payload);
  return out;
}

std::size_t RecordingListener::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

void RecordingListener::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

bool RecordingListener::wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // `done` runs with mu_ held, so it must not call this listener's own methods. It is tested
  // before the first wait, so events already recorded count, and once more when the time is up.
  return cv_.wait_for(lock, timeout, [&] { return done(events_); });
}

bool RecordingListener::wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
  // Counts what is recorded now, including events from before the call but not those removed by
  // clear(). A count of 0 holds at once.
  return wait_until(
      [&](const std::vector<Event>& events) {
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                      [&](const Event& e) { return e.name == name; })) >= count;
      },
      timeout);
}

}  // namespace ravlin::platform
