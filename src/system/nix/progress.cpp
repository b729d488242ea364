#include "system/nix/progress.hpp"

#include <mutex>
#include <vector>

namespace ravlin::system::nix {

namespace {

// The followers of one application, in its managed state.
struct InstallFollowers {
  std::mutex mu;
  std::vector<InstallFollower> followers;
};

}  // namespace

void follow_installs(const platform::AppHandle& app, InstallFollower follower) {
  auto followers = app.state_or_emplace<InstallFollowers>();
  std::lock_guard lock(followers->mu);
  followers->followers.push_back(std::move(follower));
}

void report_install(const platform::AppHandle& app, const InstallReport& report) {
  auto followers = app.try_state<InstallFollowers>();
  if (!followers) return;
  // Held while the followers run, so that reports of overlapping runs reach
  // them one at a time and in order.
  std::lock_guard lock(followers->mu);
  for (const auto& follower : followers->followers) follower(report);
}

}  // namespace ravlin::system::nix
