/*
 * Turns SIGINT and SIGTERM into calls on a task. One two-signal set serves for blocking,
 * unblocking and the descriptor, so what is blocked is what gets read; the task polls that
 * descriptor beside a stop pipe until the stop comes or the poll fails.
 */
#include "process/signals.hpp"

#include "os/processes.hpp"
#include "process/stop_waker.hpp"

namespace ravlin::process {

namespace {

sigset_t termination_set() { return os::signal_set({SIGINT, SIGTERM}); }

}  // namespace

// Blocking the two signals fails only for a set of signals that cannot be
// blocked, which this is not.
void block_termination_signals() { (void)os::block_signals(termination_set()); }

void unblock_termination_signals() { (void)os::unblock_signals(termination_set()); }

Result<utils::TaskHandle> watch_termination_signals(utils::TaskGroup& tasks, std::function<void(int)> on_first,
                                                    std::function<Repeat(int sig, int count)> on_again) {
  auto opened = os::open_signal_descriptor(termination_set());
  if (!opened) return fail("read termination signals: {}", os_error_text(opened.error()));
  return tasks.spawn("signal-watch", [descriptor = std::move(*opened), on_first = std::move(on_first),
                                      on_again = std::move(on_again)](std::stop_token stop) {
    const int fd = descriptor.get();
    const StopWaker waker(stop);
    int seen = 0;
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
      // The wait has no time limit, so a stop must wake it through the second entry, which is left
      // out when the waker has no pipe.
      if (!os::poll({fds, waker.fd() >= 0 ? 2u : 1u}, -1)) break;
      const auto sig = os::take_signal(fd);
      if (!sig || !*sig) continue;  // nothing pending (woken for the stop)
      // Counts both signals together: SIGINT and then SIGTERM gives 2, so the SIGTERM goes to
      // `on_again`.
      if (++seen > 1) {
        if (!on_again || on_again(**sig, seen) == Repeat::EndNow) os::end_by_signal(**sig);
        continue;
      }
      if (on_first) on_first(**sig);
    }
  });
}

}  // namespace ravlin::process
