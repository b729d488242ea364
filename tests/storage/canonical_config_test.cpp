/*
 * Checks how the canonical configuration folder is made ready and recognised, with a scripted
 * `osascript` in place of the real one. FakeOsascript puts its script first on the PATH carried by
 * Options; the script logs its arguments and then runs the answer a test supplies, so the test
 * picks exit status and output and can read the exact arguments back. The path comparison works on
 * real directories and a link in a temporary folder.
 */
#include "storage/canonical_config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::storage::canonical_config {
namespace {

namespace fs = std::filesystem;

// A fake `osascript` that records its arguments, one per line, and answers
// as the test says.
struct FakeOsascript {
  // Must stay the first member: the initialisers of bin and log read it, and members are
  // initialised in declaration order.
  testing::TempDir tmp{"ravlin-osascript"};
  fs::path bin = tmp / "bin";
  fs::path log = tmp / "args.log";

  explicit FakeOsascript(const std::string& answer) {
    fs::create_directories(bin);
    // The recording loop stands before the answer, because an answer such as `exit 1` ends the
    // script at once and nothing after it would be logged.
    testing::write_script(bin, "osascript",
                          "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n" + answer);
  }
  Options options(fs::path dir, std::string user = "alice") const {
    Options o;
    o.dir = std::move(dir);
    o.env = process::Environment{{"PATH", bin.string() + ":/usr/bin:/bin"}};
    o.user_name = [user] { return Result<std::string>(user); };
    return o;
  }
  // The log comes into being with the first argument recorded, so a missing file means no prompt
  // and reads as empty.
  std::string args() const { return fs::exists(log) ? testing::read_file(log) : ""; }
};

TEST(CanonicalConfig, PromptScriptIsQuotedForShellAndAppleScript) {
  FakeOsascript fake("exit 0\n");
  // The fake creates nothing, so a path that does not exist is safe here.
  ASSERT_TRUE(ensure_canonical_dir_ready(fake.options("/nonexistent/it's \"etc\"/nix-darwin", "o'neil")));
  // Two layers of quoting are at work. The shell layer turns the apostrophe of `it's` into `'\''`;
  // the AppleScript layer then doubles that backslash and puts one before each double quote of
  // `"etc"`.
  EXPECT_EQ(
      fake.args(),
      "-e\n"
      "do shell script \"set -e\n"
      "mkdir -p '/nonexistent/it'\\\\''s \\\"etc\\\"/nix-darwin'\n"
      "chown -R 'o'\\\\''neil' '/nonexistent/it'\\\\''s \\\"etc\\\"/nix-darwin'\" with administrator privileges\n");
}

TEST(CanonicalConfig, AppleScriptEscaping) {
  EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
  EXPECT_EQ(admin_applescript("echo \"x\\y\""),
            "do shell script \"echo \\\"x\\\\y\\\"\" with administrator privileges");
}

TEST(CanonicalConfig, AWritableDirectoryNeedsNoPrompt) {
  // This answer would make a prompt fail, so success below already shows that none was needed; the
  // empty log confirms it.
  FakeOsascript fake("exit 1\n");
  const fs::path dir = fake.tmp / "nix-darwin";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  ASSERT_TRUE(ensure_canonical_dir_ready(fake.options(dir)));
  EXPECT_EQ(fake.args(), "");
}

TEST(CanonicalConfig, PromptOutcomes) {
  struct Case {
    std::string answer;
    std::string message;
  };
  // A cancellation is recognised on either output stream and in either letter case. Other failures
  // quote the trimmed stderr, or stdout when stderr is empty.
  const std::vector<Case> cases{
      {"echo '0:42: execution error: User canceled. (-128)' >&2; exit 1\n",
       "Administrator approval is required to configure {}."},
      {"echo 'USER CANCELED' ; exit 1\n", "Administrator approval is required to configure {}."},
      {"echo '  disk full  ' >&2; exit 1\n", "Failed to configure {}: disk full"},
      {"echo 'from stdout'; exit 2\n", "Failed to configure {}: from stdout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeOsascript fake(c.answer);
    const fs::path dir = fake.tmp / "nix-darwin";
    auto r = ensure_canonical_dir_ready(fake.options(dir));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format(fmt::runtime(c.message), dir.string()));
  }

  // No osascript to run at all.
  testing::TempDir empty;
  Options o;
  o.dir = empty / "nix-darwin";
  o.env = process::Environment{{"PATH", (empty / "nowhere").string()}};
  o.user_name = [] { return Result<std::string>("alice"); };
  auto r = ensure_canonical_dir_ready(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Failed to run privileged setup for " + o.dir.string() + ": "))
      << r.error().message();

  // The PATH still leads to no osascript, so getting this error instead of the one above shows
  // that the user name is resolved before anything is run.
  o.user_name = [] { return Result<std::string>(fail("no passwd entry")); };
  r = ensure_canonical_dir_ready(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to resolve username: no passwd entry");
}

TEST(CanonicalConfig, CanonicalPathComparison) {
  testing::TempDir tmp;
  const fs::path real = tmp / "private" / "etc";
  fs::create_directories(real / "nix-darwin");
  // Mirrors macOS, where /etc is a link to /private/etc, so both spellings must count as the same
  // folder.
  fs::create_directory_symlink(real, tmp / "etc");
  const fs::path canonical = tmp / "etc" / "nix-darwin";
  EXPECT_TRUE(is_canonical_config_path(real / "nix-darwin", canonical));
  EXPECT_TRUE(is_canonical_config_path(canonical.string() + "/", canonical));
  EXPECT_TRUE(is_canonical_config_path(tmp.path().string() + "//etc///nix-darwin", canonical));
  EXPECT_FALSE(is_canonical_config_path(tmp / "etc", canonical));
  // Paths that do not exist are compared as written.
  EXPECT_TRUE(is_canonical_config_path("/nowhere/nix-darwin/", "/nowhere//nix-darwin"));
  EXPECT_FALSE(is_canonical_config_path("/nowhere/a", "/nowhere/b"));
}

}  // namespace
}  // namespace ravlin::storage::canonical_config
