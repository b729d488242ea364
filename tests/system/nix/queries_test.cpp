/*
 * Exercises the nix queries in two ways: with a nix that really evaluates a small flake, and with
 * shell scripts that print chosen bytes or exit with chosen codes. Host listing, primary user,
 * rebuild check and formatting take a repository folder, while the version and installed checks go
 * through the login shell's PATH. Scripts that save their arguments to nix-args let a test compare
 * the exact command line. The search for darwin-rebuild is tested on path lists made of temporary
 * folders, and once through the sandbox's own search path.
 */
#include "system/nix/queries.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "system/nix/fixture.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"
#include "wire/json.hpp"

#include <stdexcept>

namespace ravlin::system::nix {
namespace {

using test::NixSandbox;

// One host for each case: a name with a dot that has to be quoted in an attribute path, a null
// user, and values that throw. Nix evaluates lazily, so listing the names does not set off the
// throws.
const std::string kConfigurations = R"(
      "my.host" = { config.system.primaryUser = "alice"; system = mkSystem "my"; };
      other = { config.system.primaryUser = null; system = mkSystem "other"; };
      broken = { config.system.primaryUser = throw "no user here"; system = throw "cannot evaluate"; };
)";

std::filesystem::path darwin_repo(const NixSandbox& sandbox) {
  return sandbox.flake("config", {{"flake.nix", test::darwin_flake(kConfigurations)}});
}

// Builds the host's system with plain nix (offline: a trivial derivation) and
// answers its store path, which the current-system link can then point to.
std::string build_system(const std::filesystem::path& repo, const std::string& attribute) {
  // The attribute is pasted in as it stands, so the caller must quote a name that contains a dot.
  process::Command command("nix", {"--extra-experimental-features", "nix-command flakes", "build", "--no-link",
                                   "--json", ".#darwinConfigurations." + attribute + ".system"});
  command.cwd = repo;
  auto out = process::run(command);
  // Throws because a test has nothing to compare with when the reference is missing; GoogleTest
  // reports the exception as a failure of that test.
  if (!out || !out->status.success()) throw std::runtime_error("reference build failed");
  return (*wire::parse(out->stdout_text))[0]["outputs"]["out"].get<std::string>();
}

TEST(ListDarwinHosts, NamesInNixOrder) {
  NixSandbox sandbox;
  const auto repo = darwin_repo(sandbox);
  auto hosts = list_darwin_hosts(repo.string());
  ASSERT_TRUE(hosts.has_value()) << hosts.error().full_message();
  // Nix keeps attribute names sorted, so `broken` comes first although it is declared last.
  EXPECT_EQ(*hosts, (std::vector<std::string>{"broken", "my.host", "other"}));
}

TEST(ListDarwinHosts, FlakeWithoutConfigurationsFailsWithNixsError) {
  NixSandbox sandbox;
  const auto repo = sandbox.flake("config", {{"flake.nix", "{ outputs = { self }: { }; }\n"}});
  auto hosts = list_darwin_hosts(repo.string());
  ASSERT_FALSE(hosts.has_value());
  const std::string& message = hosts.error().message();
  // Compares the prefix and one fragment, since the rest of the message is nix's own wording.
  EXPECT_TRUE(message.starts_with("Failed to list hosts: ")) << message;
  EXPECT_NE(message.find("does not provide attribute"), std::string::npos) << message;
}

TEST(ListDarwinHosts, OutputThatIsNotUtf8OrNotAListOfNames) {
  NixSandbox sandbox;
  sandbox.use_fake_bin();
  testing::TempDir dir;
  // printf turns \377 into the byte 0xFF, which cannot occur in UTF-8. Apart from that byte the
  // output is a proper list of names, so the encoding is what fails.
  sandbox.fake("nix", "printf '[\"a\\377\"]'\n");
  auto bad_utf8 = list_darwin_hosts(dir.path().string());
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8.error().message(), "stream did not contain valid UTF-8");

  sandbox.fake("nix", "printf '[\"a\", 1]'\n");
  auto not_names = list_darwin_hosts(dir.path().string());
  ASSERT_FALSE(not_names.has_value());
  // In ["a", 1] the number is the seventh character, hence column 7.
  EXPECT_EQ(not_names.error().message(), "invalid type: integer `1`, expected a string at line 1 column 7");
}

TEST(ListDarwinHosts, NixNotFoundIsTheSystemError) {
  NixSandbox sandbox;
  testing::ScopedEnv env;
  env.set("PATH", sandbox.fake_bin().string());  // holds no nix
  testing::TempDir dir;
  auto hosts = list_darwin_hosts(dir.path().string());
  ASSERT_FALSE(hosts.has_value());
  EXPECT_EQ(hosts.error().message(), "nix: No such file or directory (os error 2)");
}

TEST(PrimaryUser, TheUserOrNothing) {
  NixSandbox sandbox;
  const auto repo = darwin_repo(sandbox).string();
  EXPECT_EQ(get_system_primary_user("my.host", repo), std::optional<std::string>("alice"));
  EXPECT_EQ(get_system_primary_user("other", repo), std::nullopt);

  // Captures from here on, so the two lines counted below belong to the two queries that fail. A
  // failed evaluation gives nullopt just as a null user does, but it also logs nix's error.
  logging::LogCapture logs;
  EXPECT_EQ(get_system_primary_user("broken", repo), std::nullopt);
  EXPECT_EQ(get_system_primary_user("missing", repo), std::nullopt);
  const auto lines = logs.messages("ravlin::system::nix");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Failed to evaluate system.primaryUser for host broken: ")) << lines[0];
  EXPECT_NE(lines[0].find("no user here"), std::string::npos) << lines[0];
}

TEST(IsRebuildNeeded, ComparesTheEvaluatedSystemWithTheCurrentSystemLink) {
  NixSandbox sandbox;
  const auto repo = darwin_repo(sandbox);
  // The inner quotes keep nix from reading my.host as attribute `host` inside `my`.
  const std::string expected = build_system(repo, "\"my.host\"");
  ASSERT_TRUE(expected.starts_with("/nix/store/")) << expected;
  const auto link = sandbox.root() / "current-system";
  // Points the query at a link inside the sandbox, so the result does not depend on the system of
  // the machine that runs the test.
  const HostPaths paths{.current_system = link};

  std::filesystem::create_symlink(expected, link);
  auto same = is_rebuild_needed("my.host", repo.string(), paths);
  ASSERT_TRUE(same.has_value()) << same.error().full_message();
  EXPECT_FALSE(*same);

  // The host asked about stays the same and just the link moves, so the answer turns to true
  // because the link now leads to the system of `other`.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(build_system(repo, "other"), link);
  auto differs = is_rebuild_needed("my.host", repo.string(), paths);
  ASSERT_TRUE(differs.has_value()) << differs.error().full_message();
  EXPECT_TRUE(*differs);
}

TEST(IsRebuildNeeded, MissingLinkAndUnknownHost) {
  NixSandbox sandbox;
  const auto repo = darwin_repo(sandbox);
  const auto link = sandbox.root() / "current-system";

  auto missing = is_rebuild_needed("my.host", repo.string(), {.current_system = link});
  ASSERT_FALSE(missing.has_value());
  // The text after the prefix is what realpath wrote to standard error, with its final line break
  // kept.
  EXPECT_EQ(missing.error().message(),
            "Failed to read current system symlink: realpath: " + link.string() + ": No such file or directory\n");

  // With a link in place, the unknown host is the one thing left that can fail.
  std::filesystem::create_symlink(build_system(repo, "other"), link);
  auto unknown = is_rebuild_needed("nope", repo.string(), {.current_system = link});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().message().starts_with("Failed to evaluate expected system for host nope: error: "))
      << unknown.error().message();
}

TEST(IsRebuildNeeded, HostWithAQuoteIsEscapedOnTheCommandLine) {
  NixSandbox sandbox;
  sandbox.use_fake_bin();
  testing::TempDir dir;
  sandbox.fake("nix", "printf '%s\\n' \"$@\" > \"$HOME/nix-args\"\necho 'bad attribute' >&2\nexit 1\n");
  auto result = is_rebuild_needed("a\"b", dir.path().string());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Failed to evaluate expected system for host a\"b: bad attribute\n");
  // The host a"b is passed to nix as "a\"b": surrounded by quotes, with one backslash before the
  // inner quote. The additional backslashes here belong to the C++ literal.
  EXPECT_EQ(testing::read_file(sandbox.home() / "nix-args"), "eval\n--raw\n.#darwinConfigurations.\"a\\\"b\".system\n");
}

TEST(NixVersion, RunsNixFromTheLoginShellPath) {
  NixSandbox sandbox;
  const auto login_bin = sandbox.root() / "login-bin";
  std::filesystem::create_directories(login_bin);
  sandbox.login_profile("PATH=\"" + login_bin.string() + ":$PATH\"\n");
  // Exits 9 if the first argument is not --version and 8 if NIX_CONFIG is set, and either would
  // turn the result into nullopt. The spaces and the line break around the version must be trimmed
  // to match the expected value.
  testing::write_script(login_bin, "nix",
                        "[ \"$1\" = --version ] || exit 9\n"
                        "[ -z \"$NIX_CONFIG\" ] || exit 8\n"
                        "printf '  nix (Nix) 2.99.1\\n'\n");
  EXPECT_EQ(get_nix_version(), std::optional<std::string>("nix (Nix) 2.99.1"));

  // A non-zero exit means no version, whatever was printed.
  testing::write_script(login_bin, "nix", "echo 'nix (Nix) 2.99.1'\nexit 1\n");
  EXPECT_EQ(get_nix_version(), std::nullopt);
  std::filesystem::remove(login_bin / "nix");
  // Drops the rest of PATH from the profile, so a nix installed on the machine cannot be found in
  // place of the script just removed.
  sandbox.login_profile("PATH=\"" + login_bin.string() + "\"\n");
  EXPECT_EQ(get_nix_version(), std::nullopt);
}

TEST(NixInstalled, AskedThroughTheLoginShell) {
  NixSandbox sandbox;
  const auto login_bin = sandbox.root() / "login-bin";
  std::filesystem::create_directories(login_bin);
  testing::write_script(login_bin, "nix", "exit 0\n");
  sandbox.login_profile("PATH=\"" + login_bin.string() + "\"\n");
  EXPECT_TRUE(is_nix_installed());
  testing::write_script(login_bin, "nix", "exit 3\n");
  EXPECT_FALSE(is_nix_installed());
  std::filesystem::remove(login_bin / "nix");
  EXPECT_FALSE(is_nix_installed());
  // A login shell that cannot be started counts as not installed instead of raising an error.
  EXPECT_FALSE(is_nix_installed({.login_shell = sandbox.root() / "no-such-shell"}));
}

TEST(DarwinRebuildAvailable, AnyEntryOnTheSearchPathLinksFollowed) {
  testing::TempDir dir;
  const auto first = dir / "first";
  const auto second = dir / "second";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  const std::string search = first.string() + ":" + second.string();
  EXPECT_FALSE(is_darwin_rebuild_available_on(search));

  // An empty file will do as the target, because the check asks whether an entry exists and not
  // whether it can run.
  testing::write_file(dir / "target", "");
  std::filesystem::create_symlink(dir / "target", first / "darwin-rebuild");
  EXPECT_TRUE(is_darwin_rebuild_available_on(search));

  std::filesystem::remove(dir / "target");  // now dangling
  // The link in `first` is still there but leads nowhere, and `second` is still empty.
  EXPECT_FALSE(is_darwin_rebuild_available_on(search));

  std::filesystem::create_directories(second / "darwin-rebuild");  // any kind of entry counts
  EXPECT_TRUE(is_darwin_rebuild_available_on(search));
}

TEST(DarwinRebuildAvailable, EmptyPieceMeansTheWorkingDirectory) {
  testing::TempDir dir;
  // The working directory belongs to the whole process, so it has to be put back before the
  // temporary folder goes. The EXPECT checks carry on after a failure, so the last line is reached
  // even then.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_FALSE(is_darwin_rebuild_available_on("/nonexistent::/also-not"));
  testing::write_file(dir / "darwin-rebuild", "");
  EXPECT_TRUE(is_darwin_rebuild_available_on("/nonexistent::/also-not"));
  // A colon at the end leaves an empty last piece: "/nonexistent:" splits into "/nonexistent" and
  // "", and the second one is looked up in the working directory.
  EXPECT_TRUE(is_darwin_rebuild_available_on("/nonexistent:"));
  std::filesystem::current_path(previous);
}

TEST(DarwinRebuildAvailable, LooksAtTheNixSearchPath) {
  NixSandbox sandbox;
  sandbox.use_fake_bin();
  // Asked once before the fake exists, which shows that the fake is what changes the answer.
  EXPECT_FALSE(is_darwin_rebuild_available());
  sandbox.fake("darwin-rebuild", "exit 0\n");
  EXPECT_TRUE(is_darwin_rebuild_available());
}

TEST(NixFormat, RunsNixfmtThroughNixWithTheFileAfterDoubleDash) {
  NixSandbox sandbox;
  sandbox.use_fake_bin();
  testing::TempDir dir;
  sandbox.fake("nix",
               "printf '%s\\n' \"$@\" > \"$HOME/nix-args\"\npwd >> \"$HOME/nix-args\"\n"
               "printf '  formatted\\n\\n'\n");
  logging::LogCapture logs;
  // A name that begins with two dashes would be read as an option if it did not come after the --
  // argument.
  auto out = nix_format(dir.path().string(), "--weird name.nix");
  ASSERT_TRUE(out.has_value()) << out.error().full_message();
  // The output comes back unchanged, with its leading spaces and blank line, unlike the version
  // text, which is trimmed.
  EXPECT_EQ(*out, "  formatted\n\n");
  EXPECT_EQ(testing::read_file(sandbox.home() / "nix-args"),
            "run\nnixpkgs#nixfmt\n--\n--weird name.nix\n" + dir.path().string() + "\n");
  EXPECT_TRUE(logs.contains("Running nix format on file: --weird name.nix"));

  sandbox.fake("nix", "echo 'nixfmt: parse error at 1:3' >&2\nexit 1\n");
  auto failed = nix_format(dir.path().string(), "bad.nix");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Failed to format with nixfmt: nixfmt: parse error at 1:3\n");
}

}  // namespace
}  // namespace ravlin::system::nix
