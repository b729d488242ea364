#pragma once
// PLATFORM LAYER: the shell's exit. A command asks for the application to
// end with an exit code and returns at once (its answer is still
// delivered); whoever runs the application's loop waits for the request and
// either shuts the application down and ends the process with the code, or,
// for a request to end at once (the tray's quit), ends the process without
// shutting anything down once the request is answered. The first request
// counts.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/app.hpp"

namespace ravlin::platform {

class ExitRequests {
 public:
  // The application's one.
  static std::shared_ptr<ExitRequests> of(const AppHandle& app);

  void request(int code);
  void request_at_once(int code);
  std::optional<int> requested() const;
  // Whether the request counted is one to end at once.
  bool at_once() const;
  // Waits for a request; nothing when `stop` comes first.
  std::optional<int> wait(std::stop_token stop) const;

 private:
  void set(int code, bool at_once);

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::optional<int> code_;
  bool at_once_ = false;
};

}  // namespace ravlin::platform
