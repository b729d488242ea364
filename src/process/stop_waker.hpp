#pragma once
// A descriptor that becomes readable once a stop is requested, so that a
// poll() on the descriptors a wait watches also wakes for the stop. Without
// a token that can stop, there is none (-1).

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stop_token>

#include "os/sys.hpp"

namespace ravlin::process {

class StopWaker {
 public:
  explicit StopWaker(std::stop_token stop) {
    if (!stop.stop_possible()) return;
    if (os::open_pipe(fds_, os::IoMode::NonBlocking) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    callback_.emplace(std::move(stop), Wake{fds_[1]});
  }
  ~StopWaker() {
    callback_.reset();  // no wake-up runs past this point
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;

  int fd() const { return fds_[0]; }

  // Sleeps for `d` or until the stop.
  void wait(std::chrono::milliseconds d) const {
    pollfd p{fds_[0], POLLIN, 0};
    ::poll(&p, fds_[0] >= 0 ? 1 : 0, static_cast<int>(d.count()));
  }

 private:
  struct Wake {
    int fd;
    void operator()() const {
      const char byte = 1;
      (void)!::write(fd, &byte, 1);
    }
  };
  int fds_[2] = {-1, -1};
  std::optional<std::stop_callback<Wake>> callback_;
};

}  // namespace ravlin::process
