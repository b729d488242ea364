/*
 * Checks how nix commands are prepared, run and reported on: the search path, NIX_CONFIG, the
 * working directory, the repeated run after a race, the error line and the quoting of host names.
 * Some tests put a shell script in place of nix, while others run the installed one and need it to
 * be present. Tests that change the environment do so through ScopedEnv, as the functions read the
 * variables of the process.
 */
#include "system/nix/command.hpp"

#include <gtest/gtest.h>

#include "system/nix/fixture.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::system::nix {
namespace {

// Lookup goes from left to right, so a program in these folders is preferred to one of the same
// name on the inherited PATH.
constexpr std::string_view kDirs =
    "/run/current-system/sw/bin:/nix/var/nix/profiles/default/bin:/etc/profiles/per-user/root/bin:"
    "/usr/local/bin:/opt/homebrew/bin";

TEST(NixSearchPath, FiveDirectoriesThenTheInheritedPath) {
  struct Case {
    std::optional<std::string> inherited;
    std::string expected;
  };
  // An empty PATH adds no separator, since an empty entry would mean the current directory. The
  // value ":" is not empty and is appended unchanged after the separator, which gives the two
  // colons.
  const std::vector<Case> cases = {
      {std::nullopt, std::string(kDirs)},
      {"", std::string(kDirs)},
      {"/usr/bin:/bin", std::string(kDirs) + ":/usr/bin:/bin"},
      {"\xff/bin", std::string(kDirs)},  // not valid UTF-8: left out
      {":", std::string(kDirs) + "::"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nix_search_path_for(c.inherited ? std::optional<std::string_view>(*c.inherited) : std::nullopt),
              c.expected);
  }
}

// A fake program put first on PATH by a later test of the same process is
// found: nothing of an earlier PATH is kept.
TEST(NixSearchPath, FollowsThePathOfTheProcess) {
  testing::ScopedEnv env;
  env.set("PATH", "/first/bin");
  EXPECT_EQ(nix_search_path(), std::string(kDirs) + ":/first/bin");
  // The command carries its own copy of the environment, so the path is checked there as well as
  // in the function that computes it.
  EXPECT_EQ(nix_command("/").env->at("PATH"), std::string(kDirs) + ":/first/bin");
  env.set("PATH", "/second/bin");
  EXPECT_EQ(nix_search_path(), std::string(kDirs) + ":/second/bin");
  EXPECT_EQ(nix_command("/").env->at("PATH"), std::string(kDirs) + ":/second/bin");
}

TEST(NixSearchPath, UnsetPathGivesTheDirectoriesAlone) {
  testing::ScopedEnv env;
  env.unset("PATH");
  EXPECT_EQ(nix_search_path(), kDirs);
}

TEST(NixCommand, SetsPathAndNixConfigAndKeepsTheRestOfTheEnvironment) {
  testing::ScopedEnv env;
  env.set("PATH", "/usr/bin:/bin").set("RAVLIN_TEST_MARKER", "kept").set("NIX_CONFIG", "user's own");
  testing::TempDir dir;
  const auto command = nix_command(dir.path().string());
  EXPECT_EQ(command.program, "nix");
  EXPECT_TRUE(command.args.empty());
  ASSERT_TRUE(command.env.has_value());
  EXPECT_EQ(command.env->at("PATH"), std::string(kDirs) + ":/usr/bin:/bin");
  // The user's own NIX_CONFIG stays, with the features added after it.
  EXPECT_EQ(command.env->at("NIX_CONFIG"), "user's own\nextra-experimental-features = nix-command flakes");
  // A variable that the function has no interest in must still reach the child process.
  EXPECT_EQ(command.env->at("RAVLIN_TEST_MARKER"), "kept");
  EXPECT_EQ(command.cwd, dir.path());
}

// NIX_CONFIG keeps what the user set there and adds the two features, as
// Debian's nix reads it: the user's settings and features stay in force.
TEST(NixCommand, TheFeaturesAreAddedToTheUsersNixConfig) {
  system::nix::test::NixSandbox sandbox;
  struct Case {
    std::optional<std::string> inherited;
    std::string expected;
    std::string features;  // as `nix show-config` reports them
    std::string also;      // another setting nix must report
  };
  // With nothing useful set, the features are assigned directly. Otherwise a line with the
  // "extra-" form is added, because it extends the user's list where a plain assignment would
  // replace it: ca-derivations remains in force beside the two. A line break at the end of the
  // user's text is not doubled.
  const std::vector<Case> cases = {
      {std::nullopt, "experimental-features = nix-command flakes", "flakes nix-command", ""},
      {" \n", "experimental-features = nix-command flakes", "flakes nix-command", ""},
      {"experimental-features = ca-derivations",
       "experimental-features = ca-derivations\nextra-experimental-features = nix-command flakes",
       "ca-derivations flakes nix-command", ""},
      {"access-tokens = github.com=ghp_example\nwarn-dirty = false\n",
       "access-tokens = github.com=ghp_example\nwarn-dirty = false\nextra-experimental-features = nix-command flakes",
       "flakes nix-command", "warn-dirty = false"},
  };
  for (const auto& c : cases) {
    const std::string config = nix_config_for(c.inherited ? std::optional<std::string_view>(*c.inherited)
                                                          : std::nullopt);
    EXPECT_EQ(config, c.expected);
    process::Command show = nix_command("/");
    show.args = {"show-config"};
    // Replaces the value nix_command took from the process, so that nix reads the text of this
    // case.
    show.env->insert_or_assign("NIX_CONFIG", config);
    const auto out = process::run(show);
    ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().message());
    // The leading line break ties the match to the start of a line, and the trailing one rules out
    // further features after the expected ones.
    EXPECT_NE(out->stdout_text.find("\nexperimental-features = " + c.features + "\n"), std::string::npos)
        << out->stdout_text;
    if (!c.also.empty()) {
      EXPECT_NE(out->stdout_text.find("\n" + c.also + "\n"), std::string::npos);
    }
  }
}

TEST(NixCommand, WorkingDirectoryIsNormalisedOrTakenAsGiven) {
  testing::TempDir home;
  testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  // The surrounding spaces are removed and "~" is replaced by HOME.
  EXPECT_EQ(nix_command("  ~/config ").cwd, home.path() / "config");
  EXPECT_EQ(nix_command("relative/dir").cwd, std::filesystem::current_path() / "relative/dir");
  // Blank text cannot be normalised: it is used as it is.
  EXPECT_EQ(nix_command("   ").cwd, std::filesystem::path("   "));
}

TEST(NixCommand, NonexistentDirectoryFailsWhenTheCommandStarts) {
  testing::TempDir dir;
  // Building the command does not report the missing folder; the error appears only when the
  // process is started.
  auto command = nix_command((dir / "missing").string());
  command.args = {"--version"};
  auto out = process::run(command);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message().find("No such file or directory"), std::string::npos) << out.error().message();
}

TEST(StateFolderRace, RecognisedOnlyForTheStateFolders) {
  // The "error: " prefix is optional, other lines may come first, and a carriage return at the end
  // does not matter.
  for (const char* race : {
           "error: creating symlink from '/nix/var/nix/gcroots/profiles' to '/nix/var/nix/profiles': File exists\n",
           "warning: something first\nerror: creating directory '/nix/var/nix/profiles/per-user': File exists",
           "creating symlink from '/nix/var/nix/gcroots/auto/abc' to '/tmp/x': File exists\r\n",
       }) {
    EXPECT_TRUE(is_state_folder_race(race)) << race;
  }
  // Each text misses a condition: a state folder must be involved, the reason must be "File
  // exists", and that reason must end the line.
  for (const char* other : {
           "",
           "error: syntax error, unexpected '}'\n",
           "error: creating symlink from '/home/u/result' to '/nix/store/abc-x': File exists",
           "error: creating symlink from '/nix/var/nix/gcroots/profiles' to '/nix/var/nix/profiles': Permission denied",
           "error: opening '/nix/var/nix/db/db.sqlite': File exists and more",
       }) {
    EXPECT_FALSE(is_state_folder_race(other)) << other;
  }
}

TEST(StateFolderRace, FailingRunIsRepeatedOnce) {
  test::NixSandbox sandbox;
  const std::string race =
      "error: creating symlink from '/nix/var/nix/gcroots/profiles' to '/nix/var/nix/profiles': File exists";
  struct Case {
    std::string name;
    std::string script;  // gets the number of this run (1, 2, ...) as $n
    int runs;
    bool success;
    std::string stdout_text;
  };
  // A race is retried once and no more, so the permanent one stops after 2 runs and keeps its
  // failure. Other failures are not retried, which the count of 1 shows.
  const std::vector<Case> cases = {
      {"race, then a good run", "if [ $n = 1 ]; then echo \"" + race + "\" >&2; exit 1; fi; echo evaluated", 2, true,
       "evaluated\n"},
      {"race every time", "echo \"" + race + "\" >&2; exit 1", 2, false, ""},
      {"another failure", "echo \"error: syntax error, unexpected '}'\" >&2; exit 1", 1, false, ""},
      {"success", "echo evaluated", 1, true, "evaluated\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto count = sandbox.root() / (c.name + ".runs");
    // The counter file does not exist on the first run, so cat fails and 0 + 1 gives 1. Each case
    // has its own file, so the count starts afresh.
    sandbox.fake("nix", "n=$(($(cat '" + count.string() + "' 2>/dev/null || echo 0) + 1)); echo $n > '" +
                            count.string() + "'\n" + c.script + "\n");
    process::Command command((sandbox.fake_bin() / "nix").string(), {"eval", "--expr", "1"});
    auto out = run_nix(command);
    ASSERT_TRUE(out) << out.error().message();
    // A failing nix is still a result with a value; the failure is in its status.
    EXPECT_EQ(out->status.success(), c.success);
    EXPECT_EQ(out->stdout_text, c.stdout_text);
    EXPECT_EQ(testing::read_file(count), std::to_string(c.runs) + "\n");
  }
}

TEST(LoginShellPath, WhatTheLoginShellPrintsOrTheNixSearchPath) {
  test::NixSandbox sandbox;
  testing::ScopedEnv env;
  env.set("PATH", "/usr/bin:/bin");

  sandbox.login_profile("PATH=\"/from/profile:$PATH\"\n");
  const std::string printed = get_nix_path_with_login_shell();
  // Only the start is compared, as a login shell may change the rest of PATH before the profile
  // sees it.
  EXPECT_TRUE(printed.starts_with("/from/profile:")) << printed;

  // Nothing but a line break, a failing shell, a shell that cannot start.
  sandbox.login_profile("PATH=\n");
  EXPECT_EQ(get_nix_path_with_login_shell(), std::string(kDirs) + ":/usr/bin:/bin");
  sandbox.login_profile("exit 1\n");
  EXPECT_EQ(get_nix_path_with_login_shell(), std::string(kDirs) + ":/usr/bin:/bin");
  // The shell is given by full path here, so the sandbox's profile plays no part.
  EXPECT_EQ(get_nix_path_with_login_shell({.login_shell = sandbox.root() / "no-such-shell"}),
            std::string(kDirs) + ":/usr/bin:/bin");
}

TEST(NixErrorLine, TheLineOfNixsOutputThatSaysWhatWentWrong) {
  struct Case {
    std::string_view output;
    std::optional<std::string> line;
  };
  // A line starting with "warning: error:" does not count as an error line. Results are trimmed:
  // the first case loses its carriage return and the second its indentation.
  const Case cases[] = {
      // Warnings about the machine and a download tried again come first.
      {"warning: the group 'nixbld' specified in 'build-users-group' does not exist\n"
       "warning: error: unable to download 'https://x/y': Couldn't resolve host name (6); retrying in 338 ms\n"
       "error: unable to download 'https://x/y': Couldn't resolve host name (6)\r\n"
       "(use '--show-trace' to show detailed location information)\n\n",
       "error: unable to download 'https://x/y': Couldn't resolve host name (6)"},
      // A bare "error:" heads a trace; the reason is in the trace.
      {"error:\n       … while fetching the input 'github:a/b'\n\n       error: unable to download 'https://x/y'\n",
       "error: unable to download 'https://x/y'"},
      {"error: undefined variable 'x'\n\n       at «string»:1:1:\n\n            1| x\n             | ^\n",
       "error: undefined variable 'x'"},
      // No error line: the first line that says anything.
      {"\n  boom-darwin  \n second\n", "boom-darwin"},
      {"warning: only this\n", "warning: only this"},
      {"", std::nullopt},
      {" \n\t\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(nix_error_line(c.output), c.line) << c.output;
}

// Debian's nix itself: an evaluation it refuses.
TEST(NixErrorLine, OfWhatTheInstalledNixPrints) {
  test::NixSandbox sandbox;
  process::Command command = nix_command(sandbox.root().string());
  command.args = {"eval", "--impure", "--expr", "builtins.abort \"no docs\""};
  auto ran = run_nix(command);
  ASSERT_TRUE(ran) << ran.error().full_message();
  // The process itself ran, so the refusal shows only in the exit status, and the reason has to be
  // taken from standard error.
  ASSERT_FALSE(ran->status.success());
  EXPECT_EQ(nix_error_line(ran->stderr_text), "error: evaluation aborted with the following error message: 'no docs'")
      << ran->stderr_text;
}

TEST(QuoteHost, JsonStringLiteral) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"my.host", R"("my.host")"},           {R"(a"b)", R"("a\"b")"},
      {R"(back\slash)", R"("back\\slash")"}, {"tab\tnew\nline\x01", R"("tab\tnew\nline\u0001")"},
      {"Zoë's Mac", "\"Zoë's Mac\""},        {"", R"("")"},
  };
  for (const auto& [host, quoted] : cases) {
    auto q = quote_host(host);
    ASSERT_TRUE(q.has_value()) << host;
    EXPECT_EQ(*q, quoted);
  }
  // Text that is not valid UTF-8 cannot be a JSON string, so there is no value rather than a
  // repaired name.
  EXPECT_FALSE(quote_host("bad\xff").has_value());
  // Inside the quotes the dot belongs to the host name; the suffix is added after them and
  // continues the attribute path.
  EXPECT_EQ(*host_attribute("my.host", ".system"), R"(.#darwinConfigurations."my.host".system)");
}

}  // namespace
}  // namespace ravlin::system::nix
