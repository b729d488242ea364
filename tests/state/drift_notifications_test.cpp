#include "state/drift_notifications.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/global_app.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::state::drift_notifications {
namespace {

// One application for the whole test process: the process-wide handle can
// be stored only once.
const platform::AppHandle& app() {
  static ravlin::testing::TempDir* home = new ravlin::testing::TempDir("ravlin-drift");
  static const platform::AppHandle handle = [] {
    auto h = platform::AppHandle::create({.folders = platform::UserFolders::under(home->path())});
    platform::set_global_app_handle(h);
    return h;
  }();
  return handle;
}

shared_types::GitStatus status_with(std::size_t files, std::optional<std::string> head) {
  shared_types::GitStatus st;
  for (std::size_t i = 0; i < files; ++i) st.files.push_back({"f" + std::to_string(i) + ".nix", {}});
  st.head_commit_hash = std::move(head);
  return st;
}

std::vector<std::string> bodies() {
  std::vector<std::string> out;
  for (const auto& n : app().notifications()) out.push_back(n.title + " | " + n.body);
  return out;
}

TEST(DriftNotifications, Choice) {
  EXPECT_EQ(choose(std::nullopt, false), std::nullopt);
  EXPECT_EQ(choose(status_with(0, "abc"), false), std::nullopt);
  EXPECT_EQ(choose(status_with(1, "abc"), false),
            (DriftNotification{"config-drift:abc", "ravlin detected config drift",
                               "1 uncommitted change in your nix config. Open ravlin to review, commit, or discard."}));
  EXPECT_EQ(choose(status_with(3, std::nullopt), false)->id, "config-drift:no-head");
  EXPECT_EQ(choose(status_with(3, std::nullopt), false)->body,
            "3 uncommitted changes in your nix config. Open ravlin to review, commit, or discard.");
  EXPECT_EQ(choose(status_with(3, "abc"), true),
            (DriftNotification{"external-build", "ravlin detected drift",
                               "A nix build was detected outside ravlin. Open ravlin to review and continue."}));
}

TEST(DriftNotifications, OncePerDistinctDriftAndEveryExternalBuild) {
  app();
  maybe_notify(std::nullopt, false);  // forget what an earlier test showed
  const auto before = bodies().size();
  maybe_notify(status_with(3, "h1"), false);
  maybe_notify(status_with(3, "h1"), false);
  maybe_notify(status_with(4, "h1"), false);
  maybe_notify(status_with(4, "h1"), true);
  maybe_notify(status_with(4, "h1"), true);
  maybe_notify(status_with(4, "h1"), false);  // still the remembered drift
  maybe_notify(status_with(0, "h1"), false);  // drift gone: forgotten
  maybe_notify(status_with(4, "h1"), false);
  maybe_notify(status_with(4, "h2"), false);
  const std::string drift = "ravlin detected config drift | ";
  const std::string external =
      "ravlin detected drift | A nix build was detected outside ravlin. Open ravlin to review and continue.";
  const auto all = bodies();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{
                drift + "3 uncommitted changes in your nix config. Open ravlin to review, commit, or discard.",
                drift + "4 uncommitted changes in your nix config. Open ravlin to review, commit, or discard.",
                external,
                external,
                drift + "4 uncommitted changes in your nix config. Open ravlin to review, commit, or discard.",
                drift + "4 uncommitted changes in your nix config. Open ravlin to review, commit, or discard.",
            }));
}

}  // namespace
}  // namespace ravlin::state::drift_notifications
