#include "state/drift_notifications.hpp"

#include <mutex>

#include <fmt/format.h>

namespace ravlin::state::drift_notifications {

namespace {

// The application's last notification posted, by its id and its body. The
// id names HEAD only; the body carries the count, so a change in the number
// of uncommitted files is a new drift as well.
struct LastNotice {
  std::mutex mu;
  std::optional<std::pair<std::string, std::string>> id;
};

}  // namespace

std::optional<DriftNotification> choose(const std::optional<shared_types::GitStatus>& status,
                                        bool external_build_seen) {
  if (external_build_seen) {
    return DriftNotification{std::string(kExternalBuildId), "ravlin detected drift",
                             "A nix build was detected outside ravlin. Open ravlin to review and continue."};
  }
  if (status && !status->files.empty()) {
    const std::size_t count = status->files.size();
    return DriftNotification{
        "config-drift:" + status->head_commit_hash.value_or("no-head"), "ravlin detected config drift",
        fmt::format("{} uncommitted {} in your nix config. Open ravlin to review, commit, or discard.", count,
                    count == 1 ? "change" : "changes")};
  }
  return std::nullopt;
}

void maybe_notify(const platform::AppHandle& app, const std::optional<shared_types::GitStatus>& status,
                  bool external_build_seen) {
  const auto notification = choose(status, external_build_seen);
  {
    auto last = app.state_or_emplace<LastNotice>();
    std::lock_guard lock(last->mu);
    if (!notification) {
      last->id.reset();
      return;
    }
    const auto key = std::make_pair(notification->id, notification->body);
    if (last->id == key) return;
    if (notification->id != kExternalBuildId) last->id = key;
  }
  app.notify({notification->title, notification->body});
}

}  // namespace ravlin::state::drift_notifications
