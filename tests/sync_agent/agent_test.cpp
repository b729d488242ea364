// The real ravlin-sync-agent (its test build) against the real helper
// daemon, real git repositories and a fake `nix` that makes the out-link.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>

#include "helper/daemon_fixture.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_build.hpp"
#include "testing/unix_line_server.hpp"
#include "testing/wait.hpp"

namespace ravlin {
namespace {

namespace fs = std::filesystem;

// Runs git inside `dir` and returns its standard output without the trailing newlines. For empty
// output find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is an empty string. A
// non-zero exit is recorded as a test failure, but the caller carries on.
std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  // The -c options give the identity a commit needs, so no git configuration of the machine or the
  // user has to exist.
  std::vector<std::string> all = {"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  all.insert(all.end(), args.begin(), args.end());
  const auto out = testing::run_program("/usr/bin/git", all, testing::base_environment(dir));
  EXPECT_EQ(out.status.code, 0) << out.stderr_text;
  return std::string(out.stdout_text.substr(0, out.stdout_text.find_last_not_of('\n') + 1));
}

// The daemon reads what its callers run code from and their /proc entries,
// which the installed clients keep from everyone but root: it serves nobody
// unless it runs as root, as it does when installed.
#define SKIP_UNLESS_ROOT() \
  if (!testing::running_as_root()) GTEST_SKIP() << "the helper daemon runs as root"

// Members are built in the order they are declared: `daemon` and the paths use `tmp`, and `agent`
// reads `daemon`, so neither may move below its users. Destruction runs the other way, so the
// daemon goes before the folder it works in.
struct Agent : ::testing::Test {
  testing::TempDir tmp{"ravlin-sync-agent"};
  testing::HelperDaemon daemon{tmp};
  fs::path config_dir = tmp / "config";
  fs::path fakebin = tmp / "fakebin";
  // Has to match XDG_DATA_HOME in SetUp, which points at tmp/data; the agent is expected to put
  // its out-link below that.
  fs::path out_link = tmp / "data" / "ravlin" / "sync-result";
  // The place where the daemon accepts the agent; ProbeExitsZeroOneOrTwo shows that the same
  // program elsewhere is refused.
  fs::path agent = daemon.installed_agent;
  // Read by run() at the moment of the call, so a test changes it first and runs the agent
  // afterwards.
  process::Environment env;
  std::string pulled;  // the commit waiting on the remote

  // Prepares everything except a running daemon. Each test starts that itself, because some change
  // daemon.config or add generations first and one needs the socket to be absent.
  void SetUp() override {
    // A configuration repository one commit behind its remote.
    const auto remote = tmp / "remote.git";
    const auto work = tmp / "work";
    // The init and clone commands create their own folder, so they can't go through git(), which
    // enters `dir` with -C before it does anything else.
    testing::run_program("/usr/bin/git", {"init", "-q", "--bare", "-b", "main", remote.string()},
                         testing::base_environment(tmp.path()));
    testing::run_program("/usr/bin/git", {"clone", "-q", remote.string(), work.string()},
                         testing::base_environment(tmp.path()));
    // Names the branch outright, so the later push of main doesn't depend on what a clone of an
    // empty repository picks as its branch.
    git(work, {"checkout", "-q", "-b", "main"});
    testing::write_file(work / "flake.nix", "{ outputs = _: { }; }\n");
    git(work, {"add", "flake.nix"});
    git(work, {"commit", "-q", "-m", "first"});
    git(work, {"push", "-q", "origin", "main"});
    // Cloned between the two pushes: this copy has "first" but not "second". Cloned any later, it
    // would leave the agent nothing to pull.
    testing::run_program("/usr/bin/git", {"clone", "-q", remote.string(), config_dir.string()},
                         testing::base_environment(tmp.path()));
    testing::write_file(work / "hosts.nix", "{ }\n");
    git(work, {"add", "hosts.nix"});
    git(work, {"commit", "-q", "-m", "second"});
    git(work, {"push", "-q", "origin", "main"});
    // Both pushes are done, so this is also the tip of main on the remote, which a pulling run has
    // to reach.
    pulled = git(work, {"rev-parse", "HEAD"});

    // `nix build` makes the out-link into the store, unless told to fail.
    testing::write_script(fakebin, "nix",
                          "echo \"$*\" > '" + (tmp / "nix.args").string() +
                              "'\n"
                              "{ echo \"cwd=$(pwd)\"; echo \"NIX_CONFIG=$NIX_CONFIG\"; echo \"PATH=$PATH\"; } > '" +
                              (tmp / "nix.env").string() +
                              "'\n"
                              "echo building\necho evaluating >&2\n"
                              "[ -e '" +
                              (tmp / "nix.fails").string() +
                              "' ] && exit 3\n"
                              "while [ $# -gt 0 ]; do [ \"$1\" = --out-link ] && out=\"$2\"; shift; done\n"
                              "ln -sfn \"$(cat '" +
                              (tmp / "nix.target").string() + "')\" \"$out\"\n");
    // The script reads this file when it runs, so a test can redirect the out-link by rewriting
    // it. Likewise the mere presence of nix.fails makes the script exit with 3 before it reaches
    // ln, after its arguments and environment have been recorded.
    testing::write_file(tmp / "nix.target", (daemon.store / "abc-darwin-system").string());
    daemon.add_generation("abc-darwin-system", "echo activated\n");
    testing::install_test_build("ravlin-sync-agent-test", agent,
                                {{"socket", daemon.socket.string()}, {"store", daemon.store.string()}});

    env = testing::base_environment(tmp / "home");
    // The fake comes first so that `nix` resolves to it, while git and the shell tools are still
    // found in the system folders.
    env["PATH"] = fakebin.string() + ":/usr/bin:/bin";
    env["XDG_DATA_HOME"] = (tmp / "data").string();
    env["RAVLIN_SYNC_CONFIG_DIR"] = config_dir.string();
    // The quote in the name checks the escaping: the attribute must reach nix as "my\"host", or
    // the flake reference would end early.
    env["RAVLIN_SYNC_HOST_ATTR"] = "my\"host";
    env["RAVLIN_SYNC_PULL"] = "1";
    env["RAVLIN_UNATTENDED_APPLY"] = "1";
  }

  // Runs the installed agent unless another path is given, with no arguments: the environment is
  // its whole input.
  process::Output run(std::optional<fs::path> program = std::nullopt) {
    return testing::run_program(program.value_or(agent), {}, env);
  }
  // Looks at the link itself. A plain exists() would follow it and miss a link whose target is
  // absent, such as tmp/elsewhere in the failure cases.
  bool out_link_present() const { return fs::exists(fs::symlink_status(out_link)); }
};

TEST_F(Agent, ProbeExitsZeroOneOrTwo) {
  SKIP_UNLESS_ROOT();
  // Empty counts the same as not set, so the agent only asks the daemon whether it is ready and
  // builds nothing.
  env["RAVLIN_SYNC_CONFIG_DIR"] = "";  // a probe, whatever else is set

  // The daemon has not been started, so there is no socket file and connecting fails with error 2,
  // ENOENT.
  auto unavailable = run();
  EXPECT_EQ(unavailable.status.code, 1);
  EXPECT_EQ(unavailable.stderr_text, "ravlin-sync-agent: helper unavailable: failed to connect to " +
                                         daemon.socket.string() + ": No such file or directory (os error 2)\n");

  daemon.start();
  auto ready = run();
  EXPECT_EQ(ready.status.code, 0) << ready.stderr_text;
  EXPECT_EQ(ready.stdout_text,
            "ravlin-sync-agent: helper ready\n"
            "ravlin-sync-agent: no RAVLIN_SYNC_CONFIG_DIR configured; readiness probe only\n");
  EXPECT_EQ(ready.stderr_text, "");

  // The same agent where the application does not install it.
  const auto stray = testing::install_test_build("ravlin-sync-agent-test", tmp / "stray" / "ravlin-sync-agent",
                                                 {{"socket", daemon.socket.string()}});
  // The daemon answers here but refuses the caller by its path. Exit code 2 keeps that apart from
  // 1, where nobody could be reached.
  auto unhealthy = run(stray);
  EXPECT_EQ(unhealthy.status.code, 2);
  EXPECT_EQ(unhealthy.stderr_text,
            "ravlin-sync-agent: helper unhealthy: unauthorized helper client: " + stray.string() + "\n");
  EXPECT_EQ(unhealthy.stdout_text, "");
}

TEST_F(Agent, FullRunPullsBuildsAndActivatesThroughTheDaemon) {
  SKIP_UNLESS_ROOT();
  // A `result` link in the repository itself, which a successful run has to remove too. Its target
  // was never created, so the check at the end must not follow the link.
  const auto legacy = config_dir / "result";
  fs::create_symlink(daemon.store / "old-darwin-system", legacy);
  daemon.start();
  const auto out = run();
  ASSERT_EQ(out.status.code, 0) << out.stdout_text << out.stderr_text;

  EXPECT_EQ(git(config_dir, {"rev-parse", "HEAD"}), pulled);
  // The script writes "$*", its arguments joined by single spaces, so the backslash seen here
  // really was in the argument and is no shell quoting.
  EXPECT_EQ(testing::read_file(tmp / "nix.args"), "build .#darwinConfigurations.\"my\\\"host\".system --out-link " +
                                                      out_link.string() + " --show-trace --verbose\n");
  // `.#` in the arguments is relative, so the build finds the right flake only if nix is started
  // inside the configuration folder.
  EXPECT_EQ(testing::read_file(tmp / "nix.env"),
            "cwd=" + config_dir.string() +
                "\nNIX_CONFIG=experimental-features = nix-command flakes\nPATH=" + env["PATH"] + "\n");
  // nix wrote to the agent's own streams; the agent's lines frame them.
  EXPECT_NE(out.stdout_text.find("building\n"), std::string::npos);
  EXPECT_NE(out.stderr_text.find("evaluating\n"), std::string::npos);
  // The line names the pulled commit, not the one the repository held at the start, which shows
  // that the pull came before the build.
  EXPECT_NE(out.stdout_text.find("ravlin-sync-agent: activating " + (daemon.store / "abc-darwin-system").string() +
                                 " built from commit " + pulled + "\n"),
            std::string::npos)
      << out.stdout_text;
  EXPECT_TRUE(out.stdout_text.ends_with("ravlin-sync-agent: build and activation completed\n")) << out.stdout_text;
  // The whole log is compared, so this also proves that activation was launched once and not
  // repeated.
  EXPECT_EQ(daemon.launchctl_calls(), "asuser " + std::to_string(::getuid()) + " " +
                                          (daemon.store / "abc-darwin-system/activate").string() + "\n");
  EXPECT_EQ(testing::read_file(tmp / "nix-env.args"),
            "-p " + daemon.profile.string() + " --set " + (daemon.store / "abc-darwin-system").string() + "\n");
  // The link has served its purpose once activation succeeds; FailuresEndTheRunWithTheirReason
  // covers the runs that keep it.
  EXPECT_FALSE(out_link_present());
  EXPECT_FALSE(fs::exists(fs::symlink_status(legacy)));
}

TEST_F(Agent, SwitchesAreOnOnlyWhenExactlyOne) {
  SKIP_UNLESS_ROOT();
  daemon.start();
  // Neither "true" nor "1 " with its trailing blank equals "1", so both switches stay off.
  env["RAVLIN_SYNC_PULL"] = "true";
  env["RAVLIN_UNATTENDED_APPLY"] = "1 ";
  // The remote is still one commit ahead, so an unchanged HEAD after the run means that no pull
  // took place.
  const auto before = git(config_dir, {"rev-parse", "HEAD"});
  const auto out = run();
  EXPECT_EQ(out.status.code, 0) << out.stderr_text;
  EXPECT_TRUE(out.stdout_text.ends_with("ravlin-sync-agent: build completed; unattended activation disabled\n"));
  EXPECT_EQ(git(config_dir, {"rev-parse", "HEAD"}), before);
  EXPECT_EQ(daemon.launchctl_calls(), "");
  // A build that isn't activated leaves no link behind either.
  EXPECT_FALSE(out_link_present());
}

TEST_F(Agent, FailuresEndTheRunWithTheirReason) {
  SKIP_UNLESS_ROOT();
  // Two lines of output and exit code 4, all of which should turn up in the reason: "activation
  // failed (4): first\nlast words".
  daemon.add_generation("bad-darwin-system", "echo first\necho 'last words'\nexit 4\n");
  daemon.start();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    // False where the run ends before the link is made: without a host nix is not reached, and a
    // failing nix exits before ln. True where the link exists and a later step fails.
    bool out_link_kept;
  };
  const std::vector<Case> cases = {
      {"no host", [&] { env.erase("RAVLIN_SYNC_HOST_ATTR"); }, "RAVLIN_SYNC_HOST_ATTR is required", false},
      {"nix fails", [&] { testing::write_file(tmp / "nix.fails", ""); }, "nix failed with exit code 3", false},
      {"link outside the store", [&] { testing::write_file(tmp / "nix.target", (tmp / "elsewhere").string()); },
       "build out-link " + out_link.string() + " points outside /nix/store: " + (tmp / "elsewhere").string(), true},
      {"script fails", [&] { testing::write_file(tmp / "nix.target", (daemon.store / "bad-darwin-system").string()); },
       "activation failed (4): first\nlast words", true},
  };
  // The first case erases a variable, so every round starts from this copy.
  const auto settings = env;
  for (const auto& c : cases) {
    env = settings;
    // Undoes the rounds before: a nix.fails left by the second case would fail the third as well,
    // and an old out-link would falsify the check of whether this run left one.
    fs::remove(tmp / "nix.fails");
    fs::remove(out_link);
    testing::write_file(tmp / "nix.target", (daemon.store / "abc-darwin-system").string());
    c.arrange();
    const auto out = run();
    EXPECT_EQ(out.status.code, 1) << c.name;
    // Only the end is compared, because nix writes its own "evaluating" to the same stream first.
    EXPECT_TRUE(out.stderr_text.ends_with("ravlin-sync-agent failed: " + c.error + "\n"))
        << c.name << ": " << out.stderr_text;
    EXPECT_EQ(out_link_present(), c.out_link_kept) << c.name;
  }
}

TEST_F(Agent, UnattendedActivationOfAUserWhoIsNotAnAdministratorIsRefused) {
  SKIP_UNLESS_ROOT();
  // Reuses the name of the generation from SetUp, so nix.target already leads to it. The file
  // `ran` would betray a script that was started after all.
  daemon.add_generation("abc-darwin-system", "touch '" + (tmp / "ran").string() + "'\n");
  // The superuser is always an administrator: as root, the agent runs as
  // the user nobody; otherwise as the test's own user.
  const bool as_nobody = testing::running_as_root();
  daemon.config["consoleUser"] = as_nobody ? "nobody" : testing::current_user_name();
  daemon.config["adminGroup"] = as_nobody ? "root" : "ravlin-no-such-group";  // a group the agent's user is not in
  daemon.start();
  // The repository was made by the test's own user while the agent may run as nobody, so the run
  // leaves it as it is.
  env["RAVLIN_SYNC_PULL"] = "0";
  process::Output out;
  if (as_nobody) {
    // What the agent and the fake `nix` write, as nobody.
    fs::create_directories(tmp / "data");
    fs::create_directories(tmp / "home");
    // Created empty and handed over below, since nobody could not add files to a folder it does
    // not own but can overwrite a file that is its own.
    testing::write_file(tmp / "nix.args", "");
    testing::write_file(tmp / "nix.env", "");
    for (const auto& owned : {tmp / "data", tmp / "home", tmp / "nix.args", tmp / "nix.env"})
      ASSERT_EQ(::chown(owned.c_str(), testing::kNobody, testing::kNobody), 0) << owned;
    // setpriv changes the ids and then becomes the agent by exec, so the daemon sees the agent as
    // its peer. --clear-groups drops the supplementary groups that a process started by root would
    // otherwise inherit.
    out = testing::run_program("/usr/bin/setpriv",
                               {"--reuid=" + std::to_string(testing::kNobody),
                                "--regid=" + std::to_string(testing::kNobody), "--clear-groups", agent.string()},
                               env);
  } else {
    out = run();
  }
  const std::string uid = std::to_string(as_nobody ? testing::kNobody : ::getuid());
  EXPECT_EQ(out.status.code, 1) << out.stdout_text << out.stderr_text;
  EXPECT_TRUE(
      out.stderr_text.ends_with("ravlin-sync-agent failed: activation failed (-1): unauthorized helper client: "
                                "uid " +
                                uid + " is not an administrator\n"))
      << out.stderr_text;
  // No marker and no launchctl call: the refusal came before anything of the generation ran.
  EXPECT_FALSE(fs::exists(tmp / "ran"));
  EXPECT_EQ(daemon.launchctl_calls(), "");
}

TEST_F(Agent, RunsInAProcessNoOtherProcessOfItsUserCanDebug) {
  SKIP_UNLESS_ROOT();
  daemon.config["consoleUser"] = "nobody";
  daemon.config["adminGroup"] = "nogroup";
  daemon.start();
  env["RAVLIN_SYNC_CONFIG_DIR"] = "";  // a probe
  // Held at the daemon's door until the test has looked at it.
  daemon.pause();
  const auto run = testing::as_nobody(agent, {}, env);
  testing::BackgroundProgram probe(run.program, run.args, run.env);
  // Blocked in recvfrom, the agent is past its start-up and waiting for a reply, so it stays alive
  // and unchanged while the test looks at it.
  const bool waiting = testing::wait_until_process_blocked(
      probe.pid(), [](const testing::SystemCall& call) { return call.number == SYS_recvfrom; });
  // Zeroed, so st_uid would read as root even if stat failed; that is why `looked` is asserted
  // before the owner is compared.
  struct stat st {};
  const bool looked = ::stat(("/proc/" + std::to_string(probe.pid()) + "/status").c_str(), &st) == 0;
  // Comes before the assertion, which returns from the test on failure and would leave the daemon
  // paused and the probe waiting.
  daemon.resume();
  ASSERT_TRUE(waiting && looked);
  // Its /proc entries belong to root, not to its user: it is not dumpable.
  EXPECT_EQ(st.st_uid, 0u);
  const auto out = probe.wait();
  EXPECT_EQ(out.status.code, 0) << out.stderr_text;
  // A probe prints a second line about the missing configuration folder, so only the first is
  // compared.
  EXPECT_EQ(out.stdout_text.substr(0, out.stdout_text.find('\n')), "ravlin-sync-agent: helper ready");
}

TEST_F(Agent, WarningsOfTheReplyAreShownBeforeTheCompletionLine) {
  // Root is not needed in this test: the daemon of the fixture is not started, and a fake answers
  // in its place.
  env["RAVLIN_SYNC_PULL"] = "0";
  // A daemon that answers with two warnings after a successful activation.
  fs::create_directories(daemon.socket.parent_path());
  // In the raw string \n stays a JSON escape, so the reply is one line, ended by the real newline
  // added after it. The warnings travel inside `stdout`, behind the ordinary output "done".
  testing::UnixLineServer fake(daemon.socket.parent_path() / "fake.sock", [](std::string_view) {
    return std::string(
               R"({"ok":true,"code":0,"stdout":"done\nravlin-helper: warning: one\nravlin-helper: warning: two",)"
               R"("stderr":"","error":null})") +
           "\n";
  });
  // Replaces the agent that SetUp installed by one that talks to the fake's socket; the store
  // stays the same, so the build passes as before.
  testing::install_test_build("ravlin-sync-agent-test", agent,
                              {{"socket", fake.path().string()}, {"store", daemon.store.string()}});
  const auto out = run();
  EXPECT_EQ(out.status.code, 0) << out.stderr_text;
  // The warnings move from the script's output to the agent's error stream, each with the agent's
  // own prefix.
  EXPECT_TRUE(
      out.stderr_text.ends_with("ravlin-sync-agent: ravlin-helper: warning: one\n"
                                "ravlin-sync-agent: ravlin-helper: warning: two\n"))
      << out.stderr_text;
  EXPECT_TRUE(out.stdout_text.ends_with("ravlin-sync-agent: build and activation completed\n"));
  // A full run sends one request, with no readiness question ahead of it. This is an ASSERT
  // because the lines below index the first entry.
  ASSERT_EQ(fake.lines().size(), 1u);
  EXPECT_NE(fake.lines()[0].find(R"("op":"activateStorePath")"), std::string::npos);
  // The agent passes its own PATH on to the daemon in the request.
  EXPECT_NE(fake.lines()[0].find(R"("nixPath":")" + env["PATH"] + "\""), std::string::npos) << fake.lines()[0];
}

}  // namespace
}  // namespace ravlin
