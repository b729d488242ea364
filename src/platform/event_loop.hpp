#pragma once
// PLATFORM LAYER: the desktop shell's event loop, run on the main thread.
//
// The loop runs jobs posted from any thread, one at a time, in order, and
// hands run events to the application's run-event handler: the application
// being re-opened, a window's close request, an exit request. After the
// handler, an event gets the shell's default handling unless the handler
// prevented it: a close request closes the window, an exit request ends the
// loop with status 0.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/app.hpp"

namespace ravlin::platform {

struct RunEvent {
  enum class Kind { Ready, Reopen, CloseRequested, ExitRequested };
  Kind kind = Kind::Ready;
  std::string window;  // CloseRequested: the window's label
};

// Lets the handler keep the shell from its default handling of an event.
class RunEventControl {
 public:
  void prevent_default() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&, RunEventControl&)>;

class EventLoop {
 public:
  // Queues the job for the loop's thread. False once the loop has ended.
  bool post(std::function<void()> job);
  // Runs the job on the loop's thread and waits for it (at once when called
  // there). False when the loop ended before the job ran.
  bool call(const std::function<void()>& job);
  // Queues a run event for the handler.
  bool send(RunEvent event);
  // Hands the run event to the handler on the loop's thread and waits until
  // it and the default handling are done.
  bool deliver(const RunEvent& event);
  // Ends the loop after the job that runs now; run() returns `status`.
  void exit(int status);

  // Runs the loop on this thread until exit(): first a Ready event, then
  // jobs and events in order. Returns the status given to exit().
  int run(const AppHandle& app, RunEventHandler handler);

  bool on_loop_thread() const;

 private:
  void handle(const RunEvent& event);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::optional<int> exit_status_;
  bool ended_ = false;
  std::thread::id loop_thread_;
  const AppHandle* app_ = nullptr;
  RunEventHandler handler_;
};

}  // namespace ravlin::platform
