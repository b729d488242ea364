// The self-updater against a release server on loopback: manifests, the
// download, both signature checks and the swap of the installed bundle.
#include "platform/updater/updater.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/updater/release_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::platform::updater {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseServer;
using testing::tree_of;

// Builds an update by hand, so a test can pair any address with any signature without going
// through a manifest and check().
Update update_at(std::string url, std::string signature) {
  Update update;
  update.version = "0.34.0";
  update.download_url = std::move(url);
  update.signature = std::move(signature);
  return update;
}

// Gives each test its own release server and a folder holding an old bundle. apps is declared
// before installed, whose initializer uses it. The bundle sits alone in apps, so anything an
// update leaves beside it can be seen.
struct UpdaterTest : ::testing::Test {
  ReleaseServer release;
  testing::TempDir apps{"ravlin-apps"};
  fs::path installed = apps / "ravlin.app";
  std::map<std::string, std::string> old_bundle = {{"Contents/MacOS/ravlin", "old program"},
                                                   {"Contents/Info.plist", "old info"}};

  void SetUp() override {
    for (const auto& [rel, text] : old_bundle) testing::write_file(installed / rel, text);
  }

  // The facility lives only until this returns, so the updater handed out has to work without it.
  // Tests pass another running version to change what counts as newer.
  Updater updater(std::string current = "0.33.1") {
    UpdaterFacility facility(release.config(installed, std::move(current)));
    auto built = facility.builder().build();
    EXPECT_TRUE(built) << built.error().full_message();
    return std::move(*built);
  }

  // Publishes `version` with an archive of the files, signed with the key,
  // as the stable manifest; answers the archive.
  std::string publish(std::string_view version, const std::map<std::string, std::string>& files,
                      std::optional<std::string> notes = std::string("Fixes")) {
    const std::string archive = release.pack(files);
    const std::string path = "/" + std::string(version) + "/ravlin.app.tar.gz";
    release.serve(path, archive);
    // Replaces any manifest published earlier. The signature is made over the very bytes served
    // above, and base64 turns its several lines into one string for the manifest.
    release.serve("/latest.json",
                  release.manifest(version, path, ReleaseServer::base64(release.sign(archive)), std::move(notes)));
    return archive;
  }

  // Nothing but the installed bundle is left in its folder.
  void expect_no_leftovers() {
    // Lists the direct entries of apps. A download, unpacking folder or backup left beside the
    // bundle would add a name and break the equality.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(apps.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"ravlin.app"});
  }
};

TEST_F(UpdaterTest, ANewerVersionIsOfferedAndAnOlderOrEqualOneIsNot) {
  publish("0.34.0", {{"Contents/MacOS/ravlin", "new"}});
  auto found = updater().check();
  ASSERT_TRUE(found) << found.error().full_message();
  // The result has two layers: the outer one tells whether the check worked, the inner one whether
  // there is an update. Having nothing newer is a success with an empty inner value.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.34.0");
  EXPECT_EQ((*found)->notes, "Fixes");
  EXPECT_EQ((*found)->download_url, release.base_url() + "/0.34.0/ravlin.app.tar.gz");
  // The check alone must not fetch the archive. This has to come before the checks below, as the
  // server's list of requests keeps growing.
  EXPECT_EQ(release.paths(), std::vector<std::string>{"/latest.json"});

  // Equal, one patch newer and one major newer than the published 0.34.0.
  for (const char* running : {"0.34.0", "0.34.1", "1.0.0"}) {
    auto none = updater(running).check();
    ASSERT_TRUE(none) << none.error().full_message();
    EXPECT_FALSE(none->has_value()) << running;
  }
  // A pre-release of the offered version runs older than it.
  EXPECT_TRUE(updater("0.34.0-rc.1").check()->has_value());

  // 0.35.0 is newer than the default 0.33.1, so an update is offered, and missing notes must come
  // through as no value rather than as an empty text.
  publish("0.35.0", {{"a", "b"}}, std::nullopt);
  EXPECT_EQ(updater().check()->value().notes, std::nullopt);
}

TEST_F(UpdaterTest, UnusableManifestsFailTheCheck) {
  struct Case {
    std::optional<std::string> manifest;  // none: 404
    int status;
    std::string error;
  };
  const std::string sig = "c2ln";
  // The cases go from the HTTP status through JSON syntax and shape to single fields. Where the
  // platform entry is at stake the version is 1.0.0, newer than the running 0.33.1, because an
  // older one would end the check without an error.
  const std::vector<Case> cases = {
      {std::nullopt, 404, "returned 404 Not Found"},
      {"oops", 500, "returned 500 Internal Server Error"},
      {"{\"version\":", 200, "invalid manifest: EOF while parsing"},
      {"[]", 200, "invalid manifest: not a JSON object"},
      {"{\"notes\":\"x\"}", 200, "invalid manifest: \"version\" is missing"},
      {"{\"version\":\"soon\"}", 200, "invalid manifest: 'soon' is not a version"},
      {"{\"version\":\"1.0.0\",\"platforms\":{\"linux-x86_64\":{\"url\":\"u\",\"signature\":\"s\"}}}", 200,
       "the manifest offers version 1.0.0 but no download for the platform \"darwin-aarch64\""},
      {"{\"version\":\"1.0.0\",\"platforms\":{\"darwin-aarch64\":{\"url\":\"u\"}}}", 200,
       "invalid manifest: platform \"darwin-aarch64\": \"signature\" is missing"},
  };
  for (const auto& c : cases) {
    if (c.manifest) {
      release.serve("/latest.json", *c.manifest, c.status);
    } else {
      // The path is overwritten in every round, so no case sees the manifest of the one before.
      release.serve("/latest.json", "", 404);
    }
    auto r = updater().check();
    ASSERT_FALSE(r) << c.error;
    EXPECT_NE(fmt::format("{}", r.error()).find(c.error), std::string::npos) << r.error().full_message();
  }
  // An old manifest needs no download for this platform.
  release.serve("/latest.json", "{\"version\":\"0.1.0\",\"platforms\":{}}");
  // 0.1.0 is older than the running 0.33.1, so the empty platform list must not turn this into a
  // failure.
  EXPECT_FALSE(updater().check()->has_value());
}

TEST_F(UpdaterTest, ManifestAddressesMustBeHttpsOrLoopback) {
  UpdaterFacility facility(release.config(installed));
  for (const char* ok : {"https://releases.example.com/latest.json", "http://127.0.0.1:9/m.json",
                         "http://localhost:9/m.json", "http://[::1]:9/m.json", "http://127.1.2.3/m.json"}) {
    EXPECT_TRUE(facility.with_manifest_urls({ok})) << ok;
  }
  struct Case {
    std::vector<std::string> urls;
    std::string error;
  };
  // One bad address refuses the whole list, even after a good one. Being on loopback excuses plain
  // http but not ftp. The last host merely begins like a loopback address, so comparing prefixes
  // would wrongly let it in.
  const std::vector<Case> refused = {
      {{}, "no manifest URL given"},
      {{"not a url"}, "invalid manifest URL"},
      {{"http://releases.example.com/latest.json"}, "only https, or plain http to this machine, is allowed"},
      {{"https://ok.example.com/x.json", "ftp://127.0.0.1/x.json"}, "only https"},
      {{"http://127.0.0.1.example.com/x.json"}, "only https"},
  };
  for (const auto& c : refused) {
    auto r = facility.with_manifest_urls(c.urls);
    ASSERT_FALSE(r);
    EXPECT_NE(fmt::format("{}", r.error()).find(c.error), std::string::npos) << r.error().full_message();
  }
  // The release server of a registered facility follows the same rule.
  auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(apps.path())});
  auto config = release.config(installed);
  config.release_base_url = "http://releases.example.com";
  // A refused registration must leave nothing behind: of() still answers null, and the same app
  // can then register with a good configuration.
  EXPECT_FALSE(UpdaterFacility::register_with(app, config));
  EXPECT_EQ(UpdaterFacility::of(app), nullptr);
  EXPECT_TRUE(UpdaterFacility::register_with(app, release.config(installed)));
  EXPECT_NE(UpdaterFacility::of(app), nullptr);
  app.shutdown();
}

TEST_F(UpdaterTest, BuildingNeedsAUsableKeyAndVersion) {
  auto config = release.config(installed);
  struct Case {
    std::string key;
    std::string version;
    std::string error;
  };
  // The same configuration is reused with key and version overwritten. An absent key gets a
  // message of its own, apart from an unreadable one, and the last case has a good key so that
  // building gets as far as the version.
  for (const auto& c : std::vector<Case>{{"", "0.33.1", "no update public key is configured"},
                                         {"bm90IGEga2V5", "0.33.1", "invalid update public key"},
                                         {release.key().public_base64, "dev", "invalid running version"}}) {
    config.public_key = c.key;
    config.current_version = c.version;
    auto r = UpdaterFacility(config).builder().build();
    ASSERT_FALSE(r);
    EXPECT_NE(fmt::format("{}", r.error()).find(c.error), std::string::npos) << r.error().full_message();
  }
}

TEST_F(UpdaterTest, AVerifiedArchiveReplacesTheInstalledBundle) {
  // The new bundle has no Contents/Info.plist although the old one does, which lets the test tell
  // replacing from merging.
  publish("0.34.0", {{"Contents/MacOS/ravlin*", "new program"}, {"Contents/Resources/data.txt", "data"}});
  auto u = updater();
  auto found = u.check();
  ASSERT_TRUE(found && found->has_value());
  auto installed_now = u.download_and_install(**found);
  ASSERT_TRUE(installed_now) << installed_now.error().full_message();
  // The maps must be equal in full, so a file left over from the old bundle fails here as much as
  // a missing new one.
  EXPECT_EQ(tree_of(installed), (std::map<std::string, std::string>{{"Contents/MacOS/ravlin", "new program"},
                                                                    {"Contents/Resources/data.txt", "data"}}));
  // All three execute bits must survive packing, unpacking and the swap; without them the
  // installed program could not be started.
  EXPECT_EQ(testing::file_mode(installed / "Contents/MacOS/ravlin") & 0111, 0111);
  expect_no_leftovers();

  // Nothing installed yet: the bundle is put in place.
  fs::remove_all(installed);
  // Reuses the update found earlier. With the old bundle gone there is nothing to move aside, and
  // the installation must not depend on it.
  ASSERT_TRUE(u.download_and_install(**found));
  EXPECT_EQ(tree_of(installed).at("Contents/MacOS/ravlin"), "new program");
  expect_no_leftovers();
}

TEST_F(UpdaterTest, AFailedDownloadOrCheckLeavesTheInstalledBundleAsItWas) {
  const std::string archive = release.pack({{"Contents/MacOS/ravlin", "evil"}});
  // Signs the untouched archive with the configured key, so cases using it can fail only for
  // another reason.
  const std::string good_sig = ReleaseServer::base64(release.sign(archive));
  std::string tampered = archive;
  // Flips one bit in the middle byte. The size stays the same, leaving the signature to reveal the
  // change.
  tampered[tampered.size() / 2] ^= 0x20;
  const auto other_key = release.make_key("other");
  release.serve("/good.tar.gz", archive);
  release.serve("/tampered.tar.gz", tampered);
  release.serve("/gone.tar.gz", "", 404);

  struct Case {
    std::string name;
    std::string url;
    std::string signature;
    std::string error;
  };
  // Each case has one thing wrong. Under "wrong key" the signature does fit the archive but comes
  // from a key the updater is not configured with. The last case has a good signature, yet its
  // address is refused by the rule that also holds for manifests.
  const std::vector<Case> cases = {
      {"tampered archive", release.base_url() + "/tampered.tar.gz", good_sig,
       "signature verification failed: the file does not match its signature"},
      {"wrong key", release.base_url() + "/good.tar.gz", ReleaseServer::base64(release.sign(archive, other_key)),
       "the signature was made with key"},
      {"not a signature", release.base_url() + "/good.tar.gz", "bm8=", "invalid update signature"},
      {"download status", release.base_url() + "/gone.tar.gz", good_sig,
       "Download request failed with status: 404 Not Found"},
      {"plain http elsewhere", "http://releases.example.com/good.tar.gz", good_sig, "only https"},
  };
  // One updater serves all the cases, so a failed attempt must not spoil the next.
  auto u = updater();
  for (const auto& c : cases) {
    const Update update = update_at(c.url, c.signature);
    auto r = u.download_and_install(update);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(fmt::format("{}", r.error()).find(c.error), std::string::npos)
        << c.name << ": " << r.error().full_message();
    // Checked after every case, so damage is blamed on the attempt that did it and not on a later
    // one.
    EXPECT_EQ(tree_of(installed), old_bundle) << c.name;
    expect_no_leftovers();
  }
}

TEST_F(UpdaterTest, ArchivesThatLeaveTheirFolderAreRefused) {
  testing::TempDir src{"ravlin-archive-src"};
  testing::write_file(src / "ravlin.app/Contents/MacOS/ravlin", "new");
  testing::write_file(src / "other.app/x", "x");
  fs::create_symlink("/etc", src / "ravlin.app/escape");
  testing::write_file(src / "loose.txt", "x");

  struct Case {
    std::string name;
    std::vector<std::string> members;
    std::string error;
  };
  // Two cases use tar options to get names tar would not normally write. The transform turns
  // "ravlin.app/Contents/MacOS/ravlin" into "ravlin.app/../../outside/Contents/MacOS/ravlin", with
  // commas as delimiters because the paths hold slashes. --absolute-names keeps the leading slash
  // that tar otherwise strips.
  const std::vector<Case> cases = {
      {"two folders", {"ravlin.app", "other.app"}, "must hold one folder"},
      {"a loose file", {"loose.txt"}, "must hold one folder, not the file 'loose.txt'"},
      {"dot-dot", {"--transform=s,^ravlin.app,ravlin.app/../../outside,", "ravlin.app"}, "leaves the archive"},
      {"absolute", {"--absolute-names", (src / "ravlin.app").string()}, "absolute name"},
  };
  auto u = updater();
  for (const auto& c : cases) {
    const std::string archive = release.pack_raw(src.path(), c.members);
    release.serve("/bad.tar.gz", archive);
    // The archives are properly signed with the configured key, so the refusal has to come from
    // their layout and not from the signature check.
    const Update update = update_at(release.base_url() + "/bad.tar.gz", ReleaseServer::base64(release.sign(archive)));
    auto r = u.download_and_install(update);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(fmt::format("{}", r.error()).find(c.error), std::string::npos)
        << c.name << ": " << r.error().full_message();
    EXPECT_EQ(tree_of(installed), old_bundle) << c.name;
    expect_no_leftovers();
    // Looks beside the apps folder, one level above what expect_no_leftovers() lists, for a file
    // that climbed out through the dot-dot name.
    EXPECT_FALSE(fs::exists(apps.path().parent_path() / "outside")) << c.name;
  }

  // A link inside the bundle is kept as a link; nothing is written through it.
  testing::write_file(src / "linked/ravlin.app/Contents/x", "x");
  fs::create_symlink("/etc", src / "linked/ravlin.app/etc-link");
  // Packing from inside "linked" makes ravlin.app the single top folder, as an acceptable archive
  // needs.
  const std::string archive = release.pack_raw(src / "linked", {"ravlin.app"});
  release.serve("/linked.tar.gz", archive);
  ASSERT_TRUE(u.download_and_install(
      update_at(release.base_url() + "/linked.tar.gz", ReleaseServer::base64(release.sign(archive)))));
  // tree_of() shows a link by its target, so this fails if the link was dropped, copied as a
  // folder or pointed elsewhere. The old files must be gone as well.
  EXPECT_EQ(tree_of(installed), (std::map<std::string, std::string>{{"Contents/x", "x"}, {"etc-link", "-> /etc"}}));
}

}  // namespace
}  // namespace ravlin::platform::updater
