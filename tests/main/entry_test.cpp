/*
 * Checks how the program picks a mode from its first argument, and how its log settings and
 * failures show from outside. Most tests run the built program as a child process with an
 * environment of their own and read its exit status, its output and the log file. The fixture
 * makes the desktop mode fail during set-up, so exit status 101 and the set-up error are the sign
 * that this mode was reached. The last two tests call run directly with replaced mode functions,
 * inside the child process of a death test.
 */
#include "main/entry.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::entry {
namespace {

using testing::TempDir;

struct Fixture : ::testing::Test {
  TempDir home{"ravlin-entry"};
  // Needs the path of home, so it must be declared after it.
  process::Environment env = testing::base_environment(home.path());
  // The desktop application ends its start-up at once: its data folder is a
  // regular file, so the history database cannot be opened.
  Fixture() { home.write(".local/share/com.halvenbrix.ravlin", "not a folder"); }

  // Passes env as it stands at the call, so a test can change a variable between two runs.
  process::Output ravlin(const std::vector<std::string>& args, std::optional<std::filesystem::path> cwd = {}) {
    return testing::run_program(testing::built_program("ravlin"), args, env, cwd);
  }
  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
  }
};

TEST_F(Fixture, RootActivationTakesTheArgumentsAfterTheModeWordAndNothingIsLogged) {
  // Both log variables are set, at the most talkative level, so that a missing root.log means this
  // mode opens no log and not that it had nothing to write.
  env["RAVLIN_LOGFILE"] = (home / "root.log").string();
  env["RAVLIN_LOG"] = "trace";
  // The options after the mode word reach the mode: this path is refused by
  // its rule before anything is touched.
  auto out = ravlin({"__ravlin-root-activate", "--uid", "501", "--activate", "/nix/store/x"});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.stderr_text, "ravlin root activation failed: activation path must end with /activate\n");
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_FALSE(std::filesystem::exists(home / "root.log"));
  out = ravlin({"__ravlin-root-activate", "--uid", "501", "--activate"});
  EXPECT_EQ(out.stderr_text, "ravlin root activation failed: missing value for --activate\n");
}

TEST_F(Fixture, OtherSpellingsAndPositionsStartTheDesktopApplication) {
  // The mode word counts only when spelt exactly and in first place: other capitals, a longer
  // word, the second position and no argument at all each lead to the desktop mode.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"Evolve", "x"}, {"x", "__ravlin-root-activate"}, {}, {"evolve2"}}) {
    auto out = ravlin(args);
    EXPECT_EQ(out.status.code, 101);
    EXPECT_NE(out.stderr_text.find("error encountered during setup hook: "), std::string::npos) << out.stderr_text;
  }
}

TEST_F(Fixture, RelativeLogFileIsAnnouncedCanonicalAndAppended) {
  // The blanks around the value are dropped and the rest is taken from the working directory, so
  // the run below starts in home. The folder logs must exist for the path to resolve;
  // "logs/../app.log" then becomes app.log directly in home.
  env["RAVLIN_LOGFILE"] = "  logs/../app.log ";
  std::filesystem::create_directory(home / "logs");
  auto first = ravlin({}, home.path());
  const std::string canonical = (home / "app.log").string();
  EXPECT_NE(first.stderr_text.find("[ravlin] Logging to both console and " + canonical + "\n"), std::string::npos)
      << first.stderr_text;
  // The second run must add to the file, which is why each message is counted twice below.
  ravlin({}, home.path());
  const std::string text = testing::read_file(home / "app.log");
  EXPECT_EQ(count(text, "RAVLIN_LOGFILE active at " + canonical), 2);
  EXPECT_EQ(count(text, "error encountered during setup hook: "), 2);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // The console still shows the same line, coloured.
  EXPECT_NE(first.stderr_text.find('\x1b'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((home / "app.log").c_str(), &st), 0);
  // The mask leaves only the permission bits: the owner may read and write, others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Fixture, LogFileLinesUseTheFullFormat) {
  env["RAVLIN_LOGFILE"] = (home / "f.log").string();
  ravlin({});
  const std::string text = testing::read_file(home / "f.log");
  // 2026-01-01T00:00:00.000000Z  INFO ravlin: RAVLIN_LOGFILE active at ...
  const auto nl = text.find('\n');
  const std::string first = text.substr(0, nl);
  // Must pass before the fixed positions are read. The time stamp fills 0 to 26: ten characters of
  // date, the T at 10, the time with six decimals up to 25, and the Z at 26. The rest of the line
  // starts at 27.
  ASSERT_GT(first.size(), 28u);
  EXPECT_EQ(first[4], '-');
  EXPECT_EQ(first[10], 'T');
  EXPECT_EQ(first[26], 'Z');
  EXPECT_EQ(first.substr(27), "  INFO ravlin: RAVLIN_LOGFILE active at " + (home / "f.log").string());
}

TEST_F(Fixture, DirectoryAsLogFileCostsOnlyTheMirror) {
  env["RAVLIN_LOGFILE"] = home.path().string();
  // Without colour codes the level and the target stand next to each other in the output, so they
  // can be searched for as one text.
  env["NO_COLOR"] = "1";
  auto out = ravlin({});
  EXPECT_NE(out.stderr_text.find("[ravlin] Failed to open RAVLIN_LOGFILE " + home.path().string() +
                                 ": Is a directory (os error 21)\n"),
            std::string::npos)
      << out.stderr_text;
  // A log file that can't be opened doesn't end the program: it goes on to the set-up, whose error
  // still reaches the console.
  EXPECT_NE(out.stderr_text.find("ERROR ravlin::desktop: error encountered during setup hook: "), std::string::npos)
      << out.stderr_text;
}

TEST_F(Fixture, NoColorOnlyWhenNonEmpty) {
  env["NO_COLOR"] = "1";
  auto plain = ravlin({});
  EXPECT_EQ(plain.stderr_text.find('\x1b'), std::string::npos);
  EXPECT_NE(plain.stderr_text.find("ERROR ravlin:"), std::string::npos);
  // Set but empty counts the same as not set.
  env["NO_COLOR"] = "";
  auto coloured = ravlin({});
  EXPECT_NE(coloured.stderr_text.find('\x1b'), std::string::npos);
}

TEST_F(Fixture, FilterVariableShowsOrHidesDebugLines) {
  auto quiet = ravlin({});
  EXPECT_EQ(quiet.stderr_text.find("ravlin process booted"), std::string::npos);
  env["RAVLIN_LOG"] = " debug ";
  auto loud = ravlin({});
  EXPECT_NE(loud.stderr_text.find("ravlin process booted"), std::string::npos);
  // One directive that can't be parsed doesn't cost the valid one beside it.
  env["RAVLIN_LOG"] = "ravlin=debug,bogus=nope";
  EXPECT_NE(ravlin({}).stderr_text.find("ravlin process booted"), std::string::npos);
  env["RAVLIN_LOG"] = "garbage=loud";  // nothing parses: info
  env["NO_COLOR"] = "1";
  auto fallback = ravlin({});
  EXPECT_EQ(fallback.stderr_text.find("ravlin process booted"), std::string::npos);
  // The fallback still shows errors, so a bad filter doesn't silence the program.
  EXPECT_NE(fallback.stderr_text.find("ERROR ravlin:"), std::string::npos);
}

TEST_F(Fixture, EvolveParseErrorsExitOne) {
  env["NO_COLOR"] = "1";
  auto missing = ravlin({"evolve"});
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_EQ(missing.stderr_text.rfind("Failed to parse CLI arguments: ", 0), 0u) << missing.stderr_text;

  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold.
  auto bad = ravlin({"evolve", "p", "--max-token-budget", "4294967296"});
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_NE(bad.stderr_text.find("Failed to parse CLI arguments: "), std::string::npos);

  // Asking for help takes the same way out as a parse error: status 1, with the text on stderr and
  // nothing on stdout.
  auto help = ravlin({"evolve", "--help"});
  EXPECT_EQ(help.status.code, 1);
  EXPECT_NE(help.stderr_text.find("Failed to parse CLI arguments: "), std::string::npos);
  EXPECT_NE(help.stderr_text.find("--max-output-tokens"), std::string::npos);
  EXPECT_TRUE(help.stdout_text.empty());
}

// A process that is not dumpable reads 0 here and exits with 40; a dumpable one reads 1 and exits
// with 41. The added 40 keeps the answer apart from ordinary statuses such as 0, 1 and 101.
TEST(EntryDeathTest, EveryModeRunsInAProcessNoOtherProcessOfTheUserCanDebug) {
  // Each mode reports in its exit status whether the process is dumpable.
  const auto dumpable = [] { return 40 + ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0); };
  Modes modes = default_modes();
  modes.root_activation = [&](std::span<const std::string>) { return dumpable(); };
  modes.build_context = [] { return platform::AppContext{}; };
  modes.cli = [&](platform::AppContext, std::span<const std::string>) { return dumpable(); };
  modes.desktop = [&](platform::AppContext, std::span<const std::string>, std::string, std::string,
                      std::shared_ptr<logging::GuardSlot>) { return dumpable(); };
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ravlin", "__ravlin-root-activate", "--uid", "501"}, {"ravlin", "evolve", "x"}, {"ravlin"}}) {
    // Each run has a child process of its own, so what it changes doesn't reach the test program.
    // _Exit passes on the returned status without running exit handlers or static destructors.
    EXPECT_EXIT(std::_Exit(run(args, modes)), ::testing::ExitedWithCode(40), "") << args.back();
  }
}

TEST(EntryDeathTest, ContextPanicEndsWith101) {
  Modes modes = default_modes();
  modes.build_context = []() -> platform::AppContext { throw std::runtime_error("boom"); };
  std::vector<std::string> args{"ravlin"};
  // Here run has to end the process itself; if it returned, the death test would fail.
  EXPECT_EXIT(run(args, modes), ::testing::ExitedWithCode(101), "generated application context panicked");
}

}  // namespace
}  // namespace ravlin::entry
