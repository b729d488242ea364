#include "rebuild/darwin/build_check.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "git/exec.hpp"
#include "os/descriptor.hpp"
#include "process/process.hpp"
#include "system/nix/command.hpp"
#include "utils/text.hpp"

namespace ravlin::rebuild::darwin {

namespace fs = std::filesystem;

namespace {

Result<process::Command> nix_dry_run(const fs::path& config_dir, std::string_view host, bool show_trace,
                                     bool verbose, const git::exec::KeptOut& kept_out) {
  TRY_VOID(git::exec::intent_add_untracked(config_dir, kept_out));
  process::Command command = system::nix::nix_command(config_dir.string());
  command.args = {"build", TRY(system::nix::host_attribute(host, ".system")), "--dry-run"};
  if (verbose) command.args.emplace_back("--verbose");
  if (show_trace) command.args.emplace_back("--show-trace");
  return command;
}

// Lines from both readers, in the order they arrived.
class LineQueue {
 public:
  enum class Wait { Line, Timeout, Closed, Stopped };

  void push(std::string line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_one();
  }
  void reader_done() {
    {
      std::lock_guard lock(mu_);
      --open_readers_;
    }
    cv_.notify_one();
  }
  // Waits up to `timeout` for a line (moved into `out`). Closed: both readers
  // finished and every line was taken.
  Wait next(std::string& out, std::chrono::milliseconds timeout, std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, timeout, [&] { return !lines_.empty() || open_readers_ == 0; });
    if (!lines_.empty()) {
      out = std::move(lines_.front());
      lines_.pop_front();
      return Wait::Line;
    }
    if (open_readers_ == 0) return Wait::Closed;
    return stop.stop_requested() ? Wait::Stopped : Wait::Timeout;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> lines_;
  int open_readers_ = 2;
};

struct ReaderResult {
  std::vector<std::string> lines;
  bool failed = false;  // ended by an unexpected failure rather than the end of its pipe
};

// Reads one output pipe line by line until it closes (or the wake pipe
// becomes readable), sending a copy of each line to the queue and keeping
// it. A line ends at "\n" ("\r\n" counts as one ending); a last line without
// an ending counts when the pipe closes. Bytes that are not UTF-8 are
// replaced, and reading goes on: a reader that stopped early would close the
// pipe under Nix, which then fails on its next write.
void read_lines(int fd, int wake_fd, LineQueue& queue, ReaderResult& result) {
  try {
    std::string pending;
    auto deliver = [&](std::string_view line) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string text = utils::to_valid_utf8(line);
      queue.push(text);
      result.lines.push_back(std::move(text));
    };
    char chunk[65536];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (!os::poll(fds, -1)) break;
      if (fds[1].revents != 0) break;
      const auto got = os::read(fd, chunk, sizeof chunk);
      if (!got) {
        if (got.error().code == EAGAIN) continue;
        break;
      }
      if (*got == 0) {
        if (!pending.empty()) deliver(pending);
        break;
      }
      pending.append(chunk, *got);
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        deliver(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
    }
  } catch (...) {
    result.failed = true;
  }
  queue.reader_done();
}

// The two reader threads and the pipe that wakes them early. Going out of
// scope wakes and joins them, whatever the path out.
class Readers {
 public:
  Readers(int stdout_fd, int stderr_fd, LineQueue& queue) {
    auto made = os::open_pipe();
    if (!made) throw std::system_error(made.error().code, std::generic_category(), "pipe");
    wake_ = std::move(*made);
    try {
      out_thread_ = std::jthread([this, stdout_fd, &queue] { read_lines(stdout_fd, wake_.read.get(), queue, out_); });
      err_thread_ = std::jthread([this, stderr_fd, &queue] { read_lines(stderr_fd, wake_.read.get(), queue, err_); });
    } catch (...) {
      // The destructor does not run for a constructor that throws.
      wake();
      join();
      throw;
    }
  }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() {
    wake();
    join();
  }

  void wake() {
    if (woken_) return;
    woken_ = true;
    const char byte = 1;
    (void)os::write(wake_.write.get(), &byte, 1);  // the pipe is empty: the byte fits
  }
  void join() {
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
  }
  const ReaderResult& stdout_result() const { return out_; }
  const ReaderResult& stderr_result() const { return err_; }

 private:
  os::Pipe wake_;
  bool woken_ = false;
  ReaderResult out_;
  ReaderResult err_;
  std::jthread out_thread_;
  std::jthread err_thread_;
};

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

Result<DryRunBuildOutput> dry_run_build_check(const fs::path& config_dir, std::string_view host, bool show_trace,
                                              const git::exec::KeptOut& kept_out) {
  const process::Command command = TRY(nix_dry_run(config_dir, host, show_trace, false, kept_out));
  const process::Output output = TRY(process::run(command));
  return DryRunBuildOutput{
      .stdout_text = utils::to_valid_utf8(output.stdout_text),
      .success = output.status.success(),
      .stderr_text = utils::to_valid_utf8(output.stderr_text),
  };
}

Result<DryRunBuildOutput> dry_run_build_check_streaming(const fs::path& config_dir, std::string_view host,
                                                        bool show_trace,
                                                        const std::function<void(std::string_view)>& on_output,
                                                        std::stop_token stop, const git::exec::KeptOut& kept_out) {
  const process::Command command = TRY(nix_dry_run(config_dir, host, show_trace, true, kept_out));
  process::Child child =
      TRY(process::Child::spawn(command, process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Pipe));

  LineQueue queue;
  std::optional<Readers> readers;
  try {
    readers.emplace(child.stdout_fd(), child.stderr_fd(), queue);
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code().value()));
  }

  using Clock = std::chrono::steady_clock;
  std::string buffer;
  auto last_handover = Clock::now();
  auto hand_over = [&] {
    if (on_output) on_output(buffer);
    buffer.clear();
    last_handover = Clock::now();
  };

  for (;;) {
    if (stop.stop_requested()) {
      // The whole process group goes (Nix and whatever it started), is
      // reaped, and the readers stop even if some output pipe stays open.
      child.kill();
      // The child was killed: how it ended tells nothing more.
      (void)child.wait();
      readers.reset();
      return fail(std::string(kBuildCheckCancelled));
    }
    std::string line;
    switch (queue.next(line, kBuildOutputInterval, stop)) {
      case LineQueue::Wait::Line:
        buffer += line;
        buffer += '\n';
        if (Clock::now() - last_handover >= kBuildOutputInterval) hand_over();
        continue;
      case LineQueue::Wait::Timeout:
        if (!buffer.empty()) hand_over();
        continue;
      case LineQueue::Wait::Stopped:
        continue;
      case LineQueue::Wait::Closed:
        break;
    }
    break;
  }

  if (!buffer.empty()) hand_over();
  readers->join();
  if (readers->stdout_result().failed) return fail("Build check stdout reader panicked");
  if (readers->stderr_result().failed) return fail("Build check stderr reader panicked");
  const process::ExitStatus status = TRY(child.wait());
  return DryRunBuildOutput{
      .stdout_text = joined_lines(readers->stdout_result().lines),
      .success = status.success(),
      .stderr_text = joined_lines(readers->stderr_result().lines),
  };
}

}  // namespace ravlin::rebuild::darwin
