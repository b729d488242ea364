// The update commands through the dispatcher, against a release server on
// loopback, with the updater registered as at start-up (or left out).
#include "commands/updater.hpp"

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "logging/capture.hpp"
#include "platform/exit.hpp"
#include "platform/updater/release_fixture.hpp"
#include "platform/updater/updater.hpp"
#include "state/preferences.hpp"
#include "testing/run.hpp"
#include "updater_pin/install_version.hpp"

namespace ravlin::commands::updater {
namespace {

namespace fs = std::filesystem;
using test::CommandHarness;
using testing::ReleaseServer;
using testing::tree_of;

Answer error(std::string text) { return std::unexpected(std::move(text)); }

// Gives each test an installed bundle on disk, a loopback release server and an updater registered
// to connect the two. Tests publish releases on the server, call commands through the harness and
// compare the bundle's files with old_bundle.
struct UpdateCommands : ::testing::Test {
  CommandHarness h;
  ReleaseServer release;
  // Built from h.tmp, so h has to stay declared above it: members are initialized in the order of
  // declaration.
  fs::path installed = h.tmp / "Applications/ravlin.app";
  std::map<std::string, std::string> old_bundle = {{"Contents/MacOS/ravlin", "running 0.33.1"}};

  void SetUp() override {
    for (const auto& [rel, text] : old_bundle) testing::write_file(installed / rel, text);
    ASSERT_TRUE(platform::updater::UpdaterFacility::register_with(h.app, release.config(installed)));
  }

  // Publishes `version` in the channel's manifest at `manifest_path`.
  std::string publish(std::string_view version, std::string manifest_path = "/latest.json",
                      std::optional<std::string> notes = std::string("Fixes")) {
    // The archive is signed as packed and the signature goes into the manifest, so the two match
    // until a test serves other bytes under the same path. Publishing again with the same manifest
    // path replaces the earlier release. The archive is returned for tests that want to alter it.
    const std::string archive = release.pack({{"Contents/MacOS/ravlin", "release " + std::string(version)}});
    const std::string path = "/" + std::string(version) + "/ravlin.app.tar.gz";
    release.serve(path, archive);
    release.serve(manifest_path, release.manifest(version, path, ReleaseServer::base64(release.sign(archive)), notes));
    return archive;
  }

  void channel(shared_types::UpdateChannel c) {
    ASSERT_TRUE(state::preferences::write(h.app, [c](auto& p) { p.update_channel = c; }));
  }
};

TEST_F(UpdateCommands, CheckAnswersTheChannelsNewerVersion) {
  publish("0.34.0");
  EXPECT_EQ(h.call("check_update"), Answer(R"({"channel":"stable","version":"0.34.0","notes":"Fixes"})"));
  // The same version as the one installed is not an update, so the answer is null and not an
  // error.
  publish("0.33.1");
  EXPECT_EQ(h.call("check_update"), Answer("null"));

  // The develop channel has a manifest of its own.
  channel(shared_types::UpdateChannel::Develop);
  publish("0.35.0-beta.1", "/channels/develop/latest.json", std::nullopt);
  EXPECT_EQ(h.call("check_update"), Answer(R"({"channel":"develop","version":"0.35.0-beta.1","notes":null})"));
  EXPECT_EQ(release.paths().back(), "/channels/develop/latest.json");
  // Checks just look: after three of them the bundle is as SetUp wrote it.
  EXPECT_EQ(tree_of(installed), old_bundle);

  // Without managed preferences the stable channel is used.
  CommandHarness unmanaged(false);
  // This harness needs an updater of its own, since the fixture registered one with h.app alone.
  // It uses the same server and bundle path, so what differs is the missing preferences.
  ASSERT_TRUE(platform::updater::UpdaterFacility::register_with(unmanaged.app, release.config(installed)));
  publish("0.34.0");
  EXPECT_EQ(unmanaged.call("check_update"), Answer(R"({"channel":"stable","version":"0.34.0","notes":"Fixes"})"));
  EXPECT_EQ(release.paths().back(), "/latest.json");
}

TEST_F(UpdateCommands, InstallReplacesTheBundleOnlyWithAVerifiedArchive) {
  logging::LogCapture logs;
  // Nothing has been published at this point, so the manifest request itself fails.
  EXPECT_EQ(h.call("install_update"), error("[updater] check failed: the manifest request to " + release.base_url() +
                                            "/latest.json returned 404 Not Found"));
  // Older than the installed 0.33.1. Unlike the check command, which answers null when there is
  // nothing newer, the install command reports an error.
  publish("0.33.0");
  EXPECT_EQ(h.call("install_update"), error("[updater] no update available"));

  // A tampered archive under a good signature.
  std::string archive = publish("0.34.0");
  // One flipped bit is enough. The manifest still carries the signature of the archive as it was
  // packed, so the download succeeds and the verification fails.
  archive[archive.size() / 2] ^= 1;
  release.serve("/0.34.0/ravlin.app.tar.gz", archive);
  EXPECT_EQ(h.call("install_update"), error("[updater] download_and_install failed: signature verification failed: "
                                            "the file does not match its signature"));
  EXPECT_EQ(tree_of(installed), old_bundle);
  // Covers the three failures so far: they reach the caller as answers and are not logged as
  // command errors.
  EXPECT_FALSE(logs.contains("command error"));

  // Serves an unaltered archive and a matching manifest under the same paths again, so this
  // install goes through.
  publish("0.34.0");
  EXPECT_EQ(h.call("install_update"), Answer("null"));
  EXPECT_EQ(tree_of(installed).at("Contents/MacOS/ravlin"), "release 0.34.0");
}

TEST_F(UpdateCommands, PinnedInstallAndClear) {
  const std::string archive = release.pack({{"Contents/MacOS/ravlin", "release 0.20.0"}});
  release.serve("/0.20.0/ravlin.app.tar.gz", archive);
  // A pinned install works without a manifest, none being published yet: it takes the archive by
  // version and its signature from the .sig file beside it. That also lets it go back to 0.20.0,
  // which is older than the installed version.
  release.serve("/0.20.0/ravlin.app.tar.gz.sig", ReleaseServer::base64(release.sign(archive)));

  EXPECT_FALSE(h.call("install_version", "{}"));  // the frame's argument error
  EXPECT_EQ(h.call("install_version", R"({"version":"  "})"), error("version cannot be empty"));
  // The missing release is noticed at the signature request, which is why the message speaks of
  // the signature and not of the archive.
  EXPECT_EQ(h.call("install_version", R"({"version":"0.1.9"})"),
            error("signature fetch returned HTTP 404 Not Found for version 0.1.9 (does that release exist?)"));
  EXPECT_EQ(h.call("install_version", R"({"version":"0.20.0"})"), Answer("null"));
  EXPECT_EQ(tree_of(installed).at("Contents/MacOS/ravlin"), "release 0.20.0");
  // The install also records the version as pinned, in the preferences that clear_pinned_version
  // resets below.
  EXPECT_EQ(state::preferences::try_read(h.app)->pinned_version, "0.20.0");

  // A check after a pinned install offers the channel's newest as usual.
  publish("0.34.0");
  EXPECT_EQ(h.call("check_update"), Answer(R"({"channel":"stable","version":"0.34.0","notes":"Fixes"})"));

  h.events->clear();
  EXPECT_EQ(h.call("clear_pinned_version"), Answer("null"));
  EXPECT_EQ(state::preferences::try_read(h.app)->pinned_version, std::nullopt);
  EXPECT_EQ(h.events->payloads("global_preferences_changed").size(), 1u);
  const auto file = h.data("global-preferences.json");
  // The second clear finds no pin. It must neither rewrite the file nor send another event, so the
  // time stays the same and the count stays at 1.
  const auto written = fs::last_write_time(file);
  EXPECT_EQ(h.call("clear_pinned_version"), Answer("null"));
  EXPECT_EQ(h.events->payloads("global_preferences_changed").size(), 1u);
  EXPECT_EQ(fs::last_write_time(file), written);

  CommandHarness unmanaged(false);
  EXPECT_EQ(unmanaged.call("clear_pinned_version"),
            error("failed to clear pinned version: GlobalPreferences observable is not managed"));
}

// Without an updater the commands answer with the shared text. The check and install commands put
// "[updater] " in front of it, while install_version returns it bare.
TEST(UpdateCommandsDisabled, EveryUpdaterCommandSaysSo) {
  CommandHarness h;  // no updater registered, as with RAVLIN_DISABLE_UPDATER=1
  const std::string text = std::string(updater_pin::kUpdaterUnavailable);
  EXPECT_EQ(h.call("check_update"), error("[updater] " + text));
  EXPECT_EQ(h.call("install_update"), error("[updater] " + text));
  EXPECT_EQ(h.call("install_version", R"({"version":"0.20.0"})"), error(text));
}

// Puts a script named "open" in a temporary folder, in place of the system's command, and has it
// write down its arguments. The tests then see what would have been launched without starting an
// application.
struct Relaunch : ::testing::Test {
  CommandHarness h;
  fs::path bin = h.tmp / "bin";
  fs::path record = h.tmp / "open-args";
  process::Environment env;

  void SetUp() override {
    fs::create_directories(bin);
    // Writes one argument per line, so "-n" and the bundle path end up as two lines in the record
    // file.
    testing::write_script(bin, "open", "printf '%s\\n' \"$@\" > '" + record.string() + "'\n");
    // PATH names just this folder, so a search through it finds the script and not the real
    // command.
    env["PATH"] = bin.string();
  }
  std::optional<int> exit_code() { return platform::ExitRequests::of(h.app)->requested(); }
};

TEST_F(Relaunch, OpensTheBundleAsANewInstanceAndExits) {
  const fs::path bundle = h.tmp / "Applications/ravlin.app";
  logging::LogCapture logs;
  // The bundle is derived from the executable's path by going up three levels: from ravlin past
  // MacOS and Contents to ravlin.app.
  auto r = relaunch_bundle(h.app, bundle / "Contents/MacOS/ravlin", env);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(exit_code(), 0);
  // The record is written by a separate process, so the application's tasks are waited for before
  // the file is read.
  h.app.tasks().wait_idle();
  EXPECT_EQ(testing::read_file(record), "-n\n" + bundle.string() + "\n");
  EXPECT_TRUE(logs.contains("[updater] relaunching updated app bundle: \"" + bundle.string() + "\""));
}

TEST_F(Relaunch, FailuresLeaveTheApplicationRunning) {
  struct Case {
    // A Result and not a plain path, so that a failed lookup of the running executable can be
    // passed in like the other cases.
    Result<fs::path> executable;
    process::Environment env;
    std::string error;
  };
  // The folder is not created, so the search for "open" finds nothing and the launch itself fails.
  process::Environment no_open{{"PATH", (h.tmp / "empty").string()}};
  // In order: two paths with too few parents to hold a bundle, a failed executable lookup, a
  // bundle name whose bytes are not valid UTF-8, and a launch command that cannot be found.
  const std::vector<Case> cases = {
      {fs::path("/ravlin"), env, "[updater] cannot derive .app bundle path from executable path: \"/ravlin\""},
      {fs::path("ravlin"), env, "[updater] cannot derive .app bundle path from executable path: \"ravlin\""},
      {fail("No such file or directory (os error 2)"), env,
       "[updater] failed to resolve current executable path: No such file or directory (os error 2)"},
      {fs::path("/x/\xff\xfe.app/Contents/MacOS/ravlin"), env,
       "[updater] app bundle path contains non-UTF-8 characters"},
      {fs::path("/Applications/ravlin.app/Contents/MacOS/ravlin"), no_open,
       "[updater] failed to open updated bundle via 'open -n': No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = relaunch_bundle(h.app, c.executable, c.env);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Exit may be requested just after a successful launch; otherwise the user would be left with no
  // running application. The absent record shows that the script did not run in the earlier cases
  // either, though it was within reach.
  EXPECT_EQ(exit_code(), std::nullopt);
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace ravlin::commands::updater
