#pragma once
// Installation of the process-wide log subscriber: a filter, a console output
// on standard error and an optional mirror file written by a background
// thread through a bounded queue that drops new lines when full.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "logging/filter.hpp"
#include "utils/error.hpp"

namespace ravlin::logging {

class FileWriter;

// Keeps the background file writer alive. Dropping it writes out every queued
// line, then stops the writer; later lines no longer reach the file.
class FileGuard {
 public:
  explicit FileGuard(std::shared_ptr<FileWriter> writer);
  ~FileGuard();
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;

 private:
  std::shared_ptr<FileWriter> writer_;
};

// One shared slot holding nothing or the guard of the file writer. Whoever
// empties it first (or drops the last reference) ends the writer.
class GuardSlot {
 public:
  void put(std::unique_ptr<FileGuard> guard);
  std::unique_ptr<FileGuard> take();
  bool holds() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<FileGuard> guard_;
};

// Installs the global subscriber; fails when one is installed already.
Result<void> install(Filter filter, bool console_color, std::shared_ptr<FileWriter> file = nullptr);

// Receives every line, of any level and target, from any thread.
using RecordSink = std::function<void(Level level, std::string_view target, std::string_view message)>;

// Installs, as the global subscriber, one whose only output is the sink (no
// console, no file): a bridge that hands every line elsewhere, such as to an
// exporter. Fails, like install, when a subscriber is installed already.
Result<void> install_record_sink(RecordSink sink);

}  // namespace ravlin::logging
