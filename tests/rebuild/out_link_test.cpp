/*
 * Checks where the links to build results are put, which targets they may have and when they may
 * be deleted, using real links in a temporary folder. Preparing creates the folder and answers the
 * link's path, without creating the link. Resolving reads the link and judges the target by its
 * text, so the target need not exist. Both ways of removing leave regular files alone, and the one
 * for old "result" links also spares links that lead outside the store.
 */
#include "rebuild/out_link.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/temp_dir.hpp"

namespace ravlin::rebuild::out_link {
namespace {

namespace fs = std::filesystem;

TEST(OutLink, PreparedInTheSupportFolderAndReadOnlyInsideTheStore) {
  testing::TempDir tmp("ravlin-out-link");
  const auto folders = platform::UserFolders::under(tmp.path());
  auto link = prepare_out_link(kApplyResult, folders);
  ASSERT_TRUE(link) << link.error().full_message();
  EXPECT_EQ(*link, tmp / ".local/share/ravlin/apply-result");
  EXPECT_TRUE(fs::is_directory(link->parent_path()));
  // Only the owner may enter the folder.
  EXPECT_EQ(testing::file_mode(link->parent_path()), 0700);

  struct Case {
    std::string target;
    std::string error;  // empty: resolves to the target as it stands
  };
  // Targets are judged part by part, not as a string prefix: "/nix/storefront" begins with the
  // same letters but is another folder. Something must be named below the store, and a path that
  // climbs out with ".." or is relative is refused.
  const std::vector<Case> cases = {
      {"/nix/store/abc-darwin-system", ""},  // need not exist (garbage-collected)
      {"/nix/store//abc-darwin-system/", ""},
      {"/nix/./store/abc-darwin-system", ""},  // "." names no folder
      {"/nix/store/.", "points outside /nix/store: /nix/store/."},
      {"/nix/storefront/abc", "points outside /nix/store: /nix/storefront/abc"},
      {"/nix/store", "points outside /nix/store: /nix/store"},
      {"/nix/store/../../etc", "points outside /nix/store: /nix/store/../../etc"},
      {"nix/store/abc", "points outside /nix/store: nix/store/abc"},
      {"/home/u/result", "points outside /nix/store: /home/u/result"},
  };
  for (const auto& c : cases) {
    // A link can't be created over an existing one. In the first round there is nothing to remove,
    // which is no error.
    fs::remove(*link);
    fs::create_symlink(c.target, *link);
    auto r = resolve_out_link(*link);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.target;
      // The target comes back unchanged, with its doubled or trailing slashes.
      EXPECT_EQ(*r, c.target);
    } else {
      ASSERT_FALSE(r) << c.target;
      EXPECT_EQ(r.error().message(), "build out-link " + link->string() + " " + c.error);
    }
  }

  // A regular file of that name is no out-link, and is never removed.
  fs::remove(*link);
  // The last case's link had to go first, as writing to it would have followed it to its target.
  testing::write_file(*link, "not a link");
  EXPECT_EQ(resolve_out_link(*link).error().full_message(),
            "failed to read build out-link " + link->string() + ": Invalid argument (os error 22)");
  cleanup_out_link(*link);
  EXPECT_TRUE(fs::exists(*link));
  fs::remove(*link);
  EXPECT_EQ(resolve_out_link(*link).error().full_message(),
            "failed to read build out-link " + link->string() + ": No such file or directory (os error 2)");
  fs::create_symlink("/nix/store/abc", *link);
  cleanup_out_link(*link);
  // symlink_status looks at the link itself. A plain exists() would follow it and report false for
  // a missing target even if the link were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(*link)));
  cleanup_out_link(*link);  // nothing there: nothing happens
}

TEST(OutLink, TheStoreCanBeAnotherFolderInTests) {
  testing::TempDir tmp("ravlin-out-link");
  fs::create_symlink(tmp / "store/x-system", tmp / "link");
  EXPECT_EQ(resolve_out_link(tmp / "link", tmp / "store"), (tmp / "store/x-system").string());
  // The same link is refused under the default store, /nix/store.
  EXPECT_FALSE(resolve_out_link(tmp / "link"));
}

TEST(OutLink, FolderProblemsAndTheFallbackFolder) {
  testing::TempDir tmp("ravlin-out-link");
  // A file named "share" keeps any folder from being created below it.
  testing::write_file(tmp / ".local/share", "a file where the folder goes");
  auto blocked = prepare_out_link(kSyncResult, platform::UserFolders::under(tmp.path()));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "failed to create out-link directory " + (tmp / ".local/share/ravlin").string());

  // Without user folders the links go to "ravlin" in the working directory.
  const auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto fallback = prepare_out_link(kSyncResult, fail("Unable to resolve home directory"));
  // The working directory belongs to the whole process, so it is put back before the next ASSERT
  // can leave the test.
  fs::current_path(cwd);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, fs::path("./ravlin/sync-result"));
  EXPECT_TRUE(fs::is_directory(tmp / "ravlin"));
}

// Each kind gets its own folder with an entry named "result", and only the link into the store may
// disappear.
TEST(OutLink, OnlyALegacyResultLinkIntoTheStoreIsRemoved) {
  testing::TempDir tmp("ravlin-out-link");
  struct Case {
    std::string kind;
    bool removed;
  };
  for (const auto& c : std::vector<Case>{
           {"store link", true}, {"home link", false}, {"file", false}, {"folder", false}, {"nothing", false}}) {
    const auto dir = tmp / c.kind;
    fs::create_directories(dir);
    const auto result = dir / "result";
    if (c.kind == "store link") fs::create_symlink("/nix/store/abc-darwin-system", result);
    if (c.kind == "home link") fs::create_symlink(tmp / "home", result);
    if (c.kind == "file") testing::write_file(result, "x");
    if (c.kind == "folder") fs::create_directory(result);
    remove_legacy_result_link(dir);
    // Looks at the entry without following it, since both links have targets that may not exist.
    const bool present = fs::exists(fs::symlink_status(result));
    EXPECT_EQ(present, !c.removed && c.kind != "nothing") << c.kind;
  }
}

}  // namespace
}  // namespace ravlin::rebuild::out_link
