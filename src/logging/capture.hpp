#pragma once
// Test aid: records every log line (whatever the filter says) while alive.
// Captures may overlap and end in any order, on any thread: each live
// capture records every line.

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

  void record(Level level, std::string_view target, std::string_view message);

 private:
  mutable std::mutex mu_;
  std::vector<CapturedLine> lines_;
};

}  // namespace ravlin::logging
