// The root-activation mode of `ravlin`, run as the administrator prompt runs
// it: the test build of the program, its system paths under a temporary root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testing/run.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_build.hpp"

namespace ravlin {
namespace {

namespace fs = std::filesystem;

// The success test needs the account database to know this id as nobody with home /nonexistent,
// since the script prints the $USER and $HOME it is given.
constexpr unsigned kNobody = 65534;

// Gives each test its own store, sudoers rule and fake launchctl, and names them in the config
// installed with the program. The config stays a member so that a test can change an entry and
// install a second build from it.
struct RootMode : ::testing::Test {
  testing::TempDir tmp{"ravlin-root-mode"};
  fs::path store = tmp / "store";
  fs::path sudoers = tmp / "sudoers.d" / "ravlin-activate-temp";
  fs::path program = tmp / "app" / "ravlin";
  nlohmann::json config;

  void SetUp() override {
    ::chmod(tmp.path().c_str(), 0755);  // the user nobody runs it too
    // Logs its arguments before judging them, so even a call it rejects leaves a trace. For
    // "asuser 65534 <script>" it drops the first two words and becomes the script, whose output
    // and exit status pass through; no user is switched.
    testing::write_script(tmp / "bin", "launchctl",
                          "echo \"$*\" >> '" + (tmp / "launchctl.log").string() +
                              "'\n"
                              "[ \"$1\" = asuser ] || exit 64\nshift 2\nexec \"$@\"\n");
    // Nothing in the fixture creates the nix-env named here, so a successful activation ends with
    // the system profile warning unless a test supplies one.
    config = {{"store", store.string()},
              {"systemProfile", (tmp / "profiles/system").string()},
              {"nixEnv", {(tmp / "no-nix-env").string()}},
              {"launchctl", (tmp / "bin/launchctl").string()},
              {"legacySudoers", sudoers.string()}};
    testing::install_test_build("ravlin-test", program, config);
  }

  // Puts the script directly under a store item, the only shape the mode accepts, and returns the
  // path to pass to --activate. It is executable for everyone.
  std::string generation(const std::string& item, const std::string& body) {
    const auto script = store / item / "activate";
    testing::write_file(script, "#!/bin/sh\n" + body, 0755);
    return script.string();
  }

  // As nobody, the program goes through setpriv, whose own options must come before the program
  // path. Changing ids needs root, so a test passing true has to skip itself otherwise.
  process::Output run(const std::vector<std::string>& options, bool as_nobody = false) {
    std::vector<std::string> args = {"__ravlin-root-activate"};
    args.insert(args.end(), options.begin(), options.end());
    const auto env = testing::base_environment(tmp.path());
    if (!as_nobody) return testing::run_program(program, args, env);
    std::vector<std::string> wrapped = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                                        "--clear-groups", program.string()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return testing::run_program("/usr/bin/setpriv", wrapped, env);
  }

  // A missing log reads as empty text, meaning launchctl was never called.
  std::string launchctl_calls() {
    std::error_code ec;
    return fs::exists(tmp / "launchctl.log", ec) ? tmp.read("launchctl.log") : "";
  }
};

// Needs no root skip: these refusals come before the check for root, so the messages are the same
// for every user.
TEST_F(RootMode, ArgumentAndPathErrorsRefuseTheInvocationBeforeAnythingRuns) {
  const std::string good = generation("abc-darwin-system", "echo must not run\n");
  testing::write_file(tmp / "outside/activate", "#!/bin/sh\n", 0755);
  // The path through this link looks like a proper store item; only resolving it shows that the
  // file lies outside the store.
  fs::create_directory_symlink(tmp / "outside", store / "evil-darwin-system");
  const std::string evil = (store / "evil-darwin-system/activate").string();
  const std::string gone = (store / "gone-darwin-system/activate").string();
  struct Case {
    std::vector<std::string> options;
    std::string error;
  };
  // Most cases break one rule; some also fix the order of checks. A trailing --bogus lacks a value
  // before its name is judged, and uid 0 is refused before "not a path" is looked at. Of two --uid
  // options the last counts, so 501 then 0 is root. 4294967296 is 2^32, one more than an unsigned
  // 32-bit id can hold.
  const std::vector<Case> cases = {
      {{}, "--uid is required"},
      {{"--uid"}, "missing value for --uid"},
      {{"--uid", "501", "--bogus"}, "missing value for --bogus"},
      {{"--bogus", "x", "--uid", "501"}, "unknown root-activation argument: --bogus"},
      {{"--uid", "5x", "--activate", good}, "--uid must be an integer: invalid digit found in string"},
      {{"--uid", "-1", "--activate", good}, "--uid must be an integer: invalid digit found in string"},
      {{"--uid", "", "--activate", good}, "--uid must be an integer: cannot parse integer from empty string"},
      {{"--uid", "4294967296", "--activate", good}, "--uid must be an integer: number too large to fit in target type"},
      {{"--uid", "0", "--activate", "not a path"}, "root activation must target a non-root user"},
      {{"--uid", "501", "--uid", "0", "--activate", good}, "root activation must target a non-root user"},
      {{"--uid", "501"}, "--activate is required"},
      {{"--uid", "501", "--activate", "store/abc-darwin-system/activate"}, "activation path must be absolute"},
      {{"--uid", "501", "--activate", store.string() + "/abc-darwin-system/../abc-darwin-system/activate"},
       "activation path must not contain relative components"},
      {{"--uid", "501", "--activate", "/etc/activate"}, "activation path must be inside /nix/store"},
      {{"--uid", "501", "--activate", store.string() + "/abc-darwin-system/run"},
       "activation path must end with /activate"},
      {{"--uid", "501", "--activate", store.string() + "/activate"},
       "activation path must be directly under a nix store item"},
      {{"--uid", "501", "--activate", gone},
       "failed to resolve activation path " + gone + ": No such file or directory (os error 2)"},
      {{"--uid", "501", "--activate", evil},
       "activation path " + evil + " resolves to " + (tmp / "outside/activate").string() +
           ", which is not an activate file directly under a nix store item"},
  };
  // An accepted run deletes a plain file here, so its survival shows that the refusals came first.
  testing::write_file(sudoers, "legacy rule\n");
  for (const auto& c : cases) {
    const auto out = run(c.options);
    EXPECT_EQ(out.status.code, 1) << c.error;
    EXPECT_EQ(out.stderr_text, "ravlin root activation failed: " + c.error + "\n");
    EXPECT_EQ(out.stdout_text, "");
  }
  // The log gathers calls from all the cases, so one look after the loop covers them.
  EXPECT_EQ(launchctl_calls(), "");
  EXPECT_TRUE(fs::exists(sudoers));  // a refused invocation changes nothing
}

TEST_F(RootMode, AValidInvocationByAnotherUserIsRefusedOnlyForNotBeingRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  const std::string script = generation("abc-darwin-system", "echo must not run\n");
  // Every argument is valid, which leaves the caller's identity as the sole ground for refusal.
  const auto out = run({"--uid", "501", "--activate", script, "--ssh-auth-sock", "/tmp/s"}, true);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.stderr_text,
            "ravlin root activation failed: root-activation mode must run as root (it is only ever invoked via the "
            "admin prompt)\n");
  EXPECT_EQ(launchctl_calls(), "");
}

TEST_F(RootMode, SuccessPrintsTheOutputThenTheWarnings) {
  if (::geteuid() != 0) GTEST_SKIP() << "the mode runs only as root";
  // A legacy rule that cannot be removed: warned about before and after.
  testing::write_file(sudoers / "inside", "x");
  const std::string script = generation("abc-darwin-system", "echo \"as $USER in $HOME\"\nprintf 'to stderr' >&2\n");
  const auto out = run({"--uid", std::to_string(kNobody), "--activate", script});
  const std::string warning = "ravlin: warning: SECURITY: failed to remove legacy sudoers rule " + sudoers.string() +
                              ": Directory not empty (os error 39)\n";
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.stderr_text, warning);
  // The script's two streams arrive joined. "to stderr" has no line end, so one is added before
  // the warnings. The sudoers warning appears here again, while standard error got it once.
  EXPECT_EQ(out.stdout_text, "as nobody in /nonexistent\nto stderr\n" + warning +
                                 "ravlin: warning: failed to update system profile: nix-env not found in root-owned "
                                 "profile directories\n");
  EXPECT_EQ(launchctl_calls(), "asuser 65534 " + script + "\n");

  // A removable legacy rule goes silently; output that ends its line gets no
  // extra one.
  fs::remove_all(sudoers);
  testing::write_file(sudoers, "legacy rule\n");
  // A nix-env that succeeds removes the other warning, leaving only the script's output.
  testing::write_script(tmp.path(), "nix-env", "exit 0\n");
  config["nixEnv"] = {(tmp / "nix-env").string()};
  testing::install_test_build("ravlin-test", tmp / "app2" / "ravlin", config);
  // run() starts whatever this member names, so the next call uses the build with the changed
  // config.
  program = tmp / "app2" / "ravlin";
  const auto quiet = run(
      {"--uid", std::to_string(kNobody), "--activate", generation("quiet-darwin-system", "echo done\n")});
  EXPECT_EQ(quiet.status.code, 0);
  EXPECT_EQ(quiet.stdout_text, "done\n");
  EXPECT_EQ(quiet.stderr_text, "");
  EXPECT_FALSE(fs::exists(sudoers));
}

TEST_F(RootMode, AFailedScriptGivesItsOutputOnStandardErrorAndItsExitCode) {
  if (::geteuid() != 0) GTEST_SKIP() << "the mode runs only as root";
  testing::write_file(sudoers / "inside", "x");
  const std::string warning = "ravlin: warning: SECURITY: failed to remove legacy sudoers rule " + sudoers.string() +
                              ": Directory not empty (os error 39)\n";
  struct Case {
    std::string body;
    int status;
    std::string output;
  };
  // The second script kills its own shell, which leaves no exit code to pass on; 255 is reported
  // instead.
  for (const auto& c : std::vector<Case>{{"echo partial\necho broken >&2\nexit 7\n", 7, "partial\nbroken\n"},
                                         {"printf 'stopped'\nkill -KILL $$\n", 255, "stopped"}}) {
    // The status in the name gives each case its own store item, run7 and run255.
    const std::string script = generation("run" + std::to_string(c.status) + "-darwin-system", c.body);
    const auto out = run({"--uid", std::to_string(kNobody), "--activate", script});
    EXPECT_EQ(out.status.code, c.status);
    EXPECT_EQ(out.stdout_text, "");
    // The exact match also shows that "stopped" gets no added line end and that no profile warning
    // follows a failed script.
    EXPECT_EQ(out.stderr_text, warning + c.output);
  }
}

}  // namespace
}  // namespace ravlin
