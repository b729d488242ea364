// The root helper and sync agent procedures of the darwin group: the service
// management stand-in's state file, and a fake launchctl in a temporary
// folder that records its calls and keeps "loaded" between bootstrap and
// bootout.
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "logging/capture.hpp"
#include "orpc/app_router.hpp"
#include "orpc/caller.hpp"
#include "platform/service_management.hpp"
#include "privileged_helper/sync_agent.hpp"
#include "testing/run.hpp"
#include "wire/json.hpp"

namespace ravlin::orpc {
namespace {

namespace fs = std::filesystem;
using commands::test::CommandHarness;
using test::errors_logged;

struct HelperProcedures : ::testing::Test {
  // Members are initialised in declaration order, so the harness must stay above the caller and
  // the paths built from h.tmp and h.home.
  CommandHarness h;
  Router router = app_router();
  test::Caller p{router, h.app};
  fs::path bin = h.tmp / "bin";
  fs::path calls = h.tmp / "launchctl-calls";
  fs::path loaded = h.tmp / "loaded";
  fs::path refuse = h.tmp / "refuse";  // when present, bootstrap fails
  fs::path plist = h.home / "Library/LaunchAgents/com.halvenbrix.ravlin.sync-agent.plist";
  // The expected calls hold the uid of whoever runs the tests; for uid 501 this is "gui/501".
  std::string domain = fmt::format("gui/{}", ::getuid());

  void SetUp() override {
    // The call is logged before the case runs, so a refused one is recorded too. In "bootstrap
    // gui/501 <plist>" the third argument is the list, which must already exist or the script
    // exits 3. The exit status of print is the test for the loaded file. Doubled braces are fmt's
    // escape for a literal brace.
    testing::write_script(
        bin, "launchctl",
        fmt::format("echo \"$*\" >> '{0}'\n"
                    "case \"$1\" in\n"
                    "  bootstrap) [ -f \"$3\" ] || exit 3; [ -f '{2}' ] && {{ printf 'refused\\n' >&2; exit 5; }}; "
                    "touch '{1}' ;;\n"
                    "  bootout) rm -f '{1}'; exit 0 ;;\n"
                    "  print) [ -f '{1}' ] ;;\n"
                    "  *) exit 64 ;;\n"
                    "esac\n",
                    calls.string(), loaded.string(), refuse.string()));
    ASSERT_TRUE(h.app.manage(std::make_shared<privileged_helper::sync_agent::SyncAgentHost>(
        privileged_helper::sync_agent::SyncAgentHost{h.home, bin / "launchctl"})));
  }
  // Answers the calls made since the last time it was asked, because it deletes the log after
  // reading; the script's append creates it again. Status queries (print) are left out, so tests
  // compare only the calls that change state.
  std::vector<std::string> launchctl_calls() {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(calls));
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with("print")) lines.push_back(line);
    fs::remove(calls);
    return lines;
  }
};

TEST_F(HelperProcedures, SyncAgentInstallReloadsAndUninstallRemoves) {
  const wire::Value none = p.ok("darwin.syncAgentStatus");
  EXPECT_EQ(none["installed"], false);
  EXPECT_EQ(none["loaded"], false);
  EXPECT_EQ(none["plistPath"], plist.string());

  const wire::Value installed = p.ok("darwin.syncAgentInstall", R"({"config":null})");
  EXPECT_EQ(installed["installed"], true);
  EXPECT_EQ(installed["loaded"], true);
  // The bootout comes first even when nothing is loaded yet; the fake answers 0 to that, so the
  // install goes on.
  EXPECT_EQ(launchctl_calls(), (std::vector<std::string>{"bootout " + domain + " " + plist.string(),
                                                         "bootstrap " + domain + " " + plist.string()}));
  const std::string text = testing::read_file(plist);
  EXPECT_NE(text.find("ravlin-sync-agent"), std::string::npos);
  EXPECT_EQ(text.find("RAVLIN_SYNC_CONFIG_DIR"), std::string::npos);  // no settings given

  // Installing again: the loaded agent is booted out before the new list is loaded.
  const wire::Value again = p.ok("darwin.syncAgentInstall",
                                 R"({"config":{"configDir":"/etc/nix-darwin","hostAttr":"mac",)"
                                 R"("syncPull":true,"unattendedApply":false,"startIntervalSeconds":600}})");
  EXPECT_EQ(again["loaded"], true);
  EXPECT_EQ(launchctl_calls().size(), 2u);
  EXPECT_NE(testing::read_file(plist).find("/etc/nix-darwin"), std::string::npos);

  const wire::Value removed = p.ok("darwin.syncAgentUninstall");
  EXPECT_EQ(removed["installed"], false);
  EXPECT_EQ(removed["loaded"], false);
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_EQ(launchctl_calls(), std::vector<std::string>{"bootout " + domain + " " + plist.string()});
  EXPECT_EQ(p.ok("darwin.syncAgentUninstall")["installed"], false);  // nothing to remove is fine
}

TEST_F(HelperProcedures, SyncAgentBootstrapRefused) {
  // An empty file is enough, as the script only tests that it exists.
  testing::write_file(refuse, "");
  logging::LogCapture logs;
  // The text after the colon is the script's standard error, with its line feed kept.
  EXPECT_EQ(p.failure("darwin.syncAgentInstall", "{}"), "failed to bootstrap sync LaunchAgent: refused\n");
  EXPECT_TRUE(fs::exists(plist));  // the list stays written
  EXPECT_EQ(errors_logged(logs, "orpc error"), 1u);
  EXPECT_EQ(errors_logged(logs, "command error"), 0u);
}

TEST_F(HelperProcedures, HelperRegistration) {
  const auto services = platform::ServiceManagement::of(h.app);
  testing::write_file(services->state_file(), R"({"available": false})");
  logging::LogCapture logs;
  // Both calls fail on the same state, which gives the two log lines counted below, while the
  // status query still succeeds and carries the reason in its detail.
  for (const char* key : {"darwin.helperRegister", "darwin.helperUnregister"})
    EXPECT_EQ(p.failure(key), "SMAppService is unavailable on this macOS version") << key;
  EXPECT_EQ(errors_logged(logs, "orpc error"), 2u);
  const wire::Value status = p.ok("darwin.helperStatus");
  EXPECT_EQ(status["available"], false);
  EXPECT_EQ(status["detail"], "SMAppService is unavailable on this macOS version");

  // The same service picks up the new content on the next call. With no registration in the file,
  // the status starts as not registered.
  testing::write_file(services->state_file(), R"({"available": true})");
  EXPECT_EQ(p.ok("darwin.helperStatus")["registered"], false);
  const wire::Value registered = p.ok("darwin.helperRegister");
  EXPECT_EQ(registered["registered"], true);
  EXPECT_EQ(p.ok("darwin.helperUnregister")["registered"], false);
}

}  // namespace
}  // namespace ravlin::orpc
