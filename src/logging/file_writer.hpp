#pragma once
// Background writer of the log file: lines are handed over through a bounded
// queue, so no logging call waits for the disk; when the queue is full, new
// lines are dropped.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "utils/error.hpp"

namespace ravlin::logging {

inline constexpr std::size_t kFileQueueCapacity = 128'000;

class FileWriter {
 public:
  FileWriter(int fd, std::size_t capacity);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Queues one line; drops it when the queue is full or the writer stopped.
  void push(std::string line);
  // Returns once everything queued before the call is written.
  void flush();
  // Writes out what is queued and ends the thread; later lines are dropped.
  void stop();
  std::size_t dropped() const;

 private:
  void run();
  void write_all(std::string_view data);

  int fd_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  std::uint64_t written_ = 0;
  std::uint64_t in_flight_ = 0;
  std::size_t dropped_ = 0;
  bool stopped_ = false;
  bool thread_done_ = false;
  std::thread thread_;
};

// Opens `path` for appending (created 0600 when missing, never truncated) and
// starts its writer thread with a queue of `capacity` lines.
Result<std::shared_ptr<FileWriter>> open_log_file(const std::filesystem::path& path,
                                                  std::size_t capacity = kFileQueueCapacity);

}  // namespace ravlin::logging
