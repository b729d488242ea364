/*
 * Checks three queries that run `nix eval` for a host and turn its JSON into lists of entries. The
 * first tests evaluate a small flake, written by repo() from kConfigurations, with a real Nix, so
 * both the Nix expressions and the parsing of their output are exercised. The last test puts a
 * fake `nix` on the PATH instead, to look at the exact command line and to feed back output that a
 * working Nix would not give. Each test owns its NixSandbox, which has to outlive the flake's path
 * because the folder lies inside it.
 */
#include "system/nix/evaluations.hpp"

#include <gtest/gtest.h>

#include "system/nix/fixture.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::system::nix {
namespace {

using test::NixSandbox;
using namespace std::string_literals;

// Each entry covers one rule of the expressions. The host name holds a dot, so it works only when
// quoted in the attribute path. "b" stands before "a" although the result is sorted by name, "c"
// and "off" are disabled, and `text` is a field the query must drop. Alice leaves out `force` and
// `enableChecks`, bob sets `enableChecks` to false, and carol has neither `source` nor `copyApps`,
// so missing attributes are met as well as null ones.
const std::string kConfigurations = R"(
      "my.host" = {
        system = mkSystem "my";
        config = {
          environment.etc = {
            "b" = { target = "b.conf"; enable = true; knownSha256Hashes = [ ]; text = "ignored"; };
            "a" = { target = "a.conf"; enable = true; knownSha256Hashes = [ "0123" "4567" ]; };
            "c" = { target = "c.conf"; enable = false; knownSha256Hashes = [ ]; };
          };
          home-manager.backupFileExtension = "bak";
          home-manager.users = {
            bob = {
              home.homeDirectory = "/Users/bob";
              xdg.configHome = "/Users/bob/.config";
              xdg.configFile = {
                "git/config" = { target = "git/config"; source = ./files/gitconfig; enable = true; force = true; };
                "off" = { target = "off"; source = null; enable = false; };
              };
              targets.darwin.copyApps = { enable = true; enableChecks = false; };
            };
            alice = {
              home.homeDirectory = "/Users/alice";
              xdg.configHome = "/Users/alice/.config";
              xdg.configFile."inline.txt" = { target = "inline.txt"; source = null; enable = true; };
              targets.darwin.copyApps = { enable = true; directory = "Applications/Mine"; };
            };
            carol = {
              home.homeDirectory = "/Users/carol";
              xdg.configHome = "/Users/carol/.config";
              xdg.configFile."x" = { target = "x"; enable = true; };
            };
          };
        };
      };
      plain = { system = mkSystem "plain"; config.environment.etc = { }; };
)";

template <typename T>
std::string error_of(const Result<T>& result) {
  return result ? std::string("(no error)") : result.error().message();
}

// The flake must contain files/gitconfig because bob's `source` refers to it by a relative path,
// which Nix copies to the store along with the tracked files.
std::filesystem::path repo(const NixSandbox& sandbox) {
  return sandbox.flake(
      "config", {{"flake.nix", test::darwin_flake(kConfigurations)}, {"files/gitconfig", "[user]\n  name = Bob\n"}});
}

TEST(NixEvaluations, ExpressionsAreTheProgramsOwnText) {
  // The sizes pin the expressions down to the last space. The text goes to `--apply` as it stands,
  // so even a change of indentation is noticed here.
  EXPECT_EQ(kEnvironmentEtcExpression.size(), 182u);
  EXPECT_EQ(kXdgConfigFileExpression.size(), 793u);
  EXPECT_EQ(kCopyAppsExpression.size(), 572u);
  EXPECT_TRUE(kEnvironmentEtcExpression.starts_with("builtins.mapAttrs (_name: value: {\n              target"));
  EXPECT_TRUE(kCopyAppsExpression.ends_with("\n              ) users)"));
}

TEST(NixEvaluations, EnvironmentEtcKeepsEnabledEntriesByName) {
  NixSandbox sandbox;
  auto entries = get_nix_environment_etc_entries("my.host", repo(sandbox).string());
  ASSERT_TRUE(entries.has_value()) << entries.error().full_message();
  // Of the three entries "c" is gone because it is disabled, and "b" stays with an empty hash
  // list: having no known hashes is no reason to drop an entry.
  EXPECT_EQ(*entries, (std::vector<NixEnvironmentEtcEntry>{{"a.conf", {"0123", "4567"}}, {"b.conf", {}}}));
}

TEST(NixEvaluations, XdgConfigFilesOfEveryUser) {
  NixSandbox sandbox;
  const auto dir = repo(sandbox);
  auto entries = get_nix_home_manager_xdg_config_file_entries("my.host", dir.string());
  ASSERT_TRUE(entries.has_value()) << entries.error().full_message();
  // The configuration holds four files for three users; bob's "off" is disabled, which leaves
  // three, ordered by user name.
  ASSERT_EQ(entries->size(), 3u);
  // Alice's `source` is null and carol's is missing, and both must come out as nullopt. Neither
  // sets `force`, which then counts as false.
  EXPECT_EQ((*entries)[0], (NixHomeManagerXdgConfigFileEntry{"alice", "inline.txt", "/Users/alice/.config",
                                                             std::nullopt, false, "bak"}));
  const auto& bob = (*entries)[1];
  EXPECT_EQ(bob.user, "bob");
  EXPECT_EQ(bob.target, "git/config");
  ASSERT_TRUE(bob.source.has_value());
  // The store path has a hash in the middle that depends on the flake's contents, so only its two
  // ends are compared.
  EXPECT_TRUE(bob.source->starts_with("/nix/store/") && bob.source->ends_with("/files/gitconfig")) << *bob.source;
  EXPECT_TRUE(bob.force);
  EXPECT_EQ((*entries)[2],
            (NixHomeManagerXdgConfigFileEntry{"carol", "x", "/Users/carol/.config", std::nullopt, false, "bak"}));

  // Without home-manager there is nothing to check.
  auto none = get_nix_home_manager_xdg_config_file_entries("plain", dir.string());
  ASSERT_TRUE(none.has_value()) << none.error().full_message();
  EXPECT_TRUE(none->empty());
}

TEST(NixEvaluations, CopyAppsNeedsEnableAndChecks) {
  NixSandbox sandbox;
  const auto dir = repo(sandbox);
  auto entries = get_nix_home_manager_copy_apps_entries("my.host", dir.string());
  ASSERT_TRUE(entries.has_value()) << entries.error().full_message();
  // Only alice remains. Her missing `enableChecks` counts as true, bob is dropped for setting it
  // to false, and carol for having no `copyApps` at all.
  EXPECT_EQ(*entries, (std::vector<NixHomeManagerCopyAppsEntry>{{"alice", "/Users/alice", "Applications/Mine"}}));
  auto none = get_nix_home_manager_copy_apps_entries("plain", dir.string());
  ASSERT_TRUE(none.has_value()) << none.error().full_message();
  EXPECT_TRUE(none->empty());
}

TEST(NixEvaluations, UnknownHostGivesTheSubjectsMessage) {
  NixSandbox sandbox;
  const auto dir = repo(sandbox).string();
  // Each message must start with the query's own subject, followed by what Nix printed. The rest
  // of Nix's wording is matched by one phrase only, since it also names paths and attributes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {error_of(get_nix_environment_etc_entries("no.such", dir)),
       "Failed to evaluate environment.etc for host no.such: error: "},
      {error_of(get_nix_home_manager_xdg_config_file_entries("no.such", dir)),
       "Failed to evaluate home-manager xdg.configFile for host no.such: error: "},
      {error_of(get_nix_home_manager_copy_apps_entries("no.such", dir)),
       "Failed to evaluate home-manager targets.darwin.copyApps for host no.such: error: "},
  };
  for (const auto& [message, prefix] : cases) {
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_NE(message.find("does not provide attribute"), std::string::npos) << message;
  }
}

TEST(NixEvaluations, CommandLineAndOutputErrors) {
  NixSandbox sandbox;
  sandbox.use_fake_bin();
  testing::TempDir dir;
  // Ends each argument with a NUL byte. The `--apply` expression spans several lines, so newlines
  // could not show where one argument stops and the next begins.
  const std::string record_args = "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$HOME/nix-args\"\n";

  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. The JSON around it is well formed, so
  // the encoding check has to be what rejects the output.
  sandbox.fake("nix", record_args + "printf '{\"k\":{\"target\":\"\\377\"}}'\n");
  auto bad_utf8 = get_nix_environment_etc_entries("my.host", dir.path().string());
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8.error().message(), "nix eval for environment.etc returned invalid UTF-8");
  // The `s` suffix keeps the NUL bytes inside the literal; as a plain C string it would stop after
  // "eval". The last std::string adds the NUL that follows the final argument.
  EXPECT_EQ(testing::read_file(sandbox.home() / "nix-args"),
            "eval\0--json\0.#darwinConfigurations.\"my.host\".config.environment.etc\0--apply\0"s +
                std::string(kEnvironmentEtcExpression) + std::string(1, '\0'));

  // Rewriting the script is enough to change the answer, as it stays at the same place on the
  // PATH. Column 27 in the expected error is the closing brace of the object, the point at which
  // `homeDirectory` can no longer follow.
  sandbox.fake("nix", "printf '[{\"user\":\"a\",\"enable\":true}]'\n");
  auto missing_key = get_nix_home_manager_copy_apps_entries("h", dir.path().string());
  ASSERT_FALSE(missing_key.has_value());
  EXPECT_EQ(missing_key.error().full_message(),
            "Failed to parse nix eval JSON for home-manager targets.darwin.copyApps: missing field `homeDirectory` "
            "at line 1 column 27");

  // `enable` is a string here where the flake has a boolean. The missing `source` is not the
  // problem, since that field is optional.
  sandbox.fake(
      "nix",
      "printf '[{\"user\":\"a\",\"target\":\"t\",\"xdgConfigHome\":\"/x\",\"enable\":\"yes\",\"force\":false}]'\n");
  auto wrong_type = get_nix_home_manager_xdg_config_file_entries("h", dir.path().string());
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error().message(), "Failed to parse nix eval JSON for home-manager xdg.configFile");

  // The fake `nix` still exists; it is the working folder that does not. The start fails with the
  // same "No such file or directory", reported under the program's name.
  auto no_start = get_nix_environment_etc_entries("h", (dir / "missing").string());
  ASSERT_FALSE(no_start.has_value());
  EXPECT_EQ(no_start.error().full_message(),
            "Failed to run nix eval for environment.etc: nix: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ravlin::system::nix
