#include "logging/file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ravlin::logging {

namespace {
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
}

FileWriter::FileWriter(std::filesystem::path path, int fd, std::size_t capacity, std::chrono::milliseconds recheck)
    : path_(std::move(path)),
      fd_(fd),
      capacity_(capacity),
      recheck_(recheck),
      last_check_(std::chrono::steady_clock::now()) {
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
  std::unique_lock lock(mu_);
  if (stopped_) {
    // Another caller stops the thread: wait until it has.
    drained_.wait(lock, [&] { return joined_; });
    return;
  }
  stopped_ = true;
  cv_.notify_one();
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  lock.lock();
  joined_ = true;
  drained_.notify_all();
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
    reopen_if_replaced();
    write_all(buf);
    lock.lock();
    written_ += in_flight_;
    in_flight_ = 0;
    drained_.notify_all();
  }
  thread_done_ = true;
  drained_.notify_all();
}

void FileWriter::reopen_if_replaced() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_check_ < recheck_) return;
  last_check_ = now;
  struct stat open_file {}, at_path {};
  if (::fstat(fd_, &open_file) == 0 && ::stat(path_.c_str(), &at_path) == 0 &&
      open_file.st_ino == at_path.st_ino && open_file.st_dev == at_path.st_dev) {
    return;
  }
  const int fd = ::open(path_.c_str(), kOpenFlags, 0600);
  if (fd < 0) return;  // the old file keeps the lines until the path can be opened
  ::close(fd_);
  fd_ = fd;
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

Result<std::shared_ptr<FileWriter>> open_log_file(const std::filesystem::path& path, std::size_t capacity,
                                                  std::chrono::milliseconds recheck) {
  const int fd = ::open(path.c_str(), kOpenFlags, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  return std::make_shared<FileWriter>(path, fd, capacity, recheck);
}

}  // namespace ravlin::logging
