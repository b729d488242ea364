/*
 * Checks the helper's side of an activation: building the launchctl command for a user, finding
 * the account behind a user id, running a command with its output merged, and setting the system
 * profile afterwards. Commands really run, through /bin/sh or scripts in a temporary folder, so
 * neither launchctl nor nix-env is needed. A command that cannot start is an error, while profile
 * problems come back only as a list of warnings, empty on success.
 */
#include "privileged_helper/helper_runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/paths.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::privileged_helper::helper_runtime {
namespace {

namespace fs = std::filesystem;

TEST(ActivationCore, CommandGivesTheScriptOnlyItsVariablesAndTheAgentSocketOnlyWhenGiven) {
  const UserAccount alice{"alice", "/Users/alice"};
  const process::Environment base = {
      {"PATH", "/run/current-system/sw/bin:/nix/var/nix/profiles/default/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"HOME", "/Users/alice"},
      {"USER", "alice"},
      {"LOGNAME", "alice"}};
  auto with = base;
  with["SSH_AUTH_SOCK"] = "/tmp/ssh.sock";
  struct Case {
    std::optional<std::string> ssh;
    process::Environment env;
  };
  // A store item's name may hold "=": the path stays the program to run.
  const std::string script = "/nix/store/abc-x=y/activate";
  // An empty socket path is treated like a missing one: both must leave SSH_AUTH_SOCK out of the
  // environment.
  for (const auto& c : std::vector<Case>{{"/tmp/ssh.sock", with}, {"", base}, {std::nullopt, base}}) {
    const auto command = activation_command(501, alice, script, c.ssh);
    EXPECT_EQ(command.program, "/bin/launchctl");
    EXPECT_EQ(command.args, (std::vector<std::string>{"asuser", "501", script}));
    EXPECT_EQ(command.env, c.env);
  }
  // The PATH above has six folders of 26, 33, 8, 4, 9 and 5 characters; with five colons that
  // makes 90.
  EXPECT_EQ(os::paths::kRootPath.size(), 90u);
}

TEST(ActivationCore, AccountOfAUserId) {
  auto root = user_account(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, (UserAccount{"root", "/root"}));
  // The id lies above 2147483647, the largest signed 32-bit number, so it would print as negative
  // if it passed through an int.
  EXPECT_EQ(user_account(3999999999u).error().message(), "no account found for peer uid 3999999999");
}

TEST(ActivationCore, BothStreamsArriveOnOnePipeInWriteOrder) {
  // Octal 377 is the byte 0xFF, which is not valid UTF-8; it arrives as U+FFFD, the bytes EF BF
  // BD.
  auto out = run_activation_command(
      process::Command("/bin/sh", {"-c", "echo one; echo two >&2; printf '\\377three'; exit 4"}));
  ASSERT_TRUE(out) << out.error().full_message();
  EXPECT_EQ(out->output, "one\ntwo\n\xEF\xBF\xBDthree");
  EXPECT_EQ(out->exit_code(), 4);
  EXPECT_FALSE(out->success());

  // `$$` is the shell's own pid, so it dies by the signal; there is no exit code and -1 is given
  // instead.
  auto killed = run_activation_command(process::Command("/bin/sh", {"-c", "echo before; kill -TERM $$"}));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code(), -1);
  EXPECT_EQ(killed->status.signal, SIGTERM);

  auto missing = run_activation_command(process::Command("/nonexistent/launchctl", {"asuser"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full_message(), "failed to execute activation: No such file or directory (os error 2)");
}

TEST(ActivationCore, SystemProfileProblemsBecomeWarnings) {
  testing::TempDir tmp("ravlin-runtime");
  const auto good = testing::write_script(tmp / "good", "nix-env",
                                          "echo \"$*\" > '" + (tmp / "args").string() +
                                              "'\n"
                                              "env > '" +
                                              (tmp / "env").string() + "'\n");
  const auto failing = testing::write_script(tmp / "failing", "nix-env", "printf '  held by another\\n' >&2\nexit 1\n");
  const auto not_executable = tmp.write("plain/nix-env", "#!/bin/sh\n", 0644);
  const fs::path missing = tmp / "missing" / "nix-env";
  const std::string script = "/nix/store/abc-darwin-system/activate";

  SystemPaths paths;
  paths.system_profile = tmp / "profile";
  struct Case {
    std::vector<fs::path> candidates;
    std::vector<std::string> warnings;
  };
  // The first candidate that exists is used and its failure is final: with failing before good,
  // good is not tried. Mode 0644 does not hide a file from the search, so that case fails only on
  // execution.
  const std::vector<Case> cases = {
      {{missing, good}, {}},
      {{missing, missing}, {"failed to update system profile: nix-env not found in root-owned profile directories"}},
      {{failing, good}, {"failed to update system profile: nix-env --set failed: held by another"}},
      {{not_executable},
       {"failed to update system profile: failed to execute nix-env: Permission denied (os error 13)"}},
  };
  for (const auto& c : cases) {
    paths.nix_env = c.candidates;
    EXPECT_EQ(post_activation_maintenance(script, paths), c.warnings) << c.candidates.front();
  }
  // Only the first case runs good, so the file still holds that call. The profile is set to the
  // script's parent folder, the store item.
  EXPECT_EQ(testing::read_file(tmp / "args"),
            "-p " + (tmp / "profile").string() + " --set /nix/store/abc-darwin-system\n");
  // Nothing of this process's environment reaches nix-env but the fixed PATH.
  const auto env = testing::read_file(tmp / "env");
  EXPECT_NE(
      env.find("PATH=/run/current-system/sw/bin:/nix/var/nix/profiles/default/bin:/usr/bin:/bin:/usr/sbin:/sbin\n"),
      std::string::npos);
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
  // The candidate list still holds the non-executable file, yet its error does not appear: the
  // missing parent is noticed before nix-env is started.
  EXPECT_EQ(post_activation_maintenance("activate", paths),
            (std::vector<std::string>{"failed to update system profile: activation path has no parent"}));
}

}  // namespace
}  // namespace ravlin::privileged_helper::helper_runtime
