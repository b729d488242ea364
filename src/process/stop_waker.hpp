#pragma once
// A descriptor that becomes readable once a stop is requested, so that a
// poll() on the descriptors a wait watches also wakes for the stop. Without
// a token that can stop, there is none (-1).

#include <chrono>
#include <optional>
#include <stop_token>

#include "os/descriptor.hpp"

namespace ravlin::process {

class StopWaker {
 public:
  explicit StopWaker(std::stop_token stop) {
    if (!stop.stop_possible()) return;
    auto made = os::open_pipe(os::IoMode::NonBlocking);
    if (!made) return;
    pipe_ = std::move(*made);
    callback_.emplace(std::move(stop), Wake{pipe_.write.get()});
  }
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;

  int fd() const { return pipe_.read.get(); }

  // Sleeps for `d` or until the stop.
  void wait(std::chrono::milliseconds d) const {
    pollfd p{pipe_.read.get(), POLLIN, 0};
    // A failed wait ends the nap early: the caller looks again.
    (void)os::poll({&p, pipe_.read.valid() ? 1u : 0u}, static_cast<int>(d.count()));
  }

 private:
  struct Wake {
    int fd;
    void operator()() const {
      const char byte = 1;
      (void)os::write(fd, &byte, 1);  // a full pipe is awake already
    }
  };
  os::Pipe pipe_;
  // Declared after the pipe, so it goes first: no wake-up writes to a pipe
  // that is already closed.
  std::optional<std::stop_callback<Wake>> callback_;
};

}  // namespace ravlin::process
