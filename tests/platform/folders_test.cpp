/*
 * Derives the per-user folders from a home folder alone and from the environment, where each XDG
 * variable can replace one default.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include "testing/scoped_env.hpp"

namespace ravlin::platform {
namespace {

TEST(Folders, OneFunctionPerFolder) {
  const auto f = UserFolders::under("/home/u");
  // The identifier is appended to the data folder; the other two functions return their base
  // folder without it.
  EXPECT_EQ(app_data_dir(f, "com.halvenbrix.ravlin"), "/home/u/.local/share/com.halvenbrix.ravlin");
  EXPECT_EQ(application_support_dir(f), "/home/u/.local/share");
  EXPECT_EQ(logs_dir(f), "/home/u/.local/state");
}

TEST(Folders, FromEnvironmentFollowsXdgRules) {
  testing::ScopedEnv env;
  env.set("HOME", "/home/u").unset("XDG_DATA_HOME").unset("XDG_STATE_HOME").unset("XDG_CONFIG_HOME");
  EXPECT_EQ(UserFolders::from_environment().value(), UserFolders::under("/home/u"));
  EXPECT_EQ(UserFolders::under("/home/u").config_home, "/home/u/.config");

  // The spaces around /data are trimmed, so data_home is expected to be exactly /data.
  env.set("XDG_DATA_HOME", " /data ").set("XDG_STATE_HOME", "/state").set("XDG_CONFIG_HOME", "/config");
  auto f = UserFolders::from_environment().value();
  EXPECT_EQ(f.home, "/home/u");
  EXPECT_EQ(f.data_home, "/data");
  EXPECT_EQ(f.state_home, "/state");
  EXPECT_EQ(f.config_home, "/config");

  // Relative XDG values are ignored, as the XDG rules say.
  env.set("XDG_DATA_HOME", "rel/data").set("XDG_STATE_HOME", "").set("XDG_CONFIG_HOME", "rel");
  // HOME is still /home/u from the first step, so falling back gives the same folders as before.
  EXPECT_EQ(UserFolders::from_environment().value(), UserFolders::under("/home/u"));
}

}  // namespace
}  // namespace ravlin::platform
