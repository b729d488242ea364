#pragma once
// Turns a model's streamed text into progress events: pieces are gathered
// and sent as one "streamDelta" event at most every 120 ms, instead of one
// event per token. One batcher serves one provider call; the provider's
// streaming task pushes while the loop may flush or reset, from any thread.
// Events are sent after the batcher's lock is released.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "types/evolve_event.hpp"

namespace ravlin::types {

class DeltaBatcher {
 public:
  static constexpr std::chrono::milliseconds kInterval{120};

  // Times its batches with the application's clock (the run's own clock is
  // in `run`); the interval starts at creation.
  DeltaBatcher(platform::AppHandle app, utils::RunStart run, std::uint64_t iteration);

  // Adds the text; sends everything gathered at once when at least 120 ms
  // passed since the last batch (or since creation).
  void push(std::string_view text);
  // Sends what is gathered, if anything; the interval is not restarted.
  void flush();
  // Drops what is gathered, restarts the interval and announces the restart:
  // a "streamReset" event, then a delta "→ Response interrupted; retrying...\n".
  void reset();

  // Whether any text was pushed.
  bool received_text() const { return received_.load(); }

 private:
  void send(std::string text) const;

  platform::AppHandle app_;
  utils::RunStart run_;
  std::uint64_t iteration_;
  std::atomic<bool> received_{false};
  std::mutex mu_;
  std::string buffer_;
  std::chrono::steady_clock::time_point last_flush_;
};

}  // namespace ravlin::types
