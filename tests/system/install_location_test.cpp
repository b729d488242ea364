/*
 * Checks how the path of the running program is turned into its enclosing .app bundle and whether
 * that bundle lies in the Applications folder. The tests go through located(), which puts a small
 * script at a path below a temporary folder and runs the check with that folder's Applications.
 * Two of them also fix the JSON form of the state.
 */
#include "system/install_location.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "wire/codec.hpp"

namespace ravlin::system::install_location {
namespace {

using shared_types::InstallLocationState;

// An executable at `rel` below the temporary folder, whose /Applications is
// tmp/Applications.
InstallLocationState located(const testing::TempDir& tmp, const std::string& rel) {
  // An existing file is left alone. exists() follows links, so a path through a linked folder
  // finds the file made earlier.
  if (!rel.empty() && !std::filesystem::exists(tmp / rel)) tmp.write(rel, "#!/bin/sh\n", 0755);
  return check_install_location({.executable = [&]() -> Result<std::filesystem::path> { return tmp / rel; },
                                 .applications = tmp / "Applications"});
}

TEST(InstallLocation, BundleInApplications) {
  testing::TempDir tmp;
  const auto state = located(tmp, "Applications/ravlin.app/Contents/MacOS/ravlin");
  EXPECT_EQ(state, (InstallLocationState{true, (tmp / "Applications/ravlin.app").string()}));
  // Fixes the field names and their order as they go over the wire.
  EXPECT_EQ(wire::to_text(state),
            R"({"inApplicationsDir":true,"bundlePath":")" + (tmp / "Applications/ravlin.app").string() + R"("})");
}

TEST(InstallLocation, ReachedThroughALinkOrAnotherSpelling) {
  testing::TempDir tmp;
  // Made under its real path first, so both spellings below reach this one file.
  tmp.write("Applications/ravlin.app/Contents/MacOS/ravlin", "", 0755);
  std::filesystem::create_directory_symlink(tmp / "Applications", tmp / "Apps");
  EXPECT_TRUE(located(tmp, "Apps/ravlin.app/Contents/MacOS/ravlin").in_applications_dir);
  EXPECT_TRUE(located(tmp, "Applications/../Applications/ravlin.app/Contents/MacOS/ravlin").in_applications_dir);
}

TEST(InstallLocation, BundleElsewhere) {
  testing::TempDir tmp;
  // Applications exists here, so the answer "no" comes from where the bundle lies and not from a
  // missing folder.
  std::filesystem::create_directories(tmp / "Applications");
  const auto state = located(tmp, "Volumes/ravlin/ravlin.app/Contents/MacOS/ravlin");
  EXPECT_EQ(state, (InstallLocationState{false, (tmp / "Volumes/ravlin/ravlin.app").string()}));
}

TEST(InstallLocation, NearestBundleWithAnExactExtension) {
  testing::TempDir tmp;
  // The search goes upwards from the program and stops at the first bundle, Inner.app. Its parent
  // is Helpers, so it doesn't count as installed even though Outer.app is.
  const auto inner = located(tmp, "Applications/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/helper");
  EXPECT_EQ(inner.bundle_path, (tmp / "Applications/Outer.app/Contents/Helpers/Inner.app").string());
  EXPECT_FALSE(inner.in_applications_dir);
  // The extension must be exactly ".app": another case or a longer ending fails, and a folder
  // named just ".app" has no extension at all.
  EXPECT_EQ(located(tmp, "Applications/Thing.App/Contents/MacOS/x").bundle_path, std::nullopt);
  EXPECT_EQ(located(tmp, "Applications/Thing.apps/Contents/MacOS/x").bundle_path, std::nullopt);
  EXPECT_EQ(located(tmp, "Applications/.app/Contents/MacOS/x").bundle_path, std::nullopt);
}

TEST(InstallLocation, DevelopmentBuildAndUnknownExecutable) {
  testing::TempDir tmp;
  const auto dev = located(tmp, "build/src/main/ravlin");
  EXPECT_EQ(dev, InstallLocationState{});
  // An absent bundle path is left out of the JSON, not written as null.
  EXPECT_EQ(wire::to_text(dev), R"({"inApplicationsDir":false})");
  // A program path that can't be found out gives the same state as a build outside any bundle, not
  // an error.
  const auto unknown = check_install_location(
      {.executable = [] { return Result<std::filesystem::path>(fail("gone")); }});
  EXPECT_EQ(unknown, InstallLocationState{});
}

}  // namespace
}  // namespace ravlin::system::install_location
