#pragma once
// Background writer of the log file: lines are handed over through a bounded
// queue, so no logging call waits for the disk; when the queue is full, new
// lines are dropped. When the file is removed or renamed (log rotation, a
// user clearing it), the writer notices within `recheck` and opens the path
// afresh.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "os/descriptor.hpp"
#include "utils/error.hpp"

namespace ravlin::logging {

inline constexpr std::size_t kFileQueueCapacity = 128'000;

inline constexpr std::chrono::milliseconds kFileRecheck{1000};

class FileWriter {
 public:
  // `fd` is `path` opened for appending.
  FileWriter(std::filesystem::path path, os::Descriptor fd, std::size_t capacity,
             std::chrono::milliseconds recheck = kFileRecheck);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Queues one line; drops it when the queue is full or the writer stopped.
  void push(std::string line);
  // Returns once everything queued before the call is written.
  void flush();
  // Writes out what is queued and ends the thread; later lines are dropped.
  // Every caller (concurrent ones too) returns only once the queue is
  // written.
  void stop();
  std::size_t dropped() const;

 private:
  void run();
  // Opens the path afresh when the file there is no longer the open one (at
  // most every `recheck_`); on the writer thread only.
  void reopen_if_replaced();

  std::filesystem::path path_;
  os::Descriptor fd_;
  std::size_t capacity_;
  std::chrono::milliseconds recheck_;
  std::chrono::steady_clock::time_point last_check_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  std::uint64_t written_ = 0;
  std::uint64_t in_flight_ = 0;
  std::size_t dropped_ = 0;
  bool stopped_ = false;
  bool thread_done_ = false;
  bool joined_ = false;
  std::thread thread_;
};

// Opens `path` for appending (created 0600 when missing, never truncated) and
// starts its writer thread with a queue of `capacity` lines.
Result<std::shared_ptr<FileWriter>> open_log_file(const std::filesystem::path& path,
                                                  std::size_t capacity = kFileQueueCapacity,
                                                  std::chrono::milliseconds recheck = kFileRecheck);

}  // namespace ravlin::logging
