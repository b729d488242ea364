#pragma once
// The threads a program owns. Every background thread runs as a task of a
// group: it has a name (shown by the system, first 15 bytes), it gets a stop
// token, and the group joins it. The application handle owns the group of
// the application (AppHandle::tasks()); shutdown() asks every task to stop
// and joins them all, so nothing a task uses is destroyed under it.
//
// Tasks must watch their stop token wherever they wait (sleep with
// utils::Clock::sleep_for(duration, token), pass it to process::run and to
// HTTP requests), so that shutdown() returns promptly.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/error.hpp"

namespace ravlin::utils {

class TaskGroup;

namespace detail {
struct Task {
  std::string name;
  std::stop_source stop;
  std::thread thread;
  // Guarded by the group's mutex. A thread is joined by exactly one caller;
  // the others wait until it is.
  bool done = false;
  bool joining = false;
  bool joined = false;
};
struct TaskGroupState;
}  // namespace detail

// One started task: ask it to stop, wait for its end. Copies share the task;
// dropping the handle leaves the task running (the group still joins it).
class TaskHandle {
 public:
  TaskHandle() = default;

  void request_stop() const;
  // Returns once the task has ended (at once for an empty handle). Must not
  // be called from the task itself.
  void join() const;
  bool done() const;
  const std::string& name() const;

 private:
  friend class TaskGroup;
  TaskHandle(std::shared_ptr<detail::TaskGroupState> group, std::shared_ptr<detail::Task> task)
      : group_(std::move(group)), task_(std::move(task)) {}
  std::shared_ptr<detail::TaskGroupState> group_;
  std::shared_ptr<detail::Task> task_;
};

// The payload of a group's refusal to start a task once its shutdown began
// (Error::payload<ShuttingDown>()): a caller that is itself ending goes
// quietly instead of reporting a failure.
struct ShuttingDown {};

class TaskGroup {
 public:
  TaskGroup();
  // Shuts down (see shutdown()).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `body` on a new thread named `name`. Fails with "shutting down:
  // task <name> not started" (payload ShuttingDown) once shutdown() began,
  // and with "failed to spawn thread <name>: ..." when the system refuses a
  // thread.
  Result<TaskHandle> spawn(std::string name, std::move_only_function<void(std::stop_token)> body);

  // Asks every task to stop, refuses new ones and joins every task. Safe to
  // call more than once and from any thread; called from one of the group's
  // own tasks (the last owner of the application let go there) it joins the
  // others and lets that task's thread finish on its own.
  void shutdown();

  // Returns once no task runs (tasks started meanwhile included): tests wait
  // for the background work they caused.
  void wait_idle();
  // Returns once no task of this name runs, whatever the others do: a test
  // waits for the one piece of background work it caused.
  void wait_idle(std::string_view name);

  // The names of the tasks that have not ended, in start order.
  std::vector<std::string> running() const;

 private:
  std::shared_ptr<detail::TaskGroupState> state_;
};

}  // namespace ravlin::utils
