// PLATFORM LAYER: the shell's orderly exit (see exit.hpp).
#include "platform/exit.hpp"

#include "logging/log.hpp"

namespace ravlin::platform {

std::shared_ptr<ExitRequests> ExitRequests::of(const AppHandle& app) { return app.state_or_emplace<ExitRequests>(); }

void ExitRequests::request(int code) { set(code, false); }

void ExitRequests::request_at_once(int code) { set(code, true); }

void ExitRequests::set(int code, bool at_once) {
  {
    std::lock_guard lock(mu_);
    // A later request changes neither value: request(2) followed by request_at_once(0) leaves code
    // 2 and at_once_ false.
    if (code_) return;
    code_ = code;
    at_once_ = at_once;
  }
  logging::info("ravlin::platform", "application exit requested with code {}{}", code, at_once ? " (at once)" : "");
  cv_.notify_all();
}

bool ExitRequests::at_once() const {
  std::lock_guard lock(mu_);
  // Also false while nothing has been requested; requested() tells the two cases apart.
  return at_once_;
}

std::optional<int> ExitRequests::requested() const {
  std::lock_guard lock(mu_);
  return code_;
}

std::optional<int> ExitRequests::wait(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  // Returns on a stop as well, and code_ is then empty unless a request came too.
  cv_.wait(lock, stop, [&] { return code_.has_value(); });
  return code_;
}

}  // namespace ravlin::platform
