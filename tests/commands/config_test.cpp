/*
 * Exercises how a configuration folder is imported, switched to and removed again, using real
 * files and links below a temporary home directory. An import resolves and prepares a target; a
 * flake search then makes it the configuration directory, leaves a choice pending, or cleans the
 * target up. Later switches and discards delete what an earlier import left behind. They rely on
 * shared records: the folders the application created, the provisional folder in the onboarding
 * state and the pending import in the preferences. Tests that expect a recorded folder to be
 * deleted therefore create it through `prepare_import_target`, since a folder made directly on
 * disk is not on record.
 */
#include "commands/config.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "commands/created_dirs.hpp"
#include "commands/harness.hpp"
#include "commands/onboarding.hpp"
#include "db/db.hpp"
#include "git/fixture.hpp"
#include "logging/capture.hpp"
#include "state/config_dir.hpp"
#include "state/git_state.hpp"
#include "state/onboarding.hpp"
#include "state/preferences.hpp"
#include "testing/run.hpp"
#include "wire/json.hpp"

namespace ravlin::commands::config {
namespace {

namespace fs = std::filesystem;
using test::CommandHarness;
using Imported = shared_types::ImportConfigResult::Imported;
using Choice = shared_types::ImportConfigResult::NeedsFlakeDirChoice;
using ImportValue = decltype(shared_types::ImportConfigResult{}.value);

// Creates missing parent folders and replaces an existing file. The default text is an empty Nix
// attribute set, enough for tests that only look for the file's presence.
void touch(const fs::path& path, std::string_view text = "{ }\n") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sorted because directory iteration has no defined order. Hidden names are included, so an empty
// result means that the folder really is empty. A missing folder throws.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Dereferences the read without a check, so it needs a harness whose preferences are managed, as
// they are by default.
std::optional<std::string> pending_import(const CommandHarness& h) {
  return state::preferences::try_read(h.app)->pending_import_dir;
}

// An absent or blank request means the canonical directory. Surrounding blanks are trimmed, a bare
// name is taken relative to the home directory, and "~" stands for that directory. An absolute
// path outside it passes through unchanged here; refusing it is left to the validation.
TEST(ImportTargetRules, Resolve) {
  CommandHarness h;
  const struct {
    std::optional<std::string_view> request;
    fs::path expected;
  } cases[] = {
      {std::nullopt, h.canonical_dir},
      {"   ", h.canonical_dir},
      {"my-config", h.home / "my-config"},
      {" my-config ", h.home / "my-config"},
      {"~", h.home},
      {"~/Work/nix", h.home / "Work/nix"},
      {"/somewhere/else", "/somewhere/else"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_import_target(h.app, c.request), c.expected) << c.request.value_or("-");
}

// A "." segment or a doubled slash is accepted, but ".." is refused even where the path would end
// up inside the home directory again, as in "a/../b". The folder named like the home directory
// with a "2" appended shows that whole path components are compared: a plain text prefix would
// match it.
TEST(ImportTargetRules, Validate) {
  CommandHarness h;
  fs::create_directories(h.tmp / "outside");
  fs::create_directories(h.home);
  // Lies inside the home directory by its text and outside it once resolved, so a check of the
  // text alone would accept it.
  fs::create_directory_symlink(h.tmp / "outside", h.home / "link");
  const struct {
    fs::path path;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {h.canonical_dir, ""},
      {h.home / "my-config", ""},
      {h.home / "a/./b", ""},
      {h.home / "a//b/", ""},
      {h.home, kHomeItself},
      {h.home / ".", kHomeItself},
      {h.home / "a/../b", kDotSegments},
      {h.home / "../x", kDotSegments},
      {h.home / "../" / h.home.filename() / "x", kDotSegments},
      {h.tmp / "outside/config", kOutsideHome},
      {h.home.parent_path() / (h.home.filename().string() + "2") / "x", kOutsideHome},
      // Through a link inside the home directory to a folder outside it.
      {h.home / "link/config", kOutsideHome},
      {h.home / "link", kOutsideHome},
  };
  for (const auto& c : cases) {
    auto checked = validate_new_dir_location(h.app, c.path);
    if (c.error.empty()) {
      // The message is evaluated only when the expectation fails, so `error()` is not called on a
      // successful result.
      EXPECT_TRUE(checked.has_value()) << c.path << ": " << checked.error().full_message();
    } else {
      EXPECT_EQ(test::shown(checked), std::unexpected(std::string(c.error))) << c.path;
    }
  }
}

TEST(ImportTargetRules, Prepare) {
  CommandHarness h;
  // A missing folder is created, and removed again by a clean-up.
  auto made = prepare_import_target(h.app, "fresh");
  ASSERT_TRUE(made.has_value()) << made.error().full_message();
  // The second member tells whether this call made the folder. A clean-up removes the folder when
  // it is true and only empties it when it is false.
  EXPECT_EQ(*made, (ImportTarget{h.home / "fresh", true}));
  EXPECT_TRUE(fs::is_directory(h.home / "fresh"));

  // An existing folder holding only ".DS_Store" is accepted and loses it.
  touch(h.home / "mac/.DS_Store");
  EXPECT_EQ(prepare_import_target(h.app, "mac"), (ImportTarget{h.home / "mac", false}));
  EXPECT_TRUE(entries(h.home / "mac").empty());

  const auto refused = [&](const fs::path& path) {
    return std::unexpected(
        fmt::format("Directory {} already exists and is not empty. Choose Existing to use a current configuration.",
                    path.string()));
  };
  // A lone ".git" is refused as content here, although `is_dir_empty_or_only_git` accepts it:
  // importing over an existing repository is not allowed.
  touch(h.home / "repo/.git/HEAD");
  EXPECT_EQ(test::shown(prepare_import_target(h.app, "repo")), refused(h.home / "repo"));
  touch(h.home / "full/file.nix");
  touch(h.home / "full/.DS_Store");
  EXPECT_EQ(test::shown(prepare_import_target(h.app, "full")), refused(h.home / "full"));
  // A refused folder keeps its ".DS_Store" too. The file may go only once nothing else has been
  // found beside it.
  EXPECT_TRUE(fs::exists(h.home / "full/.DS_Store"));
  touch(h.home / "a-file");
  EXPECT_EQ(test::shown(prepare_import_target(h.app, "a-file")),
            std::unexpected(fmt::format("Path exists but is not a directory: {}", (h.home / "a-file").string())));
  // The location rules apply during preparation as well, so the home directory is refused for what
  // it is and not for being non-empty.
  EXPECT_EQ(test::shown(prepare_import_target(h.app, "~")), std::unexpected(std::string(kHomeItself)));
  EXPECT_FALSE(fs::exists(h.home / "x"));
  EXPECT_EQ(test::shown(prepare_import_target(h.app, "~/x/../y")), std::unexpected(std::string(kDotSegments)));
}

// Only the exact names ".git" and ".DS_Store" are overlooked. A ".gitignore" is content, which a
// prefix match on ".git" would miss.
TEST(ImportTargetRules, EmptyOrOnlyGit) {
  CommandHarness h;
  const struct {
    std::vector<std::string> files;
    bool expected;
  } cases[] = {
      {{}, true},
      {{".git/HEAD"}, true},
      {{".git/HEAD", ".DS_Store"}, true},
      {{".DS_Store"}, true},
      {{"flake.nix"}, false},
      {{".git/HEAD", "x"}, false},
      {{".gitignore"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = h.tmp / fmt::format("case{}", n++);
    // Needed for the case without files, where `touch` would not create the folder.
    fs::create_directories(dir);
    for (const auto& file : c.files) touch(dir / file);
    EXPECT_EQ(is_dir_empty_or_only_git(dir), c.expected) << dir;
  }
  // A folder that cannot be read is an error, not an empty folder, so a caller cannot mistake it
  // for one that is free to use.
  auto missing = is_dir_empty_or_only_git(h.tmp / "missing");
  ASSERT_FALSE(missing.has_value());
  // `rfind` with position 0 tests for a prefix; the rest of the text comes from the system and may
  // differ.
  EXPECT_EQ(missing.error().message().rfind("Failed to read directory: ", 0), 0u) << missing.error().full_message();
}

// A clean-up removes links, never what they point at.
TEST(ImportTargetRules, CleanupNeverFollowsALink) {
  CommandHarness h;
  // The folder all the links lead to. Its one file has to survive every clean-up in this test.
  const fs::path elsewhere = h.tmp / "elsewhere";
  touch(elsewhere / "keep.txt");
  const fs::path target = h.home / "import";
  touch(target / "flake.nix");
  touch(target / "hosts/a/default.nix");
  // Links to a folder and to a file at the top, and one a level down, because a recursive removal
  // could go wrong at either depth.
  fs::create_directory_symlink(elsewhere, target / "dir-link");
  fs::create_symlink(elsewhere / "keep.txt", target / "file-link");
  fs::create_directory_symlink(elsewhere, target / "hosts/nested-link");

  // The folder counts as there before the import, so its contents go and the folder itself stays.
  cleanup_import_target(ImportTarget{target, false});
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(entries(target).empty());
  EXPECT_EQ(entries(elsewhere), std::vector<std::string>{"keep.txt"});

  cleanup_import_target(ImportTarget{target, true});
  EXPECT_FALSE(fs::exists(target));

  // A target that is itself a link is left alone.
  fs::create_directory_symlink(elsewhere, h.home / "root-link");
  // The flag passed next says the folder was made by the import, which would allow its removal.
  // Being a link overrides that, and the failure is logged instead of returned.
  logging::LogCapture logs;
  cleanup_import_target(ImportTarget{h.home / "root-link", true});
  EXPECT_EQ(entries(elsewhere), std::vector<std::string>{"keep.txt"});
  EXPECT_TRUE(fs::is_symlink(h.home / "root-link"));
  EXPECT_TRUE(logs.contains("Failed to clean up"));
  // A missing target is no failure.
  cleanup_import_target(ImportTarget{h.home / "missing", true});
}

TEST(ImportTargetRules, SubdirConfigDir) {
  CommandHarness h;
  const fs::path root = h.home / "clone";
  touch(root / "hosts/a/flake.nix");
  fs::create_directories(root / "hosts/b");
  touch(h.tmp / "outside/flake.nix");
  // The folder behind this link does hold a flake, so a refusal of "out" can only come from its
  // leaving the clone.
  fs::create_directory_symlink(h.tmp / "outside", root / "out");
  EXPECT_EQ(resolve_subdir_config_dir(root, "hosts/a"), root / "hosts/a");
  // An existing folder without a flake gets its own message, so the user can tell it from a
  // mistyped name.
  EXPECT_EQ(test::shown(resolve_subdir_config_dir(root, "hosts/b")),
            std::unexpected(std::string("No flake.nix found in subdirectory 'hosts/b' of the imported repository")));
  // A missing folder, a climb out of the root, a link out of it and an absolute path share one
  // answer. The last needs care because joining a path with "/etc" discards the root and yields
  // "/etc" itself.
  for (const char* subdir : {"hosts/c", "../outside", "out", "/etc"})
    EXPECT_EQ(test::shown(resolve_subdir_config_dir(root, subdir)),
              std::unexpected(fmt::format("Subdirectory '{}' does not exist in the imported repository", subdir)))
        << subdir;
}

// The flake search decides: the root wins, a single flake is taken, several
// are offered to the user and remembered as the pending import.
TEST(DiscoveredImport, ChoosesTheFlake) {
  {
    CommandHarness h;
    const fs::path root = h.home / "import";
    touch(root / "flake.nix");
    touch(root / "hosts/a/flake.nix");
    // The count of events below should cover the finalizing alone, not the set-up.
    h.events->clear();
    auto result = finalize_discovered_import(h.app, ImportTarget{root, true});
    ASSERT_TRUE(result.has_value()) << result.error().full_message();
    // No flake folder is reported when the flake lies at the root, even though "hosts/a" has one
    // as well.
    EXPECT_EQ(result->value, (ImportValue(Imported{root.string(), true, std::nullopt})));
    EXPECT_EQ(state::config_dir::get_config_dir_if_set(h.app).value(), root.string());
    EXPECT_EQ(state::onboarding::try_read(h.app)->provisional_config_dir, root.string());
    EXPECT_EQ(pending_import(h), std::nullopt);
    EXPECT_EQ(h.events->events_named("evolve_state_changed").size(), 1u);
  }
  {
    CommandHarness h;
    const fs::path root = h.home / "import";
    // Only this flake counts. If "node_modules" and hidden folders were searched too, three would
    // be found and the user would be asked to choose.
    touch(root / "x/flake.nix");
    touch(root / "node_modules/flake.nix");
    touch(root / ".hidden/flake.nix");
    auto result = finalize_discovered_import(h.app, ImportTarget{root, true});
    ASSERT_TRUE(result.has_value()) << result.error().full_message();
    EXPECT_EQ(result->value, (ImportValue(Imported{(root / "x").string(), true, "x"})));
    // The import root is provisional, not the flake's folder.
    EXPECT_EQ(state::onboarding::try_read(h.app)->provisional_config_dir, root.string());
  }
  {
    CommandHarness h;
    const fs::path root = h.home / "import";
    // Created in the reverse of the expected order, as the list offered to the user is sorted.
    touch(root / "b/c/flake.nix");
    touch(root / "a/flake.nix");
    auto result = finalize_discovered_import(h.app, ImportTarget{root, true});
    ASSERT_TRUE(result.has_value()) << result.error().full_message();
    EXPECT_EQ(result->value, (ImportValue(Choice{root.string(), std::vector<std::string>{"a", "b/c"}})));
    EXPECT_EQ(pending_import(h), root.string());
    // Until the user has chosen, neither the configuration directory nor the provisional folder is
    // set; the pending import is the only record of the tree.
    EXPECT_EQ(state::config_dir::get_config_dir_if_set(h.app).value(), std::nullopt);
    EXPECT_EQ(state::onboarding::try_read(h.app)->provisional_config_dir, std::nullopt);
    // The doubled braces are `fmt` escapes for single ones. The path goes through the JSON writer
    // so that it is quoted and escaped as in the real text.
    EXPECT_EQ(wire::to_text(*result),
              fmt::format(R"({{"status":"needsFlakeDirChoice","cloneDir":{},"flakeDirs":["a","b/c"]}})",
                          wire::Value(root.string()).dump()));
  }
}

// The search goes six levels deep, the file counted; a tree without a
// flake in reach is removed (emptied when it existed before).
TEST(DiscoveredImport, NothingFound) {
  CommandHarness h;
  const std::string message = "No flake.nix found in the imported configuration (searched 6 levels deep).";
  const fs::path deep = h.home / "deep";
  // Six folders and then the file make seven levels, one more than the search reaches.
  touch(deep / "a/b/c/d/e/f/flake.nix");
  EXPECT_EQ(test::shown(finalize_discovered_import(h.app, ImportTarget{deep, true})), std::unexpected(message));
  EXPECT_FALSE(fs::exists(deep));

  const fs::path kept = h.home / "kept";
  // A flake in a hidden folder is not found, yet the clean-up removes that folder too: emptying is
  // not limited to what the search looked at.
  touch(kept / ".hidden/flake.nix");
  EXPECT_EQ(test::shown(finalize_discovered_import(h.app, ImportTarget{kept, false})), std::unexpected(message));
  EXPECT_TRUE(fs::is_directory(kept));
  EXPECT_TRUE(entries(kept).empty());

  const fs::path reach = h.home / "reach";
  // Five folders and the file make six levels, the deepest place that is still found.
  touch(reach / "a/b/c/d/e/flake.nix");
  auto found = finalize_discovered_import(h.app, ImportTarget{reach, true});
  ASSERT_TRUE(found.has_value()) << found.error().full_message();
  EXPECT_EQ(std::get<Imported>(found->value).flake_dir, "a/b/c/d/e");
}

// A root is returned only if it is recorded, still exists, equals or contains the configuration
// directory, and no build has been made. Each of the last five cases breaks one of these
// conditions.
TEST(ProvisionalTree, RootToWipe) {
  testing::TempDir tmp("ravlin-provisional");
  const fs::path root = tmp / "prov";
  // Has to exist on disk: the last case fails on existence alone, as its configuration lies inside
  // the recorded root.
  fs::create_directories(root / "flake");
  const struct {
    std::optional<std::string> provisional;
    std::optional<fs::path> config;
    bool built;
    std::optional<fs::path> expected;
  } cases[] = {
      {root.string(), root / "flake", false, root},
      {root.string(), root, false, root},
      {root.string(), root / "flake", true, std::nullopt},
      {std::nullopt, root / "flake", false, std::nullopt},
      {root.string(), std::nullopt, false, std::nullopt},
      {root.string(), tmp / "other", false, std::nullopt},
      {(tmp / "missing").string(), tmp / "missing/x", false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(onboarding::provisional_root_to_wipe(c.provisional, c.config, c.built), c.expected)
        << c.provisional.value_or("-") << " " << c.config.value_or("-");
}

// An onboarding tree that holds the configuration, imported before the first
// build into a folder the import made.
struct ProvisionalFixture : CommandHarness {
  // The initializer reads `home` from the base class, which is constructed before this member.
  fs::path root = home / "provisional";
  ProvisionalFixture() {
    // Preparing the folder also records it as made by the application, without which the later
    // wipes would leave it in place. EXPECT is used because ASSERT contains a return statement,
    // which a constructor does not allow.
    EXPECT_EQ(prepare_import_target(app, "provisional"), (ImportTarget{root, true}));
    touch(root / "flake.nix");
    EXPECT_TRUE(state::config_dir::set_config_dir(app, root.string()));
    EXPECT_TRUE(state::onboarding::write(app, [&](auto& s) {
      s.provisional_config_dir = root.string();
      // An arbitrary mark: whether it is still there later shows if the scan result was reset.
      s.mac_scanned_at = 5;
    }));
  }
};

TEST(ProvisionalTree, ReplacingTheDirectoryWipesItBeforeTheFirstBuild) {
  ProvisionalFixture h;
  const fs::path next = h.home / "next";
  fs::create_directories(next);
  // The old directory is not passed in but taken from the state, so the cascade has to run while
  // the configuration directory still names it. After the switch, old and new would be the same
  // and nothing would be wiped.
  cascade_config_dir_replacement(h.app, next);
  EXPECT_FALSE(fs::exists(h.root));
  const auto onboarding = state::onboarding::try_read(h.app);
  EXPECT_EQ(onboarding->provisional_config_dir, std::nullopt);
  EXPECT_EQ(onboarding->mac_scanned_at, std::nullopt);
}

TEST(ProvisionalTree, KeptAfterTheFirstBuildOrForADirectoryInside) {
  {
    ProvisionalFixture h;
    // A recorded build time is what ends the provisional phase. From then on the folder and the
    // scan result are kept.
    ASSERT_TRUE(state::onboarding::write(h.app, [](auto& s) { s.last_build_at = 100; }));
    cascade_config_dir_replacement(h.app, h.home / "next");
    EXPECT_TRUE(fs::exists(h.root / "flake.nix"));
    EXPECT_EQ(state::onboarding::try_read(h.app)->mac_scanned_at, 5);
  }
  {
    ProvisionalFixture h;
    // The new directory lies inside the old tree, so a wipe would delete it. The tree stays and
    // only its provisional mark is dropped.
    cascade_config_dir_replacement(h.app, h.root / "hosts");
    EXPECT_TRUE(fs::exists(h.root / "flake.nix"));
    EXPECT_EQ(state::onboarding::try_read(h.app)->provisional_config_dir, std::nullopt);
  }
  {
    ProvisionalFixture h;
    cascade_config_dir_replacement(h.app, h.root);  // the same directory: nothing
    EXPECT_TRUE(fs::exists(h.root / "flake.nix"));
    EXPECT_EQ(state::onboarding::try_read(h.app)->mac_scanned_at, 5);
  }
}

TEST(ProvisionalTree, ReleasedOnlyForTheSameDirectory) {
  ProvisionalFixture h;
  release_provisional_target(h.app, h.home / "other");
  EXPECT_TRUE(fs::exists(h.root / "flake.nix"));
  // Another spelling of the same folder, with a "." segment and a trailing slash. The paths have
  // to be normalized before they are compared.
  release_provisional_target(h.app, h.home / "./provisional/");
  EXPECT_TRUE(fs::is_directory(h.root) == false);
}

// Only a folder the application made is ever deleted by the bookkeeping,
// and never through a link or when it is the home folder or above it.
TEST(CreatedFolders, OnlyWhatTheApplicationMadeIsDeletable) {
  CommandHarness h;
  // These calls put the folders on record. The changes that follow show that a record alone is not
  // enough: what lies at the path now is checked too.
  ASSERT_TRUE(prepare_import_target(h.app, "made").has_value());
  ASSERT_TRUE(prepare_import_target(h.app, std::nullopt).has_value());  // the canonical directory
  ASSERT_TRUE(prepare_import_target(h.app, "~/outer/inner").has_value());
  ASSERT_TRUE(prepare_import_target(h.app, "swapped").has_value());
  // The user's own files, reached by the links below. The application did not create these
  // folders.
  touch(h.home / "mine/letter.txt");
  touch(h.home / "elsewhere/inner/letter.txt");
  // A made folder replaced by a link to the user's folder, and a made folder
  // whose parent became a link to the user's folders.
  fs::remove(h.home / "swapped");
  fs::create_directory_symlink(h.home / "mine", h.home / "swapped");
  // The recorded path "outer/inner" still exists afterwards, but leads into "elsewhere/inner".
  // Checking only the last component for a link would miss this.
  fs::rename(h.home / "outer", h.home / "outer-moved");
  fs::create_directory_symlink(h.home / "elsewhere", h.home / "outer");
  // The reverse case: the link leads to a folder that is deletable, but is not one itself.
  fs::create_directory_symlink(h.home / "made", h.home / "alias");
  // A record that names the home folder and the folder above it.
  created_dirs::record(h.app, h.home);
  created_dirs::record(h.app, h.home.parent_path());

  // An empty expectation means that the folder must be left alone. Where a target is given, its
  // flag tells removal from mere emptying, and its path is the normalized form, so both spellings
  // of "made" give the same target.
  const struct {
    fs::path dir;
    std::optional<ImportTarget> expected;
  } cases[] = {
      {h.home / "made", ImportTarget{h.home / "made", true}},
      {h.home / "./made/", ImportTarget{h.home / "made", true}},
      {h.canonical_dir, ImportTarget{h.canonical_dir, false}},  // only ever emptied
      {h.home / "mine", std::nullopt},
      {h.home / "swapped", std::nullopt},
      {h.home / "outer/inner", std::nullopt},
      {h.home / "alias", std::nullopt},
      {h.home, std::nullopt},
      {h.home.parent_path(), std::nullopt},
      {h.home / "never-there", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(created_dirs::deletable(h.app, c.dir), c.expected) << c.dir;

  // A clean-up leaves what is not deletable as it is, and forgets what it removed.
  logging::LogCapture logs;
  clean_up_created(h.app, h.home / "swapped");
  clean_up_created(h.app, h.home / "outer/inner");
  clean_up_created(h.app, h.home);
  EXPECT_TRUE(fs::exists(h.home / "mine/letter.txt"));
  EXPECT_TRUE(fs::exists(h.home / "elsewhere/inner/letter.txt"));
  EXPECT_TRUE(logs.contains("Leaving " + (h.home / "swapped").string() +
                            " in place: it is not a folder this application created"));
  // A folder the application made is removed together with what was put into it later.
  touch(h.home / "made/flake.nix");
  clean_up_created(h.app, h.home / "made");
  EXPECT_FALSE(fs::exists(h.home / "made"));
  // The same path, but this time not made by the application. Had the old record stayed, this
  // folder could be deleted as if it were the first one.
  fs::create_directories(h.home / "made");
  EXPECT_EQ(created_dirs::deletable(h.app, h.home / "made"), std::nullopt);
}

// The pending record is cleared in all three cases; whether the tree is deleted depends on what
// the record names.
TEST(PendingImport, Discard) {
  {
    CommandHarness h;
    const fs::path tree = h.home / "abandoned";
    // Puts the folder on record as created, which its deletion below depends on.
    ASSERT_TRUE(prepare_import_target(h.app, "abandoned").has_value());
    touch(tree / "a/flake.nix");
    ASSERT_TRUE(state::preferences::write(h.app, state::preferences::changes::pending_import_dir(tree.string())));
    discard_pending_import(h.app);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(pending_import(h), std::nullopt);
  }
  {
    // The tree holds the active configuration: only the record goes.
    CommandHarness h;
    const fs::path tree = h.home / "abandoned";
    touch(tree / "a/flake.nix");
    // The configuration is a subfolder of the pending tree, so comparing the two paths for
    // equality would not protect it.
    ASSERT_TRUE(state::config_dir::set_config_dir(h.app, (tree / "a").string()));
    ASSERT_TRUE(state::preferences::write(h.app, state::preferences::changes::pending_import_dir(tree.string())));
    discard_pending_import(h.app);
    EXPECT_TRUE(fs::exists(tree / "a/flake.nix"));
    EXPECT_EQ(pending_import(h), std::nullopt);
  }
  {
    // A record naming a place no import may use (the home directory itself).
    CommandHarness h;
    // A file that would be lost if the recorded path were deleted without checking it first.
    touch(h.home / "precious.txt");
    ASSERT_TRUE(state::preferences::write(h.app, state::preferences::changes::pending_import_dir(h.home.string())));
    discard_pending_import(h.app);
    EXPECT_TRUE(fs::exists(h.home / "precious.txt"));
    EXPECT_EQ(pending_import(h), std::nullopt);
  }
}

// The switch starts the watcher on the imported repository, which outlives
// the application (declared first) and whose later changes the watcher
// publishes with the history database, as after start-up.
TEST(FinalizeImportedDir, SwitchesTheApplication) {
  git::testing::GitRepo repo;
  ProvisionalFixture h;
  ASSERT_TRUE(db::init(h.app));
  repo.write("flake.nix", "{ }\n");
  repo.commit_all("init");
  // Left uncommitted, so the repository already has one changed file when the switch happens.
  repo.write("new.nix", "{ }\n");
  // Drops the events of the set-up, so that the waits and counts below see only those of the
  // switch.
  h.events->clear();
  auto result = finalize_imported_dir(h.app, repo.path());
  ASSERT_TRUE(result.has_value()) << result.error().full_message();
  EXPECT_EQ(*result, (shared_types::SetDirResult{repo.path().string(), true}));
  EXPECT_EQ(state::config_dir::get_config_dir_if_set(h.app).value(), repo.path().string());
  EXPECT_FALSE(fs::exists(h.root));  // the provisional tree it replaced
  // The Git state is published in the background, so its event is waited for instead of being
  // expected at once.
  EXPECT_TRUE(h.events->wait_for("git_state_changed"));
  EXPECT_EQ(h.events->events_named("evolve_state_changed").size(), 1u);

  repo.write("later.nix", "{ }\n");
  // Looks for an event that lists two changed files, "new.nix" and "later.nix". Waiting for just
  // any `git_state_changed` would be satisfied by an event from the switch itself, which lists
  // one, and would not prove that the watcher works.
  const auto two_files = [](const std::vector<platform::Event>& events) {
    return std::ranges::any_of(events, [](const platform::Event& e) {
      if (e.name != "git_state_changed") return false;
      auto state = wire::parse(e.payload);
      return state && (*state)["gitStatus"]["files"].size() == 2u;
    });
  };
  // Returns as soon as the condition holds; the minute is only the limit for a slow file
  // notification.
  EXPECT_TRUE(h.events->wait_until(two_files, std::chrono::minutes(1)));
}

TEST(TemplateFromClone, ScaffoldsOrNamesTheFlakes) {
  CommandHarness h;
  const fs::path clone = h.tmp / "clone";
  // The placeholder is replaced by the host name while scaffolding, which the content check
  // further down confirms.
  touch(clone / "templates/mac/flake.nix", "{ description = \"HOSTNAME_PLACEHOLDER\"; }\n");
  touch(clone / "other/flake.nix");
  const fs::path target = h.home / "new";
  fs::create_directories(target);

  // The clone has no flake at its root. The refusal lists the folders that do have one, in sorted
  // order, so the user can correct the address.
  EXPECT_EQ(test::shown(scaffold_template_from_clone(clone, std::nullopt, "my-mac", target)),
            std::unexpected(
                std::string("No flake.nix found in the template repository. Found flakes at: other, templates/mac. Set "
                            "?dir=<subdirectory> accordingly (omit ?dir= for the repository root).")));
  EXPECT_EQ(test::shown(scaffold_template_from_clone(clone, "missing", "my-mac", target)),
            std::unexpected(std::string("Subdirectory 'missing' does not exist in the template repository")));
  // This path leads back to a folder with a flake, but only by leaving the clone first, and is
  // refused for that.
  EXPECT_EQ(test::shown(scaffold_template_from_clone(clone, "../clone/other", "my-mac", target)),
            std::unexpected(std::string("Subdirectory '../clone/other' does not exist in the template repository")));
  fs::create_directories(clone / "templates/empty");
  EXPECT_EQ(test::shown(scaffold_template_from_clone(clone, "templates/empty", "my-mac", target)),
            std::unexpected(std::string(
                "No flake.nix found in subdirectory 'templates/empty' of the template repository. Found flakes at: "
                "other, templates/mac. Set ?dir=<subdirectory> accordingly (omit ?dir= for the repository root).")));
  // The refusals above must not have left partial files, as the successful call below uses the
  // same target.
  EXPECT_TRUE(entries(target).empty());

  EXPECT_EQ(scaffold_template_from_clone(clone, "templates/mac", "my-mac", target), true);
  EXPECT_EQ(testing::read_file(target / "flake.nix"), "{ description = \"my-mac\"; }\n");
  EXPECT_TRUE(fs::is_directory(target / ".git"));

  // With no flake anywhere in the clone there is nothing to suggest, so the message ends after its
  // first sentence.
  const fs::path bare = h.tmp / "bare";
  fs::create_directories(bare);
  EXPECT_EQ(test::shown(scaffold_template_from_clone(bare, std::nullopt, "my-mac", target)),
            std::unexpected(std::string("No flake.nix found in the template repository.")));
}

}  // namespace
}  // namespace ravlin::commands::config
