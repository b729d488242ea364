// PLATFORM LAYER: the shell's orderly exit (see exit.hpp).
#include "platform/exit.hpp"

#include "logging/log.hpp"

namespace ravlin::platform {

std::shared_ptr<ExitRequests> ExitRequests::of(const AppHandle& app) { return app.state_or_emplace<ExitRequests>(); }

void ExitRequests::request(int code) {
  {
    std::lock_guard lock(mu_);
    if (code_) return;
    code_ = code;
  }
  logging::info("ravlin::platform", "application exit requested with code {}", code);
  cv_.notify_all();
}

std::optional<int> ExitRequests::requested() const {
  std::lock_guard lock(mu_);
  return code_;
}

std::optional<int> ExitRequests::wait(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return code_.has_value(); });
  return code_;
}

}  // namespace ravlin::platform
