// PLATFORM LAYER: the desktop shell's event loop (see event_loop.hpp).
#include "platform/event_loop.hpp"

#include <memory>

#include "platform/windows.hpp"

namespace ravlin::platform {

// The check of ended_ and the push share the lock under which run() sets ended_ and takes the
// queue. A job is therefore either refused here or among those run() still runs or drops.
bool EventLoop::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
  return true;
}

bool EventLoop::call(const std::function<void()>& job) {
  // Waiting here for a posted job would block the very thread that has to run it.
  if (on_loop_thread()) {
    job();
    return true;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    bool dropped = false;
  };
  auto done = std::make_shared<Done>();
  // The job's holder tells the caller when it was dropped without running
  // (the loop ended first).
  struct Holder {
    std::shared_ptr<Done> done;
    ~Holder() {
      if (!done) return;
      std::lock_guard lock(done->mu);
      if (!done->ran) done->dropped = true;
      done->cv.notify_all();
    }
  };
  auto holder = std::make_shared<Holder>();
  holder->done = done;
  // The job is captured by reference, which holds because this caller stays until the job has run
  // or been dropped. Setting `ran` wakes nobody; the notification comes from ~Holder when the
  // queued function is destroyed.
  const bool queued = post([&job, holder] {
    job();
    std::lock_guard lock(holder->done->mu);
    holder->done->ran = true;
  });
  // Gives up the caller's own reference. Kept, it would hold off ~Holder when the loop drops the
  // job, and the wait below would never end.
  holder.reset();
  if (!queued) return false;
  std::unique_lock lock(done->mu);
  done->cv.wait(lock, [&] { return done->ran || done->dropped; });
  return done->ran;
}

void EventLoop::handle(const RunEvent& event) {
  RunEventControl control;
  if (handler_) handler_(*app_, event, control);
  if (control.prevented()) return;
  switch (event.kind) {
    case RunEvent::Kind::CloseRequested:
      close_window(*app_, event.window);
      break;
    case RunEvent::Kind::ExitRequested:
      exit(0);
      break;
    case RunEvent::Kind::Ready:
    case RunEvent::Kind::Reopen:
      break;
  }
}

bool EventLoop::send(RunEvent event) {
  // The event is moved into the job since send() returns before it is handled; deliver() waits and
  // can pass a reference.
  return post([this, event = std::move(event)] { handle(event); });
}

bool EventLoop::deliver(const RunEvent& event) {
  return call([this, &event] { handle(event); });
}

void EventLoop::exit(int status) {
  {
    std::lock_guard lock(mu_);
    // The first status stays: exit(3) followed by exit(0) makes run() return 3.
    if (!exit_status_) exit_status_ = status;
  }
  cv_.notify_all();
}

int EventLoop::run(const AppHandle& app, RunEventHandler handler) {
  {
    std::lock_guard lock(mu_);
    loop_thread_ = std::this_thread::get_id();
    app_ = &app;
    handler_ = std::move(handler);
    // Ready comes before whatever was posted while the loop did not run yet.
    jobs_.push_front([this] { handle(RunEvent{RunEvent::Kind::Ready, {}}); });
  }
  std::deque<std::function<void()>> dropped;
  int status = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return exit_status_ || !jobs_.empty(); });
      // Checked before the queue, so jobs still waiting when exit() was called are not run.
      if (exit_status_) {
        status = *exit_status_;
        ended_ = true;
        // Taken out under the lock but destroyed after it is released, since destroying a job runs
        // destructors of whatever it captured.
        dropped.swap(jobs_);
        loop_thread_ = {};
        break;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
  dropped.clear();  // jobs that never ran tell their callers so
  handler_ = nullptr;
  return status;
}

bool EventLoop::on_loop_thread() const {
  std::lock_guard lock(mu_);
  return loop_thread_ == std::this_thread::get_id();
}

}  // namespace ravlin::platform
