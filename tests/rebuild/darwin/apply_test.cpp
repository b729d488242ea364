// The apply end to end: a fake `nix`, the preflights on a temporary /etc and
// home, and activation through a fake administrator prompt that re-runs the
// test build of `ravlin` in root-activation mode.

#include "rebuild/darwin/apply.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "apply_fixture.hpp"
#include "state/rebuild_status.hpp"
#include "testing/unix_line_server.hpp"

namespace ravlin::rebuild::darwin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixture for tests that run a whole apply. gtest builds a new object for each test, so the files,
// events and recorded calls held by `w` never carry over from one test to the next.
class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but `w` is a member and has already been
    // built by then.
    if (::geteuid() != 0) GTEST_SKIP() << "root-activation mode runs as root only";
  }
  testing::ApplyWorld w;

  // Runs the blocking form, so the outcome is final and the log and recorded arguments can be read
  // as soon as it returns.
  ApplyOutcome apply(const std::string& host = "my-mac") { return run_darwin_rebuild(w.app, w.config.string(), host); }
  // `at` throws when the payload has no `log_file`, so this is only for outcomes that carry one. A
  // cancelled prompt, for example, does not.
  std::string log_text(const ApplyOutcome& outcome) { return testing::read_file(outcome.payload.at("log_file")); }
};

// Times in the log vary; everything else is fixed.
std::string without_times(std::string text) {
  // Matches both spellings of a time: "2024-01-02 03:04:05" in the text and "2024-01-02_03-04-05"
  // in the log's file name. Both become "<time>", so a path quoted inside the log compares equal
  // too.
  static const std::regex time(R"(\d{4}-\d\d-\d\d[ _]\d\d[:-]\d\d[:-]\d\d)");
  return std::regex_replace(text, time, "<time>");
}

TEST_F(Apply, SuccessBuildsChecksActivatesAndLeavesTheLogInItsLayout) {
  // The arguments are the build's stdout, its stderr and its exit code. The "\r\n" is there to
  // show that the log gets plain "\n" line ends.
  w.nix_prints("built /nix/store/abc-hello\n", "evaluating flake\r\nbuilding 'x'\n", 0);
  // A file already sits at the target that the entry below manages. With a backup extension and no
  // `force`, the run goes on and announces a backup instead of stopping.
  testing::write_file(w.tmp / "xdg/git/config", "old");
  testing::write_file(w.tmp / "xdg.json", json::array({{{"user", "alice"},
                                                        {"target", "git/config"},
                                                        {"xdgConfigHome", (w.tmp / "xdg").string()},
                                                        {"source", nullptr},
                                                        {"enable", true},
                                                        {"force", false},
                                                        {"backupFileExtension", "bak"}}})
                                              .dump());
  // The host is my"mac\1. Quote and backslash are the two characters that would break the quoted
  // attribute name if they went in unescaped: it must reach nix as "my\"mac\\1".
  const std::string host = "my\"mac\\1";
  const auto outcome = apply(host);

  ASSERT_TRUE(outcome.ok) << outcome.payload.dump();
  const std::string log_file = outcome.payload.at("log_file");
  // Comparing the dumped text, not single fields, also fails on an extra key.
  EXPECT_EQ(wire::dump(outcome.payload), json({{"code", 0}, {"log_file", log_file}, {"ok", true}}).dump());
  EXPECT_EQ(fs::path(log_file).parent_path(), w.log_dir());
  EXPECT_TRUE(std::regex_match(fs::path(log_file).filename().string(),
                               std::regex(R"(darwin-rebuild_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")));
  // The host reaches Nix as a JSON string inside the attribute path.
  EXPECT_EQ(w.tmp.read("nix.args"), "build\n.#darwinConfigurations.\"my\\\"mac\\\\1\".system\n--out-link\n" +
                                        w.out_link().string() + "\n--show-trace\n--verbose\n");
  // `symlink_status` looks at the link itself. Plain `exists` on the path would follow it and also
  // report a dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(w.out_link())));  // removed after the activation
  // The profile is set to the store path behind the out-link, not to the link, which is removed
  // afterwards.
  EXPECT_EQ(w.tmp.read("nix-env.args"), "-p\n" + (w.tmp / "profiles/system").string() + "\n--set\n" +
                                            (w.store / "abc-darwin-system").string() + "\n");

  const std::string quoted = "\"" + log_file + "\"";
  // Both build streams reach the log; their relative order is the readers'.
  std::string log = without_times(log_text(outcome));
  const std::string quoted_in_log = without_times(quoted);
  // The header ends where the first "Starting" begins. It shows the host as it was given, without
  // the escaping used for nix. If "Starting" were missing, `find` would give npos and the whole
  // log would be compared, which fails.
  EXPECT_EQ(log.substr(0, log.find("Starting")),
            "=== darwin-rebuild started at <time> ===\nConfig dir: " + w.config.string() + "\nHost attr: " + host +
                "\nLog file: " + quoted_in_log + "\n\n");
  EXPECT_NE(log.find("evaluating flake\nbuilding 'x'\n"), std::string::npos);
  EXPECT_NE(log.find("built /nix/store/abc-hello\n"), std::string::npos);
  EXPECT_TRUE(
      log.ends_with("Requesting admin privileges for activation...\nActivating configuration...\n"
                    "activating system\nsetting up /etc\n\n=== darwin-rebuild completed ===\nExit code: 0\n"
                    "Success: true\nFinished at: <time>\nLog saved to: " +
                    quoted_in_log + "\n"))
      << log;
  // The chunks are the text sent out as events. Their times are not replaced, so the last line is
  // compared with the real file name.
  std::string chunks = w.chunks();
  EXPECT_TRUE(chunks.ends_with("Log saved to: " + quoted + "\n"));
  for (std::string_view line : {"Starting nix build (as user)...\n", "nix build completed successfully.\n",
                                "will be backed up before activation.\n", "activating system\nsetting up /etc\n"})
    EXPECT_NE(chunks.find(line), std::string::npos) << line;
  // Position 0 means that the recorded call begins with this text. Each argument stands in its own
  // single quotes within the shell command, and the activation script is named by its store path.
  EXPECT_EQ(
      w.osascript_calls().find("do shell script \"exec '" + w.program.string() +
                               "' '__ravlin-root-activate' '--uid' '65534' '--activate' '" +
                               (w.store / "abc-darwin-system/activate").string() + "'\" with administrator privileges"),
      0u);
}

// Two sizes of stderr around the limit of ten lines: twelve lines, of which 3 to 12 are kept, and
// none, which leaves the message ending after its first line.
TEST_F(Apply, BuildFailureReportsTheLastTenErrorLinesAndKeepsTheSystemUntouched) {
  struct Case {
    std::string err;
    std::string error;
  };
  std::string many, last_ten;
  for (int i = 1; i <= 12; ++i) many += "line " + std::to_string(i) + "\n";
  for (int i = 3; i <= 12; ++i) last_ten += (i > 3 ? "\n" : "") + ("line " + std::to_string(i));
  for (const Case& c : std::vector<Case>{{many, "nix build failed (exit code 3):\n" + last_ten},
                                         {"", "nix build failed (exit code 3):\n"}}) {
    // Exit code 3 must come back as the payload's `code` and inside the error text, while the
    // stdout line must stay out of both.
    w.nix_prints("stdout is never part of the error\n", c.err, 3);
    const auto outcome = apply();
    ASSERT_FALSE(outcome.ok);
    const std::string log_file = outcome.payload.at("log_file");
    EXPECT_EQ(wire::dump(outcome.payload), json({{"code", 3},
                                                 {"error", c.error},
                                                 {"error_type", "build_error"},
                                                 {"log_file", log_file},
                                                 {"ok", false},
                                                 {"system_untouched", true}})
                                               .dump());
    EXPECT_TRUE(log_text(outcome).ends_with("Build failed (exit code 3)\n\n=== nix build FAILED ===\nExit code: 3\n"));
  }
  // Checked after both cases, so neither failed build asked for administrator rights.
  EXPECT_EQ(w.osascript_calls(), "");
}

TEST_F(Apply, ALineThatIsNotUtf8EndsWhatIsTakenFromItsStream) {
  // The bad line itself is dropped along with what follows it, so the error is just "err before".
  // The other stream is unaffected, and the exit code is still the one nix gave.
  w.nix_prints("out before\n", "err before\nbad \xff byte\nerr after\n", 2);
  const auto outcome = apply();
  EXPECT_EQ(outcome.payload.at("error"), "nix build failed (exit code 2):\nerr before");
  const std::string chunks = w.chunks();
  EXPECT_NE(chunks.find("err before\n"), std::string::npos);
  EXPECT_NE(chunks.find("out before\n"), std::string::npos);
  EXPECT_EQ(chunks.find("err after"), std::string::npos);
  EXPECT_EQ(log_text(outcome).find("err after"), std::string::npos);
}

TEST_F(Apply, AnEtcConflictStopsBeforeActivationAndLeavesTheOutLink) {
  // The list of known hashes below is empty, so no content of this file could count as recognized.
  // That makes it a conflict instead of a file that may be replaced.
  testing::write_file(w.etc / "motd", "mine");
  testing::write_file(
      w.tmp / "etc.json",
      json({{"motd", {{"target", "motd"}, {"enable", true}, {"knownSha256Hashes", json::array()}}}}).dump());
  w.nix_prints("", "", 0);
  const auto outcome = apply();
  ASSERT_FALSE(outcome.ok);
  const auto& p = outcome.payload;
  // The build exits with 0, so this 2 is the code of the /etc preflight and not one passed on from
  // nix.
  EXPECT_EQ(p.at("code"), 2);
  EXPECT_EQ(p.at("error_type"), "etc_clobber");
  EXPECT_EQ(p.at("system_untouched"), true);
  EXPECT_EQ(p.at("error"), "Unexpected files in /etc would be overwritten:\n  " + (w.etc / "motd").string() +
                               "\n\nPlease check there is nothing critical in these files, rename them by adding "
                               ".before-nix-darwin to the end, and then try again.");
  EXPECT_EQ(p.at("etc_clobber").at("conflicts").at(0).at("kind"), "unrecognized_content");
  EXPECT_TRUE(
      log_text(outcome).ends_with("Preflight: 1 file(s) in /etc would be overwritten; aborting before activation.\n"));
  // Only a finished activation removes the out-link. After a stop at a preflight it still points
  // to the built system.
  EXPECT_TRUE(fs::is_symlink(w.out_link()));
  EXPECT_EQ(w.osascript_calls(), "");
}

TEST_F(Apply, AFailedAppManagementProbeStopsBeforeActivation) {
  const fs::path home = w.tmp / "alice";
  // The probe touches `.DS_Store` inside each bundle it checks, so an empty directory is enough to
  // stand for an app.
  fs::create_directories(home / "Applications/Home Manager Apps/Editor.app");
  testing::write_file(w.tmp / "apps.json", json::array({{{"user", "alice"},
                                                         {"homeDirectory", home.string()},
                                                         {"directory", "Applications/Home Manager Apps"},
                                                         {"enable", true},
                                                         {"enableChecks", true}}})
                                               .dump());
  testing::write_script(w.tmp / "denied", "touch", "echo 'touch: Operation not permitted' >&2\nexit 1\n");
  // The paths are copied, changed and written back into the app's state before the apply reads
  // them. The copy is also used below to build the expected message.
  auto host = *w.app.try_state<system::PreflightPaths>();
  host.touch = w.tmp / "denied/touch";
  *w.app.try_state<system::PreflightPaths>() = host;
  w.nix_prints("", "", 0);

  const auto outcome = apply();
  ASSERT_FALSE(outcome.ok);
  const auto& p = outcome.payload;
  const std::string bundle = (home / "Applications/Home Manager Apps/Editor.app").string();
  EXPECT_EQ(p.at("code"), 3);
  EXPECT_EQ(p.at("error_type"), "app_management");
  EXPECT_EQ(p.at("error"), "App Management permission is required to update managed app bundles:\n  " + bundle +
                               "\n\nOpen System Settings > Privacy & Security > App Management and enable ravlin, "
                               "then retry.");
  // The probe's stderr is carried into the failure after the command and the touched path, so the
  // reason given by the system is not lost.
  EXPECT_EQ(p.at("app_management").at("failures").at(0).at("error"),
            host.touch.string() + " failed for " + bundle + "/.DS_Store: touch: Operation not permitted");
  EXPECT_EQ(w.osascript_calls(), "");
}

TEST_F(Apply, ACancelledPromptLeavesTheSystemUntouched) {
  // The file is empty: its presence alone makes the fake prompt answer as if the user had
  // cancelled.
  testing::write_file(w.tmp / "cancel", "");
  w.nix_prints("", "", 0);
  const auto outcome = apply();
  // Cancelling has its own type and code, so a caller can tell it from a failed activation. This
  // payload has no `log_file`.
  EXPECT_EQ(wire::dump(outcome.payload), R"({"code":-128,"error":"Activation cancelled by user",)"
                                         R"("error_type":"user_cancelled","ok":false,"system_untouched":true})");
  // The profile is set as part of the activation, behind the prompt, so a cancelled prompt must
  // leave no nix-env call.
  EXPECT_FALSE(fs::exists(w.tmp / "nix-env.args"));
  EXPECT_TRUE(fs::is_symlink(w.out_link()));
}

// Through the helper, whose reply keeps the script's output apart from its
// error.
TEST_F(Apply, AFailedActivationCarriesItsClassAndTheTailOfItsOutput) {
  // With the helper registered as enabled, activation goes over its socket and not through the
  // prompt. Both the status and the listening server must be in place before the apply starts.
  ASSERT_TRUE(w.services->set_status(privileged_helper::service::kHelperPlistName, platform::kStatusEnabled));
  testing::UnixLineServer helper(w.socket, [](std::string_view) {
    // One JSON line answers whatever is requested. `stderr` and `error` differ on purpose, to show
    // which of the two reaches the user, and the stdout holds an empty line that the tail must
    // drop.
    return std::string(R"({"ok":false,"code":4,"stdout":"step one\n\nstep two\n","stderr":"raw",)"
                       R"("error":"chown: not permitted"})") +
           "\n";
  });
  w.nix_prints("", "", 0);
  const auto outcome = apply();
  ASSERT_FALSE(outcome.ok);
  const auto& p = outcome.payload;
  ASSERT_TRUE(p.contains("stdout_tail")) << p.dump();
  // The helper's own code 4 does not reach the caller: the class of the failure brings its own
  // code, here -129.
  EXPECT_EQ(p.at("code"), -129);
  EXPECT_EQ(p.at("error_type"), "authorization_denied");
  // The script had already produced output when it failed, so unlike after a cancelled prompt the
  // system can't be reported as unchanged.
  EXPECT_EQ(p.at("system_untouched"), false);
  EXPECT_EQ(p.at("stdout_tail"), "step one\nstep two");
  // The details come from the reply's `error`; "raw" appears nowhere. The tail is shown after it,
  // without the empty line: "step one\n\nstep two\n" becomes two lines.
  EXPECT_EQ(p.at("error"),
            "Authorization denied — administrator credentials required.\n\nDetails:\n"
            "chown: not permitted\n\nActivation output (last lines):\nstep one\nstep two");
  EXPECT_TRUE(log_text(outcome).ends_with("step one\nstep two\nActivation failed: " + wire::dump(p) +
                                          " (step one\nstep two)\n"));
  EXPECT_TRUE(fs::is_symlink(w.out_link()));
  EXPECT_EQ(w.osascript_calls(), "");
  // Exactly one request: a failed activation is neither sent again nor tried through the prompt.
  ASSERT_EQ(helper.lines().size(), 1u);
}

// `ok` stays true while `error_type` is set, so the type alone must not be read as a failure. Here
// the phrase comes from the build's stdout, although the build exits with 0.
TEST_F(Apply, OperationNotPermittedAnywhereInTheLogMarksASuccessForFullDiskAccess) {
  w.nix_prints("warning: Operation not permitted\n", "", 0);
  const auto outcome = apply();
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.payload.at("error_type"), "full_disk_access");
  EXPECT_FALSE(outcome.payload.contains("system_untouched"));
}

// Does not use the fixture, so it also runs without root.
TEST(ApplyLogMissing, ALogThatCannotBeCreatedEndsTheApplyAtOnce) {
  testing::TempDir tmp{"ravlin-apply-nolog"};
  // A regular file named `state` makes it impossible to create any folder below it, which holds
  // for root as well; removing write permission would not stop root.
  testing::write_file(tmp / "home/.local/state", "a file where the Logs folder belongs");
  auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp / "home")});
  auto events = std::make_shared<platform::RecordingListener>();
  app.listen(events);
  auto outcome = run_darwin_rebuild(app, (tmp / "config").string(), "my-mac");
  app.shutdown();
  ASSERT_FALSE(outcome.ok);
  // The rest of the message depends on the system, so only its start is checked. The field is then
  // erased to let the other fields be compared as exact text.
  const std::string error = outcome.payload.at("error");
  EXPECT_TRUE(error.starts_with("Failed to create log file: ")) << error;
  outcome.payload.erase("error");
  EXPECT_EQ(wire::dump(outcome.payload),
            R"({"code":-1,"error_type":"generic_error","ok":false,"system_untouched":true})");
  EXPECT_EQ(events->size(), 0u);
}

TEST_F(Apply, OneRunAtATimeAndTheStatusIsRecordedBeforeTheEndEvent) {
  // Must exist before the apply starts, or the build could finish before the second start is
  // tried.
  testing::write_file(w.tmp / "hold", "");
  // The build waits until the test lets it go.
  const std::string nix = w.tmp.read("bin/nix");
  // Puts a waiting loop in front of the existing fake. The first line of the old script is cut off
  // and the rest is kept, so it still records its arguments once the file is gone.
  testing::write_script(
      w.bin, "nix",
      "while [ -e '" + (w.tmp / "hold").string() + "' ]; do sleep 0.02; done\n" + nix.substr(nix.find('\n') + 1));
  w.nix_prints("", "", 0);
  // Returns while the build is still held, so the running status can be checked without a race
  // against its end.
  ASSERT_TRUE(apply_stream(w.app, w.config.string(), "my-mac"));
  EXPECT_TRUE(state::rebuild_status::get(w.app).is_running);
  // Both refused starts must send no event, so a listener never sees a status change for a run
  // that did not happen.
  const auto before = w.events->names();

  auto second = apply_stream(w.app, w.config.string(), "other");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kApplyBusy);
  // Activating a store path takes the same slot as a full apply, so it is refused with the same
  // message.
  auto reactivation = activate_store_path_stream(w.app, w.store.string() + "/abc-darwin-system");
  ASSERT_FALSE(reactivation);
  EXPECT_EQ(reactivation.error().message(), kApplyBusy);
  EXPECT_EQ(w.events->names(), before);

  fs::remove(w.tmp / "hold");
  ASSERT_TRUE(w.events->wait_for(kApplyEndEvent, 1, std::chrono::seconds(60)));
  // The end event may arrive while tasks are still at work; the names are read only when nothing
  // more can be added.
  w.app.tasks().wait_idle();
  // The summarizer's own events come from its task, in their own time.
  std::vector<std::string> names;
  for (const auto& name : w.events->names())
    if (name != "darwin:apply:summary") names.push_back(name);
  // Has to be an ASSERT: with fewer names, `names.size() - 2` below could wrap around and index
  // out of range.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "rebuild_status_changed");
  // The status change comes right before the end event, so a listener that asks for the status on
  // the end event finds the finished one.
  EXPECT_EQ(names[names.size() - 2], "rebuild_status_changed");
  EXPECT_EQ(names.back(), kApplyEndEvent);
  const auto status = state::rebuild_status::get(w.app);
  EXPECT_FALSE(status.is_running);
  EXPECT_EQ(status.success, true);
  EXPECT_EQ(w.tmp.read("nix.args").find("other"), std::string::npos);
  // The slot is free again.
  ASSERT_TRUE(apply_stream(w.app, w.config.string(), "my-mac"));
  // The count covers both runs, hence 2. Waiting here also keeps the second run from outliving the
  // fixture.
  ASSERT_TRUE(w.events->wait_for(kApplyEndEvent, 2, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace ravlin::rebuild::darwin
