/*
 * Runs the app management check against a flake evaluated by nix and real folders below a
 * temporary directory. World lays out one home per case, writes a flake whose users point at them,
 * and derives the expected targets from the same paths. Each test builds the repository, checks
 * one of its hosts and compares the whole result or the error. The probe is a `touch` of .DS_Store
 * inside a bundle, so tests can read its effect from the disk or swap in a failing program.
 */
#include "system/app_management_preflight.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "system/nix/fixture.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::system::app_management_preflight {
namespace {

namespace fs = std::filesystem;
using nix::test::NixSandbox;
using shared_types::AppManagementCheckResult;
using shared_types::AppManagementPermissionTarget;
using shared_types::AppManagementProbeFailure;

// The named entries of a folder in the order the folder lists them.
std::vector<std::string> listed(const fs::path& dir, const std::set<std::string>& names) {
  // directory_iterator promises no order, so the expected list is read from the folder instead of
  // being written down. This works because probing adds files inside the bundles and leaves the
  // folder's own entries alone.
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (names.contains(entry.path().filename().string())) out.push_back(entry.path().string());
  return out;
}

// Of the seven users only alice and gina yield targets; each of the others stands for one reason
// to be left out.
struct World {
  NixSandbox sandbox;
  testing::TempDir tmp{"ravlin-apps"};
  // The settings of alice name no directory, so this is where the check has to look by default.
  fs::path alice_apps = tmp / "alice" / "Applications" / "Home Manager Apps";
  fs::path gina_apps = tmp / "gina-apps";

  World() {
    // Big.APP is missing from targets(): the extension is compared with its case.
    for (const char* bundle : {"Zed.app", "Arc.app", "Big.APP"}) fs::create_directories(alice_apps / bundle);
    // Has the right extension but is a regular file, so it is no bundle.
    tmp.write("alice/Applications/Home Manager Apps/file.app", "not a bundle");
    tmp.write("alice/Applications/Home Manager Apps/notes.txt", "x");
    fs::create_directories(tmp / "real" / "Linked");
    // A link to a folder counts as a bundle and is reported by the link's path; Broken.app, which
    // leads nowhere, does not count.
    fs::create_symlink(tmp / "real" / "Linked", alice_apps / "Linked.app");
    fs::create_symlink(tmp / "nowhere", alice_apps / "Broken.app");
    // Users that are not inspected, or whose folder is skipped.
    fs::create_directories(tmp / "bob" / "Applications" / "Home Manager Apps" / "Bob.app");
    // The folder is filled although copyApps is off for carol, so her absence from the result
    // can't come from an empty folder.
    fs::create_directories(tmp / "carol" / "Applications" / "Home Manager Apps" / "Carol.app");
    fs::create_directories(tmp / "dave-real" / "Dave.app");
    // The configured folder is itself a link. It is skipped, unlike a linked bundle within a real
    // folder.
    fs::create_symlink(tmp / "dave-real", tmp / "dave-apps");
    // Exists but holds no bundle, so erin gets no target; the folder of frank is never created at
    // all.
    fs::create_directories(tmp / "erin" / "Apps");
    // An absolute directory outside the user's home, taken as it stands.
    fs::create_directories(gina_apps / "G.app");
  }

  // One user entry of the flake. Doubled braces come out as single ones, and {0} is used twice:
  // for "erin" the home becomes the temporary folder followed by /erin.
  std::string user(const std::string& name, const std::string& copy_apps) const {
    return fmt::format(R"(
            {0} = {{ home.homeDirectory = "{1}/{0}"; targets.darwin.copyApps = {{ {2} }}; }};)",
                       name, tmp.path().string(), copy_apps);
  }

  // Host "mac" has all the users, host "plain" an empty configuration. The user text goes in as an
  // argument, which format does not scan again, so its Nix braces need no doubling here.
  fs::path repo() const {
    const std::string users = user("alice", "enable = true;") + user("bob", "enable = true; enableChecks = false;") +
                              user("carol", "enable = false;") +
                              user("dave",
                                   fmt::format("enable = true; directory = \"{}\";", (tmp / "dave-apps").string())) +
                              user("erin", "enable = true; directory = \"Apps\";") +
                              user("frank", "enable = true; directory = \"Missing\";") +
                              user("gina", fmt::format("enable = true; directory = \"{}\";", gina_apps.string()));
    return sandbox.flake("config", {{"flake.nix", nix::test::darwin_flake(fmt::format(R"(
      mac = {{ system = mkSystem "a"; config.home-manager.users = {{ {} }}; }};
      plain = {{ system = mkSystem "b"; config = {{ }}; }};
)",
                                                                                      users))}});
  }

  // Three bundles for alice and one for gina, hence the 4 in the expected results. Big.APP,
  // file.app and Broken.app are left out on purpose.
  std::vector<AppManagementPermissionTarget> targets() const {
    return {{"alice", alice_apps.string(), listed(alice_apps, {"Zed.app", "Arc.app", "Linked.app"})},
            {"gina", gina_apps.string(), {(gina_apps / "G.app").string()}}};
  }
  // Flattened in the order of the targets, so indexes 0 to 2 belong to alice and 3 to gina.
  std::vector<std::string> bundles() const {
    std::vector<std::string> all;
    for (const auto& t : targets()) all.insert(all.end(), t.app_bundles.begin(), t.app_bundles.end());
    return all;
  }
};

TEST(AppManagementPreflight, ProbesTheBundlesOfCheckedUsers) {
  World w;
  const fs::path repo = w.repo();
  auto result = check_app_management(repo.string(), "mac");
  ASSERT_TRUE(result.has_value()) << result.error().full_message();
  EXPECT_EQ(*result, (AppManagementCheckResult{true, 4, w.targets(), {}}));
  // The probe leaves Finder's file in each bundle, through a linked bundle too.
  for (const auto& bundle : w.bundles()) EXPECT_TRUE(fs::is_regular_file(fs::path(bundle) / ".DS_Store")) << bundle;
  EXPECT_TRUE(fs::is_regular_file(w.tmp / "real" / "Linked" / ".DS_Store"));
  // The check must not write into bundles it does not report: bob has enableChecks off, and the
  // folder of dave is a link.
  EXPECT_FALSE(fs::exists(w.tmp / "bob" / "Applications" / "Home Manager Apps" / "Bob.app" / ".DS_Store"));
  EXPECT_FALSE(fs::exists(w.tmp / "dave-real" / "Dave.app" / ".DS_Store"));
}

TEST(AppManagementPreflight, AFailedProbeIsReportedPerBundle) {
  World w;
  const fs::path repo = w.repo();
  // Stands in for touch: it complains with leading blanks and an empty last line, then exits with
  // 1. The error expected below has neither, so the message must be trimmed.
  const fs::path touch = w.tmp.write(
      "bin/touch", "#!/bin/sh\nprintf '  touch: cannot touch %s: Operation not permitted\\n\\n' \"$1\" >&2\nexit 1\n",
      0755);
  auto result = check_app_management(repo.string(), "mac", PreflightPaths{.touch = touch});
  ASSERT_TRUE(result.has_value()) << result.error().full_message();
  std::vector<AppManagementProbeFailure> failures;
  // Runs parallel to bundles(), one user name for each bundle.
  const auto users = std::vector<std::string>{"alice", "alice", "alice", "gina"};
  const auto bundles = w.bundles();
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    const std::string probe = bundles[i] + "/.DS_Store";
    failures.push_back({users[i], bundles[i],
                        fmt::format("{} failed for {}: touch: cannot touch {}: Operation not permitted", touch.string(),
                                    probe, probe)});
  }
  // Failed probes are a result, not an error: the call succeeds, `ok` is false, and the bundles
  // after the first failure are still probed and counted.
  EXPECT_EQ(*result, (AppManagementCheckResult{false, 4, w.targets(), failures}));

  // No such program exists, so it can't be started and there is no output to quote; the message
  // takes another form.
  const fs::path missing = w.tmp / "bin" / "no-touch";
  auto unrunnable = check_app_management(repo.string(), "mac", PreflightPaths{.touch = missing});
  ASSERT_TRUE(unrunnable.has_value());
  // Guards the index below. Entry 3 is the bundle of gina, so this failure doesn't stop the loop
  // either.
  ASSERT_EQ(unrunnable->failures.size(), 4u);
  EXPECT_EQ(unrunnable->failures[3].error,
            fmt::format("failed to run {} for {}/.DS_Store", missing.string(), bundles[3]));
}

TEST(AppManagementPreflight, NoHomeManagerUsersAndEvaluationErrors) {
  World w;
  const fs::path repo = w.repo();
  // A host without home-manager settings passes with nothing checked, instead of failing on the
  // absent attribute.
  auto none = check_app_management(repo.string(), "plain");
  ASSERT_TRUE(none.has_value()) << none.error().full_message();
  EXPECT_EQ(*none, (AppManagementCheckResult{true, 0, {}, {}}));

  // A host the flake doesn't define is an error. Only the start of the message is compared, since
  // the evaluation's own words follow.
  auto missing = check_app_management(repo.string(), "no.such");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with(
      "Failed to evaluate home-manager targets.darwin.copyApps for host no.such: "))
      << missing.error().message();
}

}  // namespace
}  // namespace ravlin::system::app_management_preflight
