#include "logging/file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ravlin::logging {

FileWriter::FileWriter(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
}

FileWriter::~FileWriter() {
  stop();
  if (fd_ >= 0) ::close(fd_);
}

void FileWriter::push(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
  }
  cv_.notify_one();
}

void FileWriter::flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = written_ + in_flight_ + queue_.size();
  drained_.wait(lock, [&] { return written_ >= target || thread_done_; });
}

void FileWriter::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::size_t FileWriter::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void FileWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (queue_.empty() && stopped_) break;
    std::deque<std::string> batch;
    batch.swap(queue_);
    in_flight_ = batch.size();
    lock.unlock();
    std::string buf;
    for (auto& l : batch) buf += l;
    write_all(buf);
    lock.lock();
    written_ += in_flight_;
    in_flight_ = 0;
    drained_.notify_all();
  }
  thread_done_ = true;
  drained_.notify_all();
}

void FileWriter::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

Result<std::shared_ptr<FileWriter>> open_log_file(const std::filesystem::path& path, std::size_t capacity) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  return std::make_shared<FileWriter>(fd, capacity);
}

}  // namespace ravlin::logging
