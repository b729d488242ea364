// The feedback, nix, permissions and system groups as the front end calls
// them: a loopback feedback endpoint that checks the device key, a login
// shell whose PATH holds fake `nix` and `darwin-rebuild`, and a temporary home.
#include "orpc/machine.hpp"

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "feedback/feedback_fixture.hpp"
#include "logging/capture.hpp"
#include "orpc/app_router.hpp"
#include "orpc/caller.hpp"
#include "state/nix_install_state.hpp"
#include "storage/secrets.hpp"
#include "system/nix/fixture.hpp"
#include "testing/run.hpp"
#include "wire/json.hpp"

namespace ravlin::orpc {
namespace {

namespace fs = std::filesystem;
using commands::test::CommandHarness;
using ravlin::feedback::testing::FakeFeedbackServer;
using ravlin::feedback::testing::kDeviceKey;
using test::errors_logged;

// Each test gets its own application harness, and the caller p runs procedures of the complete app
// router on that application. The member order counts: p is initialised from router and h.app, so
// both have to be declared before it.
struct MachineProcedures : ::testing::Test {
  CommandHarness h;
  Router router = app_router();
  test::Caller p{router, h.app};
};

TEST_F(MachineProcedures, RegisteredInOrder) {
  std::vector<std::string> ours;
  // Filtering keeps the router's own key order, so the comparison below pins both the names in
  // these four groups and the sequence of their registration.
  for (const auto& key : router.keys())
    for (std::string_view group : {"system.", "feedback.", "permissions.", "nix."})
      if (key.starts_with(group)) ours.push_back(key);
  EXPECT_EQ(ours, (std::vector<std::string>{"system.installLocation", "feedback.gatherMetadata", "feedback.isAvailable",
                                            "feedback.submit", "permissions.get", "permissions.refresh",
                                            "permissions.request", "nix.check", "nix.installState"}));
}

TEST_F(MachineProcedures, FeedbackDeliversQueuesOrRefuses) {
  FakeFeedbackServer server;
  h.env.set("VITE_SERVER_URL", server.origin());
  // The delivery below is expected to carry an empty dsn, so this variable must not be set.
  h.env.unset("SUBMITTED_FEEDBACK_DSN");
  EXPECT_EQ(p.ok("feedback.isAvailable"), wire::Value(false));  // no device key yet
  logging::LogCapture logs;
  // The input is a JSON string whose text is {}, so it passes the input check and the call fails
  // on the missing device key. One failure gives two log lines, one from the command and one from
  // the procedure layer.
  EXPECT_EQ(p.failure("feedback.submit", R"("{}")"), "Sign in before sending feedback");
  EXPECT_EQ(errors_logged(logs, "command error"), 1u);
  EXPECT_EQ(errors_logged(logs, "orpc error"), 1u);

  // Storing the key is what turns isAvailable from false to true. The deliveries below depend on
  // it, hence the assertion that ends the test.
  ASSERT_TRUE(storage::secrets::set_secret_pref(h.app, storage::secrets::kRavlinDeviceApiKey, kDeviceKey));
  EXPECT_EQ(p.ok("feedback.isAvailable"), wire::Value(true));
  // The input is the payload text itself; text that is not JSON goes as a general report.
  EXPECT_EQ(p.ok("feedback.submit", R"("plain words")"), wire::Value(true));
  // Exactly one body also shows that the submit refused for lack of a key sent nothing to the
  // server.
  EXPECT_EQ(server.bodies(), std::vector<std::string>{R"({"dsn":"","text":"plain words","type":"general"})"});
  EXPECT_TRUE(logs.contains("[feedback] Payload preview is invalid JSON"));
  // A rejected delivery is queued and answers false; the call succeeds.
  server.answer({500, 500});
  EXPECT_EQ(p.ok("feedback.submit", R"("{\"type\":\"bug\",\"text\":\"hi\"}")"), wire::Value(false));
  // A single entry shows that neither the refused submit nor the delivered one was queued, just
  // the one the server rejected.
  const wire::Value queued = wire::Value::parse(testing::read_file(h.data("report.json")));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["failureReason"], "server error");
  EXPECT_EQ(p.call("feedback.submit", R"({"payload":"x"})").status, 400);  // not a string

  // With every share switch off, systemInfo is null, while panicDetails is present although no
  // switch names it.
  const wire::Value metadata = p.ok(
      "feedback.gatherMetadata",
      R"({"request":{"feedbackType":"bug","share":{"currentAppState":false,"systemInfo":false,)"
      R"("usageStats":false,"evolutionLog":false,"changedNixFiles":false,"aiProviderModelInfo":false,)"
      R"("buildErrorOutput":false,"flakeInputsSnapshot":false,"appLogs":false}}})");
  EXPECT_EQ(metadata["systemInfo"], nullptr);
  EXPECT_TRUE(metadata.contains("panicDetails"));
  // The share object is required: leaving it out is an input error, not a request with default
  // switches.
  EXPECT_EQ(p.call("feedback.gatherMetadata", R"({"request":{"feedbackType":"bug"}})").status, 400);
  // The capture has run since before the key was stored, so this covers the delivered and the
  // rejected submit: the device key must not reach a log line.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find(kDeviceKey), std::string::npos) << line.message;
}

TEST_F(MachineProcedures, NixCheckAndState) {
  ravlin::system::nix::test::NixSandbox sandbox;
  sandbox.use_fake_bin();
  // This folder joins the login shell's PATH while still empty. The first check therefore finds no
  // nix, and the script written later is found without changing the profile.
  const auto login_bin = sandbox.root() / "login-bin";
  fs::create_directories(login_bin);
  sandbox.login_profile("PATH=\"" + login_bin.string() + ":" + sandbox.tools().string() + "\"\n");
  const wire::Value before = p.ok("nix.installState");
  // Before the first check the answer may lack the field or hold null, but it must not claim true
  // or false.
  EXPECT_FALSE(before.contains("installed") && !before["installed"].is_null()) << before.dump();

  EXPECT_EQ(p.ok("nix.check"),
            wire::Value::parse(R"({"installed":false,"version":null,"darwinRebuildAvailable":false})"));
  // The check stored its result: the same read that was undecided above now answers false.
  EXPECT_EQ(p.ok("nix.installState")["installed"], false);
  testing::write_script(login_bin, "nix", "echo 'nix (Nix) 2.99.1'\n");
  sandbox.fake("darwin-rebuild", "exit 0\n");
  // The version is the whole line the program printed, without its line end.
  EXPECT_EQ(p.ok("nix.check"),
            wire::Value::parse(R"({"installed":true,"version":"nix (Nix) 2.99.1","darwinRebuildAvailable":true})"));
  const wire::Value after = p.ok("nix.installState");
  EXPECT_EQ(after["installed"], true);
  EXPECT_EQ(after["darwinRebuildAvailable"], true);
  // One event for each of the two checks, whose results differ; the three reads of the state add
  // none.
  EXPECT_EQ(h.events->payloads("nix_install_state_changed").size(), 2u);
}

TEST_F(MachineProcedures, PermissionsAndInstallLocation) {
  // Nothing is stored before the first refresh. The refresh itself answers null too, and its
  // result is found in the event and in the next get.
  EXPECT_EQ(p.ok("permissions.get"), wire::Value(nullptr));
  EXPECT_EQ(p.ok("permissions.refresh"), wire::Value(nullptr));
  // This must end the test on failure, because the first payload is indexed below.
  ASSERT_EQ(h.events->payloads("permissions_changed").size(), 1u);
  const wire::Value state = p.ok("permissions.get");
  EXPECT_EQ(state, wire::Value::parse(h.events->payloads("permissions_changed")[0]));
  EXPECT_EQ(state["permissions"].size(), 6u);

  fs::create_directories(h.home / "Documents");
  // A request answers with the entry of the one permission asked for, not with the whole state.
  EXPECT_EQ(p.ok("permissions.request", R"({"permissionId":"documents"})")["id"], "documents");
  EXPECT_EQ(p.ok("permissions.get"), state);  // a request leaves the stored state
  logging::LogCapture logs;
  // An unknown id is still a string, so it passes the input check and fails in the command; a
  // missing id is refused earlier with 400.
  EXPECT_EQ(p.failure("permissions.request", R"({"permissionId":"camera"})"), "Unknown permission: camera");
  EXPECT_EQ(errors_logged(logs, "command error"), 1u);
  EXPECT_EQ(p.call("permissions.request", "{}").status, 400);

  // The test program runs outside any bundle.
  EXPECT_EQ(p.ok("system.installLocation"), wire::Value::parse(R"({"inApplicationsDir":false})"));
}

}  // namespace
}  // namespace ravlin::orpc
