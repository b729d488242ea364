/*
 * Checks when drift in the nix configuration leads to a notification and when it is held back. The
 * decision is tested first through choose, which turns a git status and an external-build flag
 * into a notice or into nothing. Sequences of maybe_notify calls then run against an application,
 * and the recorded titles and bodies are compared in order. The order of those calls matters,
 * because each result depends on the drift the application remembers from earlier ones.
 */
#include "state/drift_notifications.hpp"

#include <gtest/gtest.h>

#include "platform/app.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::state::drift_notifications {
namespace {

// home is declared before app because the initializer of app reads home.path(). Each DriftApp has
// its own folder and handle, so two of them in one test share no remembered drift.
struct DriftApp {
  ravlin::testing::TempDir home{"ravlin-drift"};
  platform::AppHandle app = platform::AppHandle::create({.folders = platform::UserFolders::under(home.path())});

  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& n : app.notifications()) out.push_back(n.title + " | " + n.body);
    return out;
  }
};

// Builds a status with the given number of changed files, named f0.nix, f1.nix and so on. Zero
// files stands for a clean tree, and a nullopt head for a repository without a commit.
shared_types::GitStatus status_with(std::size_t files, std::optional<std::string> head) {
  shared_types::GitStatus st;
  for (std::size_t i = 0; i < files; ++i) st.files.push_back({"f" + std::to_string(i) + ".nix", {}});
  st.head_commit_hash = std::move(head);
  return st;
}

TEST(DriftNotifications, Choice) {
  EXPECT_EQ(choose(std::nullopt, false), std::nullopt);
  EXPECT_EQ(choose(status_with(0, "abc"), false), std::nullopt);
  EXPECT_EQ(choose(status_with(1, "abc"), false),
            (DriftNotification{"config-drift:abc", "ravlin detected config drift",
                               "1 uncommitted change in your nix config. Open ravlin to review, commit, or discard."}));
  // Without a head commit the id falls back to a fixed word, so such drift can still be told from
  // drift on a known commit.
  EXPECT_EQ(choose(status_with(3, std::nullopt), false)->id, "config-drift:no-head");
  EXPECT_EQ(choose(status_with(3, std::nullopt), false)->body,
            "3 uncommitted changes in your nix config. Open ravlin to review, commit, or discard.");
  // The external-build flag wins over the three changed files, and its id carries no commit hash.
  EXPECT_EQ(choose(status_with(3, "abc"), true),
            (DriftNotification{"external-build", "ravlin detected drift",
                               "A nix build was detected outside ravlin. Open ravlin to review and continue."}));
}

TEST(DriftNotifications, OncePerDistinctDriftAndEveryExternalBuild) {
  DriftApp d;
  const auto& app = d.app;
  maybe_notify(app, status_with(3, "h1"), false);
  maybe_notify(app, status_with(3, "h1"), false);
  // Both counts share the id config-drift:h1, yet 4 files after 3 is announced again, so the id
  // alone does not decide what counts as a repeat.
  maybe_notify(app, status_with(4, "h1"), false);
  maybe_notify(app, status_with(4, "h1"), true);
  maybe_notify(app, status_with(4, "h1"), true);
  maybe_notify(app, status_with(4, "h1"), false);  // still the remembered drift
  maybe_notify(app, status_with(0, "h1"), false);  // drift gone: forgotten
  maybe_notify(app, status_with(4, "h1"), false);
  // The text is the same as before and only the head differs, which is enough for another notice.
  maybe_notify(app, status_with(4, "h2"), false);
  const std::string drift = "ravlin detected config drift | ";
  const std::string external =
      "ravlin detected drift | A nix build was detected outside ravlin. Open ravlin to review and continue.";
  EXPECT_EQ(d.bodies(),
            (std::vector<std::string>{
                drift + "3 uncommitted changes in your nix config. Open ravlin to review, commit, or discard.",
                drift + "4 uncommitted changes in your nix config. Open ravlin to review, commit, or discard.",
                external,
                external,
                drift + "4 uncommitted changes in your nix config. Open ravlin to review, commit, or discard.",
                drift + "4 uncommitted changes in your nix config. Open ravlin to review, commit, or discard.",
            }));
}

TEST(DriftNotifications, EachApplicationRemembersItsOwnLastNotice) {
  DriftApp first, second;
  maybe_notify(first.app, status_with(2, "h1"), false);
  maybe_notify(second.app, status_with(2, "h1"), false);  // not the first one's drift
  maybe_notify(first.app, status_with(2, "h1"), false);
  maybe_notify(second.app, std::nullopt, false);  // forgets only its own
  maybe_notify(first.app, status_with(2, "h1"), false);
  maybe_notify(second.app, status_with(2, "h1"), false);
  const std::string body =
      "ravlin detected config drift | 2 uncommitted changes in your nix config. Open ravlin to review, commit, or "
      "discard.";
  EXPECT_EQ(first.bodies(), std::vector<std::string>{body});
  EXPECT_EQ(second.bodies(), (std::vector<std::string>{body, body}));
}

}  // namespace
}  // namespace ravlin::state::drift_notifications
