/*
 * Checks how the sync agent's status is put together from two independent facts: a plist file in
 * the home's LaunchAgents folder and the result of `launchctl print`. A script in a temporary
 * folder plays launchctl, so the test decides what it answers.
 */
#include "privileged_helper/sync_agent.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/run.hpp"
#include "testing/temp_dir.hpp"
#include "wire/codec.hpp"

namespace ravlin::privileged_helper::sync_agent {
namespace {

TEST(SyncAgentStatus, InstalledIsTheFileAndLoadedIsWhatLaunchctlPrintSays) {
  testing::TempDir tmp("ravlin-agent-status");
  // The script prints the same service text either way and differs only in its exit code, 0 when
  // the file `loaded` exists and 113 otherwise. The status therefore has to go by the code, not by
  // the output.
  const auto launchctl = testing::write_script(tmp / "bin", "launchctl",
                                               "echo \"$*\" >> '" + (tmp / "calls").string() +
                                                   "'\n"
                                                   "echo 'service = {...}'\n"
                                                   "[ -e '" +
                                                   (tmp / "loaded").string() + "' ] && exit 0\nexit 113\n");
  const SyncAgentHost host{tmp / "home", launchctl};
  const auto plist = tmp / "home/Library/LaunchAgents/com.halvenbrix.ravlin.sync-agent.plist";
  EXPECT_EQ(plist_path(host), plist);

  struct Case {
    bool file, folder, loaded;
    bool installed;
  };
  // In the last case a folder sits at the plist path: it does not count as installed, yet loaded
  // stays true.
  for (const auto& c : std::vector<Case>{{false, false, false, false},
                                         {true, false, false, true},
                                         {true, false, true, true},
                                         {false, true, true, false}}) {
    std::filesystem::remove_all(plist);
    std::filesystem::remove(tmp / "loaded");
    if (c.file) tmp.write("home/Library/LaunchAgents/com.halvenbrix.ravlin.sync-agent.plist", "<plist/>");
    if (c.folder) std::filesystem::create_directories(plist);
    if (c.loaded) tmp.write("loaded", "");
    EXPECT_EQ(status(host), (SyncAgentStatus{"com.halvenbrix.ravlin.sync-agent", c.installed, c.loaded, plist.string(),
                                             std::nullopt}));
  }
  // The script appends a line for each call, so only the first one is compared.
  EXPECT_EQ(tmp.read("calls").substr(0, tmp.read("calls").find('\n')),
            "print gui/" + std::to_string(::getuid()) + "/com.halvenbrix.ravlin.sync-agent");
  // A launchctl that cannot run counts as not loaded.
  tmp.write("loaded", "");
  // With the marker present the script would exit with 0, so false can come only from the program
  // not starting.
  EXPECT_FALSE(status(SyncAgentHost{tmp / "home", tmp / "none"}).loaded);
  EXPECT_EQ(wire::to_text(status(SyncAgentHost{tmp / "home", tmp / "none"})),
            R"({"label":"com.halvenbrix.ravlin.sync-agent","installed":false,"loaded":false,"plistPath":")" +
                plist.string() + R"(","detail":null})");
}

}  // namespace
}  // namespace ravlin::privileged_helper::sync_agent
