#include "utils/task_group.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "os/processes.hpp"
#include "utils/panic.hpp"

namespace ravlin::utils {

namespace detail {

struct TaskGroupState {
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Task>> tasks;  // not yet joined
  bool shutting_down = false;
};

}  // namespace detail

namespace {

using detail::Task;
using detail::TaskGroupState;

// A thread without a name runs the same.
void name_this_thread(const std::string& name) { (void)os::name_current_thread(name); }

// Joins the task's thread once it has ended: by this caller, or by whoever
// started first (then this one waits for that). A thread cannot join itself:
// when the caller is the task (an owner let go of the application inside a
// task), the thread is let go and finishes right after its body.
void reap(TaskGroupState& group, const std::shared_ptr<Task>& task, std::unique_lock<std::mutex>& lock) {
  group.cv.wait(lock, [&] { return task->done || task->thread.get_id() == std::this_thread::get_id(); });
  if (task->joined) return;
  if (task->joining) {
    group.cv.wait(lock, [&] { return task->joined; });
    return;
  }
  task->joining = true;
  std::thread thread = std::move(task->thread);
  lock.unlock();
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else if (thread.joinable()) {
    thread.join();
  }
  lock.lock();
  task->joined = true;
  group.tasks.remove(task);
  group.cv.notify_all();
}

// A task not started because the group is shutting down.
std::unexpected<Error> refused(const std::string& name) {
  return fail(Error::format("shutting down: task {} not started", name).with_payload(ShuttingDown{}));
}

}  // namespace

void TaskHandle::request_stop() const {
  if (task_) task_->stop.request_stop();
}

void TaskHandle::join() const {
  if (!task_) return;
  std::unique_lock lock(group_->mu);
  if (task_->thread.get_id() == std::this_thread::get_id()) ravlin::panic("task " + task_->name + " joins itself");
  reap(*group_, task_, lock);
}

bool TaskHandle::done() const {
  if (!task_) return true;
  std::lock_guard lock(group_->mu);
  return task_->done;
}

const std::string& TaskHandle::name() const {
  static const std::string none;
  return task_ ? task_->name : none;
}

TaskGroup::TaskGroup() : state_(std::make_shared<TaskGroupState>()) {}

TaskGroup::~TaskGroup() { shutdown(); }

Result<TaskHandle> TaskGroup::spawn(std::string name, std::move_only_function<void(std::stop_token)> body) {
  std::unique_lock lock(state_->mu);
  if (state_->shutting_down) return refused(name);
  // Tasks that ended are joined here, so a long-lived group keeps no
  // finished threads around.
  for (bool again = true; again;) {
    again = false;
    for (const auto& task : state_->tasks) {
      if (task->done && !task->joining) {
        auto ended = task;
        reap(*state_, ended, lock);
        again = true;
        break;
      }
    }
    if (state_->shutting_down) return refused(name);
  }
  auto task = std::make_shared<Task>();
  task->name = std::move(name);
  try {
    // Started under the group's mutex: the task cannot be marked done (and
    // reaped) before its thread object is stored.
    task->thread = std::thread([state = state_, task, body = std::move(body)]() mutable {
      name_this_thread(task->name);
      {
        // What the body holds is released before the task counts as done,
        // so whoever waits for it finds those resources gone.
        auto run = std::move(body);
        try {
          run(task->stop.get_token());
        } catch (const std::exception& e) {
          ravlin::panic("task " + task->name + " failed: " + e.what());
        } catch (...) {
          ravlin::panic("task " + task->name + " failed");
        }
      }
      std::lock_guard done_lock(state->mu);
      task->done = true;
      state->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return fail("failed to spawn thread {}: {}", task->name, e.what());
  }
  state_->tasks.push_back(task);
  return TaskHandle(state_, std::move(task));
}

void TaskGroup::shutdown() {
  std::unique_lock lock(state_->mu);
  state_->shutting_down = true;
  for (const auto& task : state_->tasks) task->stop.request_stop();
  while (!state_->tasks.empty()) {
    auto task = state_->tasks.front();
    if (task->joining) {
      state_->cv.wait(lock, [&] { return task->joined; });
      continue;
    }
    reap(*state_, task, lock);
  }
}

void TaskGroup::wait_idle() {
  std::unique_lock lock(state_->mu);
  for (const auto& task : state_->tasks) {
    if (task->thread.get_id() == std::this_thread::get_id()) ravlin::panic("task " + task->name + " waits for itself");
  }
  while (!state_->tasks.empty()) {
    auto task = state_->tasks.front();
    if (task->joining) {
      state_->cv.wait(lock, [&] { return task->joined; });
      continue;
    }
    reap(*state_, task, lock);
  }
}

void TaskGroup::wait_idle(std::string_view name) {
  std::unique_lock lock(state_->mu);
  for (const auto& task : state_->tasks) {
    if (task->name == name && task->thread.get_id() == std::this_thread::get_id()) {
      ravlin::panic("task " + task->name + " waits for itself");
    }
  }
  state_->cv.wait(lock, [&] {
    return std::none_of(state_->tasks.begin(), state_->tasks.end(),
                        [&](const auto& task) { return task->name == name && !task->done; });
  });
}

std::vector<std::string> TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> names;
  for (const auto& task : state_->tasks) {
    if (!task->done) names.push_back(task->name);
  }
  return names;
}

}  // namespace ravlin::utils
