/*
 * Moves log lines from the calling threads to a file through one writer thread. push fills the
 * queue under mu_; run swaps out the whole queue, writes it as one buffer without the lock and
 * then counts it in written_. flush and stop wait on drained_, while the descriptor is used by the
 * writer thread alone.
 */
#include "logging/file_writer.hpp"

#include "os/files.hpp"

namespace ravlin::logging {

namespace {
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT;
}

FileWriter::FileWriter(std::filesystem::path path, os::Descriptor fd, std::size_t capacity,
                       std::chrono::milliseconds recheck)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      capacity_(capacity),
      recheck_(recheck),
      last_check_(std::chrono::steady_clock::now()) {
  thread_ = std::thread([this] { run(); });
}

FileWriter::~FileWriter() { stop(); }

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
  // Counts lines, not batches: with 10 written, 3 in flight and 2 queued the target is 15, and
  // lines pushed later do not extend the wait.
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
  // Unlocked for the join, because run needs mu_ to drain the queue and finish.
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
    // stopped_ alone does not end the loop; lines still queued at that moment get one more batch.
    if (queue_.empty() && stopped_) break;
    std::deque<std::string> batch;
    batch.swap(queue_);
    in_flight_ = batch.size();
    lock.unlock();
    std::string buf;
    for (auto& l : batch) buf += l;
    reopen_if_replaced();
    (void)os::write_all(fd_.get(), buf);  // a log line that cannot be written has nowhere else to go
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
  const auto open_file = os::fstat(fd_.get());
  const auto at_path = os::stat(path_.c_str());
  // Inode and device together identify a file. When nothing is at the path, stat fails and the
  // open below creates the file anew.
  if (open_file && at_path && open_file->st_ino == at_path->st_ino && open_file->st_dev == at_path->st_dev) return;
  auto fd = os::open(path_.c_str(), kOpenFlags, 0600);
  if (!fd) return;  // the old file keeps the lines until the path can be opened
  fd_ = std::move(*fd);
}

Result<std::shared_ptr<FileWriter>> open_log_file(const std::filesystem::path& path, std::size_t capacity,
                                                  std::chrono::milliseconds recheck) {
  auto fd = TRY(os::open(path.c_str(), kOpenFlags, 0600));
  return std::make_shared<FileWriter>(path, std::move(fd), capacity, recheck);
}

}  // namespace ravlin::logging
