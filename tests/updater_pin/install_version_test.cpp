// The pinned install end to end: the signature from the release server on
// loopback, the manifest served on loopback, the updater's download, check
// and swap, and the pinned version in the preferences.
#include "updater_pin/install_version.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "platform/updater/release_fixture.hpp"
#include "platform/updater/updater.hpp"
#include "state/preferences.hpp"
#include "state/state_fixture.hpp"
#include "updater_pin/server.hpp"

namespace ravlin::updater_pin {
namespace {

namespace fs = std::filesystem;
namespace preferences = state::preferences;
using testing::ReleaseServer;
using testing::tree_of;

// Each test gets its own app state, release server and installed bundle. Preferences are left for
// the test to set up, since one test depends on their absence.
struct InstallVersionTest : ::testing::Test {
  testing::StateFixture fx;
  ReleaseServer release;
  // Built from fx.tmp, so fx has to be declared above it.
  fs::path installed = fx.tmp / "Applications/ravlin.app";
  // Serves both as the files written by SetUp and as the expected tree when an install must leave
  // the bundle alone.
  std::map<std::string, std::string> old_bundle = {{"Contents/MacOS/ravlin", "running 0.33.1"}};

  // The updater is pointed at the bundle in the temporary folder, so the swap replaces those
  // files.
  void SetUp() override {
    for (const auto& [rel, text] : old_bundle) testing::write_file(installed / rel, text);
    ASSERT_TRUE(platform::updater::UpdaterFacility::register_with(fx.app, release.config(installed)));
  }

  // An ASSERT in a helper returns from the helper only; a test that calls it goes on after a
  // failed load.
  void manage_preferences() {
    auto loaded = preferences::load_global_observable(fx.app);
    ASSERT_TRUE(loaded) << loaded.error().full_message();
    fx.app.manage(std::make_shared<preferences::PreferencesObservable>(std::move(*loaded)));
  }

  // Publishes a release: its archive and the signature file (the base64 of
  // minisign's signature, as the manifests carry it).
  void publish(std::string_view version, const std::string& archive) {
    // Archive and signature share the version's folder, and the signature's path is the archive's
    // with .sig added. Serving the same path later replaces the content, which the tampering test
    // uses.
    release.serve("/" + std::string(version) + "/ravlin.app.tar.gz", archive);
    release.serve("/" + std::string(version) + "/ravlin.app.tar.gz.sig",
                  ReleaseServer::base64(release.sign(archive)) + "\n");
  }

  // Dereferences the result unchecked; the tests that call it have run manage_preferences first.
  std::optional<std::string> pinned() { return preferences::try_read(fx.app)->pinned_version; }
  std::size_t preference_events() { return fx.events->payloads("global_preferences_changed").size(); }
};

TEST_F(InstallVersionTest, InstallsAnOlderReleaseAndRecordsThePin) {
  manage_preferences();
  // The star is not part of the installed path, as the tree compared below shows.
  publish("0.20.0", release.pack({{"Contents/MacOS/ravlin*", "release 0.20.0"}}));
  // Has to exist before the install, since it is to catch the request line as well as the success
  // line.
  logging::LogCapture logs;

  auto r = install_version_impl(fx.app, "0.20.0");
  ASSERT_TRUE(r) << r.error().full_message();
  // Comparing the whole tree also shows that nothing of the old bundle is left behind.
  EXPECT_EQ(tree_of(installed), (std::map<std::string, std::string>{{"Contents/MacOS/ravlin", "release 0.20.0"}}));
  EXPECT_EQ(pinned(), "0.20.0");
  EXPECT_EQ(preference_events(), 1u);
  // The signature is fetched before the archive, because the manifest handed to the updater must
  // already contain it.
  EXPECT_EQ(release.paths(), (std::vector<std::string>{"/0.20.0/ravlin.app.tar.gz.sig", "/0.20.0/ravlin.app.tar.gz"}));
  EXPECT_TRUE(logs.contains("[developer] install_version requested: 0.20.0"));
  EXPECT_TRUE(logs.contains("[developer] install_version(0.20.0) succeeded"));

  // The same version again: installed again, the preference is not rewritten.
  const auto before = fs::last_write_time(fx.data("global-preferences.json"));
  // A repeated install must neither send a second change event nor touch the preferences file,
  // hence the check of both the count and the write time.
  ASSERT_TRUE(install_version_impl(fx.app, "0.20.0"));
  EXPECT_EQ(preference_events(), 1u);
  EXPECT_EQ(fs::last_write_time(fx.data("global-preferences.json")), before);
}

TEST_F(InstallVersionTest, RefusalsBeforeAnyRequest) {
  manage_preferences();
  struct Case {
    std::string version;
    std::string error;
  };
  // Text of white space alone, a no-break space included, counts as empty, yet spaces around a
  // real version are refused rather than trimmed. Slashes, a question mark and a leading dot are
  // refused too, as the version becomes part of a URL path.
  const std::vector<Case> cases = {
      {"", "version cannot be empty"},
      {" \t\u00a0\n", "version cannot be empty"},
      {"../../etc", "invalid version \"../../etc\""},
      {"0.20.0/../0.19.0", "invalid version"},
      {"0.20.0?x=1", "invalid version"},
      {" 0.20.0 ", "invalid version \" 0.20.0 \""},
      {".hidden", "invalid version"},
  };
  for (const auto& c : cases) {
    auto r = install_version_impl(fx.app, c.version);
    ASSERT_FALSE(r) << c.version;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  // The check comes before the network: not even the signature was requested.
  EXPECT_TRUE(release.requests().empty());
  EXPECT_EQ(pinned(), std::nullopt);
}

TEST_F(InstallVersionTest, AMissingReleaseNamesItsStatusAndVersion) {
  manage_preferences();
  auto r = install_version_impl(fx.app, "0.19.7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "signature fetch returned HTTP 404 Not Found for version 0.19.7 (does that release exist?)");
  // The failure stops the sequence at the signature; the archive is not asked for.
  EXPECT_EQ(release.paths(), std::vector<std::string>{"/0.19.7/ravlin.app.tar.gz.sig"});
  EXPECT_EQ(tree_of(installed), old_bundle);
}

TEST_F(InstallVersionTest, ATamperedArchiveIsNotInstalledNorPinned) {
  manage_preferences();
  const std::string archive = release.pack({{"Contents/MacOS/ravlin", "release 0.20.0"}});
  publish("0.20.0", archive);
  std::string tampered = archive;
  // Flips one bit in the middle, so the size stays the same and only the content differs from what
  // was signed.
  tampered[tampered.size() / 2] ^= 1;
  release.serve("/0.20.0/ravlin.app.tar.gz", tampered);

  auto r = install_version_impl(fx.app, "0.20.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "download_and_install failed: signature verification failed: the file does not match its signature");
  EXPECT_EQ(tree_of(installed), old_bundle);
  EXPECT_EQ(pinned(), std::nullopt);
  // The pin is written only after a successful install, so a refused archive causes no preference
  // event.
  EXPECT_EQ(preference_events(), 0u);
}

// Leaves out manage_preferences on purpose. Saving the pin is the last step and its failure does
// not undo the swap: the caller gets an error although the new release is in place.
TEST_F(InstallVersionTest, UnmanagedPreferencesFailAfterTheInstall) {
  publish("0.20.0", release.pack({{"Contents/MacOS/ravlin", "release 0.20.0"}}));
  auto r = install_version_impl(fx.app, "0.20.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to persist pinned version: GlobalPreferences observable is not managed");
  EXPECT_EQ(tree_of(installed).at("Contents/MacOS/ravlin"), "release 0.20.0");
}

TEST_F(InstallVersionTest, ALeftOutUpdaterIsReportedAndNothingIsFetched) {
  // SetUp registered an updater with fx.app only, so this second app has none.
  testing::StateFixture bare;
  auto r = install_version_impl(bare.app, "0.20.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string(kUpdaterUnavailable));
  EXPECT_TRUE(release.requests().empty());
}

}  // namespace
}  // namespace ravlin::updater_pin
