// The updater procedures as the front end calls them, against a release
// server on loopback: the same bodies and texts as their twin commands,
// failures answered as internal errors with the procedure key and no
// command error line.
#include "orpc/updater.hpp"

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "logging/capture.hpp"
#include "orpc/frame.hpp"
#include "platform/updater/release_fixture.hpp"
#include "platform/updater/updater.hpp"
#include "state/preferences.hpp"
#include "wire/json.hpp"

namespace ravlin::orpc {
namespace {

namespace fs = std::filesystem;
using commands::test::CommandHarness;
using testing::ReleaseServer;

// Sends updater calls to a release server run by the test and checks the reply, the installed
// bundle on disk and the stored pin. SetUp puts the old binary in place and registers the
// facility, and publish_release has to run before a version can be found. The main test is one
// sequence whose steps build on each other, so their order matters. The last test uses no fixture
// and registers no facility.
struct UpdaterProcedures : ::testing::Test {
  CommandHarness h;
  ReleaseServer release;
  Router router = [] {
    Router root;
    root.nest("updater", updater::routes());
    return root;
  }();
  // Built from h.tmp, so it has to stay declared after h: members are initialised in declaration
  // order.
  fs::path installed = h.tmp / "Applications/ravlin.app";
  logging::LogCapture logs;

  void SetUp() override {
    testing::write_file(installed / "Contents/MacOS/ravlin", "running 0.33.1");
    ASSERT_TRUE(platform::updater::UpdaterFacility::register_with(h.app, release.config(installed)));
  }
  RpcReply call(std::string_view path, std::string_view input = "null") {
    return handle_rpc(router, h.app, fmt::format(R"({{"path":"{}","input":{{"json":{}}}}})", path, input));
  }
  // Returns the message for the caller to compare, after checking the status and code that the
  // expected failures share. The checks are not fatal, so a wrong status still yields a message,
  // or an empty string if the reply has none.
  std::string failure(std::string_view path, std::string_view input = "null") {
    RpcReply reply = call(path, input);
    EXPECT_EQ(reply.status, 500) << path << ": " << reply.json().dump();
    EXPECT_EQ(reply.json().value("code", ""), "INTERNAL_SERVER_ERROR") << reply.json().dump();
    return reply.json().value("message", "");
  }
  // Version 0.20.0 is served at /0.20.0/ravlin.app.tar.gz with its signature at the same path plus
  // .sig. The signature also goes into the manifest, made over the same archive bytes.
  void publish_release(std::string_view version) {
    const std::string archive = release.pack({{"Contents/MacOS/ravlin", "release " + std::string(version)}});
    const std::string path = "/" + std::string(version) + "/ravlin.app.tar.gz";
    release.serve(path, archive);
    release.serve(path + ".sig", ReleaseServer::base64(release.sign(archive)));
    release.serve("/latest.json", release.manifest(version, path, ReleaseServer::base64(release.sign(archive))));
  }
};

TEST_F(UpdaterProcedures, CheckInstallPinAndClear) {
  EXPECT_EQ(router.keys(),
            (std::vector<std::string>{"updater.checkUpdate", "updater.installUpdate", "updater.installVersion",
                                      "updater.relaunch", "updater.clearPinnedVersion"}));
  // Has to come before the first publish: /latest.json is not served yet, which gives the 404.
  EXPECT_EQ(failure("updater.installUpdate"), "[updater] check failed: the manifest request to " + release.base_url() +
                                                  "/latest.json returned 404 Not Found");
  publish_release("0.34.0");
  RpcReply check = call("updater.checkUpdate");
  ASSERT_EQ(check.status, 200);
  EXPECT_EQ(check.json(), wire::Value::parse(R"({"channel":"stable","notes":"Fixes","version":"0.34.0"})"));
  ASSERT_EQ(call("updater.installUpdate").status, 200);
  EXPECT_EQ(testing::read_file(installed / "Contents/MacOS/ravlin"), "release 0.34.0");
  // The running version is still 0.33.1, so 0.34.0 is offered again until a relaunch.
  EXPECT_EQ(call("updater.checkUpdate").json()["version"], "0.34.0");

  EXPECT_EQ(failure("updater.installVersion", R"({"version":"0.1.0"})"),
            "signature fetch returned HTTP 404 Not Found for version 0.1.0 (does that release exist?)");
  // An empty version gets through the input record and fails inside the procedure, hence 500; a
  // missing one fails the record itself, hence 400.
  EXPECT_EQ(failure("updater.installVersion", R"({"version":""})"), "version cannot be empty");
  EXPECT_EQ(call("updater.installVersion", R"({})").status, 400);  // the input record's missing field
  // Older than the running 0.33.1, so a pinned install has to be able to go backwards.
  publish_release("0.20.0");
  RpcReply pinned = call("updater.installVersion", R"({"version":"0.20.0"})");
  ASSERT_EQ(pinned.status, 200) << pinned.json().dump();
  EXPECT_EQ(pinned.json(), wire::Value(nullptr));
  EXPECT_EQ(state::preferences::try_read(h.app)->pinned_version, "0.20.0");
  EXPECT_EQ(call("updater.clearPinnedVersion").status, 200);
  EXPECT_EQ(state::preferences::try_read(h.app)->pinned_version, std::nullopt);

  EXPECT_TRUE(logs.contains("orpc error"));
  EXPECT_FALSE(logs.contains("command error"));
}

// A plain TEST, because the fixture's SetUp would register the facility. Without it both
// procedures answer 500 with the same text.
TEST(UpdaterProceduresDisabled, FailWithAMessage) {
  CommandHarness h;
  Router root;
  root.nest("updater", updater::routes());
  for (const char* path : {"updater.checkUpdate", "updater.installUpdate"}) {
    RpcReply reply = handle_rpc(root, h.app, fmt::format(R"({{"path":"{}","input":{{"json":null}}}})", path));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.json().value("message", ""),
              "[updater] the updater is not available: it was left out at start-up (RAVLIN_DISABLE_UPDATER=1)");
  }
}

}  // namespace
}  // namespace ravlin::orpc
