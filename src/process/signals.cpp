#include "process/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "os/sys.hpp"
#include "process/stop_waker.hpp"

namespace ravlin::process {

namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// The signal's default action, delivered to this thread alone.
void end_by_signal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached unless the default action was changed meanwhile
}

void block_termination_signals() {
  const sigset_t set = termination_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_termination_signals() {
  const sigset_t set = termination_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

Result<utils::TaskHandle> watch_termination_signals(utils::TaskGroup& tasks, std::function<void(int)> on_first,
                                                    std::function<Repeat(int sig, int count)> on_again) {
  const sigset_t set = termination_set();
  const int fd = os::open_signal_descriptor(set);
  if (fd < 0) return fail("read termination signals: {}", os_error_text(errno));
  auto started = tasks.spawn("signal-watch", [fd, on_first = std::move(on_first),
                                              on_again = std::move(on_again)](std::stop_token stop) {
    const StopWaker waker(stop);
    int seen = 0;
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
      if (::poll(fds, waker.fd() >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      const int sig = os::take_signal(fd);
      if (sig < 0) continue;  // nothing pending (woken for the stop)
      if (++seen > 1) {
        if (!on_again || on_again(sig, seen) == Repeat::EndNow) end_by_signal(sig);
        continue;
      }
      if (on_first) on_first(sig);
    }
    ::close(fd);
  });
  if (!started) {
    ::close(fd);
    return fail(std::move(started.error()));
  }
  return started;
}

}  // namespace ravlin::process
