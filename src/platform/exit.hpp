#pragma once
// PLATFORM LAYER: the shell's orderly exit. A command asks for the
// application to end with an exit code and returns at once (its answer is
// still delivered); whoever runs the application's loop waits for the
// request, shuts the application down and ends the process with the code.
// The first request's code counts.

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
  std::optional<int> requested() const;
  // Waits for a request; nothing when `stop` comes first.
  std::optional<int> wait(std::stop_token stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::optional<int> code_;
};

}  // namespace ravlin::platform
