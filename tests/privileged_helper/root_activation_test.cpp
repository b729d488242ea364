/*
 * Checks the shell line that starts the program with its root activation arguments, first as text
 * and then by giving it to /bin/sh. Each word after `exec` is single-quoted, so the shell hands it
 * over unchanged.
 */
#include "privileged_helper/root_activation.hpp"

#include <gtest/gtest.h>

#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::privileged_helper::root_activation {
namespace {

TEST(RootActivationCommand, EveryArgumentIsSingleQuotedForTheShell) {
  EXPECT_EQ(shell_command("/Applications/ravlin.app/Contents/MacOS/ravlin",
                          {"/nix/store/abc-darwin-system/activate", std::nullopt, 501}),
            "exec '/Applications/ravlin.app/Contents/MacOS/ravlin' '__ravlin-root-activate' '--uid' '501' "
            "'--activate' '/nix/store/abc-darwin-system/activate'");
  // Nothing can be escaped inside single quotes, so a quote in the path closes the string, adds an
  // escaped quote and opens it again: `a'b` becomes `'a'\''b'`.
  EXPECT_EQ(shell_command("/r", {"/nix/store/a'b/activate", "/tmp/ssh 1.sock", 7}),
            "exec '/r' '__ravlin-root-activate' '--uid' '7' '--activate' '/nix/store/a'\\''b/activate' "
            "'--ssh-auth-sock' '/tmp/ssh 1.sock'");
  // An empty socket path drops the whole option instead of passing an empty argument.
  EXPECT_EQ(shell_command("/r", {"/p", std::string(""), 7}),
            "exec '/r' '__ravlin-root-activate' '--uid' '7' '--activate' '/p'");
}

TEST(RootActivationCommand, TheShellHandsTheProgramExactlyTheArguments) {
  testing::TempDir tmp("ravlin-root-command");
  // A program whose own path is hard to quote, printing what it receives.
  const auto program = testing::write_script(tmp / "it's \"$HOME\" `x` \\ dir", "ravlin",
                                             "printf '%s\\n' \"$0\" \"$@\"\n");
  const RootActivationArgs args{"/nix/store/a'b \"c\" $(d) \\e/activate", "/tmp/$SSH sock'", 501};
  // The script prints its own path and then each argument on a line, so a word that the shell
  // split or expanded would change the output.
  const auto out = testing::run_program("/bin/sh", {"-c", shell_command(program.string(), args)},
                                        testing::base_environment(tmp.path()));
  EXPECT_EQ(out.status.code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, program.string() + "\n__ravlin-root-activate\n--uid\n501\n--activate\n" +
                                 args.activate_path + "\n--ssh-auth-sock\n" + *args.ssh_auth_sock + "\n");
}

}  // namespace
}  // namespace ravlin::privileged_helper::root_activation
