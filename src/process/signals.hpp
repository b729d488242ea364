#pragma once
// SIGINT and SIGTERM taken over by a task instead of ending the process at
// once, so that a program can stop what it is doing and clean up first.
//
// The signals are blocked in every thread (block_termination_signals, called
// before the program starts any thread, since threads inherit the mask) and
// read by one task of the program's group from a signal descriptor
// (os::open_signal_descriptor). No handler runs and nothing is kept outside
// the task. Children get an empty mask from process::Child, so they can
// still be interrupted.
//
//   process::block_termination_signals();      // first thing, one thread only
//   ...
//   auto watch = process::watch_termination_signals(app.tasks(), [&](int) { stop.request_stop(); });
//
// The first signal calls `on_first` on the task's thread; a later one ends
// the process at once, killed by that signal as if no one had caught it,
// unless `on_again` (given the signal and how many have come, 2 for the
// second) answers Repeat::Hold: the task then goes on reading them, and the
// program ends itself later with os::end_by_signal. Signals that arrived before
// the task started are taken in order when it starts. A signal the process
// ignores (SIG_IGN) stays ignored.

#include <functional>

#include "utils/error.hpp"
#include "utils/task_group.hpp"

namespace ravlin::process {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it
// starts afterwards.
void block_termination_signals();

// Gives SIGINT and SIGTERM back to the calling thread (their blocked ones
// are delivered).
void unblock_termination_signals();

// What a later signal does.
enum class Repeat {
  EndNow,  // the process ends at once, by the signal
  Hold,    // it goes on; the program ends it when it is ready
};

// Starts the task "signal-watch" of `tasks` (see above). Fails when the
// signals cannot be read or the task cannot start; the signals are still
// blocked then.
Result<utils::TaskHandle> watch_termination_signals(utils::TaskGroup& tasks, std::function<void(int)> on_first,
                                                    std::function<Repeat(int sig, int count)> on_again = {});

}  // namespace ravlin::process
