#include "testing/wait.hpp"

#include "testing/run.hpp"

#include <linux/futex.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ravlin::testing {

namespace {

using Clock = std::chrono::steady_clock;

int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until the descriptor is readable; false when the deadline came first.
bool readable_before(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, milliseconds_left(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The system call a thread is blocked in, as its "syscall" entry of /proc
// shows it; none while it runs or when it waits outside a system call.
std::optional<SystemCall> blocked_in(const std::string& entry) {
  std::ifstream in(entry);
  std::string number;
  if (!(in >> number) || number == "running") return std::nullopt;
  SystemCall call;
  try {
    call.number = std::stol(number);
  } catch (...) {
    return std::nullopt;
  }
  if (call.number < 0) return std::nullopt;
  in >> std::hex >> call.args[0] >> call.args[1] >> call.args[2];
  if (!in) return std::nullopt;
  return call;
}

std::optional<SystemCall> blocked_in(pid_t tid) {
  return blocked_in("/proc/self/task/" + std::to_string(tid) + "/syscall");
}

bool is_poll(long number) {
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

bool matches(const SystemCall& call, Blocked what) {
  switch (what) {
    case Blocked::Poll:
      return is_poll(call.number);
    case Blocked::ConditionWait:
      // glibc's condition variables wait with FUTEX_WAIT_BITSET; a mutex
      // held by another thread is waited for with FUTEX_WAIT.
      return call.number == SYS_futex && (call.args[1] & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET;
    case Blocked::Read:
      return call.number == SYS_read;
    case Blocked::Write:
      return call.number == SYS_write;
  }
  return false;
}

}  // namespace

pid_t current_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool wait_until_blocked(pid_t tid, Blocked what, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The kernel tells no one when a thread starts to wait, so this looks
  // again as soon as the scheduler lets it; the waiting thread is the one
  // that has to get on first.
  for (;;) {
    if (const auto call = blocked_in(tid); call && matches(*call, what)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
}

bool wait_until_process_blocked(pid_t pid, const std::function<bool(const SystemCall&)>& matches,
                                std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const std::string entry = "/proc/" + std::to_string(pid) + "/syscall";
  for (;;) {
    if (const auto call = blocked_in(entry); call && matches(*call)) return true;
    if (Clock::now() >= deadline || process_ended(pid)) return false;
    std::this_thread::yield();
  }
}

bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (process.fd < 0) return errno == ESRCH;  // gone already
  // A process descriptor becomes readable when the process ends.
  return readable_before(process.fd, Clock::now() + limit);
}

bool wait_for_change(const std::vector<std::filesystem::path>& folders, const std::function<bool()>& done,
                     std::chrono::milliseconds limit, const std::vector<pid_t>& ending) {
  const auto deadline = Clock::now() + limit;
  const Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch.fd < 0) return done();
  // Each folder, or while it does not exist the nearest folder above it that
  // does (its creation is a change there); watched again after every wake.
  auto watch_folders = [&] {
    for (const auto& folder : folders) {
      std::filesystem::path at = std::filesystem::absolute(folder);
      std::error_code ec;
      while (!std::filesystem::is_directory(at, ec) && at.has_relative_path()) at = at.parent_path();
      (void)::inotify_add_watch(
          watch.fd, at.c_str(),
          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE);
    }
  };
  std::vector<pollfd> wakers = {{watch.fd, POLLIN, 0}};
  std::vector<std::unique_ptr<Fd>> processes;
  for (const pid_t pid : ending) {
    auto process = std::make_unique<Fd>(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (process->fd >= 0) wakers.push_back({process->fd, POLLIN, 0});
    processes.push_back(std::move(process));
  }
  // Watched before each look: a change after it wakes the wait below.
  for (watch_folders(); !done(); watch_folders()) {
    for (auto& w : wakers) w.revents = 0;
    const int n = ::poll(wakers.data(), wakers.size(), milliseconds_left(deadline));
    if (n == 0) return done();
    if (n < 0 && errno != EINTR) return done();
    if (wakers[0].revents != 0) {
      alignas(inotify_event) char events[4096];
      while (::read(watch.fd, events, sizeof events) > 0) {
      }
    }
    // A process that ended stays readable: check once more, then stop waiting.
    for (std::size_t i = 1; i < wakers.size(); ++i) {
      if (wakers[i].revents != 0) return done();
    }
  }
  return true;
}

bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  return wait_for_change(
      {path.parent_path()},
      [&] {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
      },
      limit);
}

}  // namespace ravlin::testing
