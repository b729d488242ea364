#pragma once
// Test aid: records every log line (whatever the filter says) while alive.
// Captures may overlap and end in any order, on any thread: each live
// capture records every line.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log.hpp"

namespace ravlin::logging {

struct CapturedLine {
  Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  // Messages only, in order, optionally only those of one target.
  std::vector<std::string> messages(std::string_view target = {}) const;
  bool contains(std::string_view message_part) const;
  // Waits until at least `count` messages contain `message_part` (lines
  // logged on other threads included), at most `limit`; false when the time
  // ran out.
  bool wait_for(std::string_view message_part, std::size_t count, std::chrono::milliseconds limit) const;

  void record(Level level, std::string_view target, std::string_view message);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;
  std::vector<CapturedLine> lines_;
};

}  // namespace ravlin::logging
