#include "bootstrap/default_config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bootstrap/nix_env.hpp"
#include "git/fixture.hpp"
#include "git/query.hpp"
#include "logging/capture.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::bootstrap::default_config {
namespace {

using ravlin::testing::TempDir;

const std::filesystem::path kResources = std::filesystem::path(RAVLIN_SOURCE_DIR) / "resources";

// Runs git in a directory with an empty configuration; standard output.
std::string git_out(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  static git::testing::GitRepo env_of;  // also keeps libgit2 away from the machine's configuration
  process::Command cmd("git", args);
  cmd.env = env_of.environment();
  cmd.cwd = dir;
  auto out = process::run(cmd);
  EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().message());
  std::string text = out ? out->stdout_text : std::string();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(TemplateNames, MapToDirectories) {
  EXPECT_EQ(*template_dir_name(std::nullopt), "nix-darwin-determinate");
  EXPECT_EQ(*template_dir_name("   "), "nix-darwin-determinate");
  EXPECT_EQ(*template_dir_name(" nixos-unified "), "nixos-unified");
  EXPECT_EQ(*template_dir_name("flake-parts"), "base");
  EXPECT_EQ(*template_dir_name("nix-darwin-determinate"), "nix-darwin-determinate");
  auto r = template_dir_name("foo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unknown starter template 'foo'");
  EXPECT_FALSE(template_dir_name("base"));
}

TEST(TemplateHostname, Validation) {
  for (const char* good : {"Johns-MacBook-Pro.local", "a_b", "x", "..."}) {
    EXPECT_TRUE(validate_template_hostname(good)) << good;
  }
  for (const char* bad : {"", ".", "..", "my mac", "caf\xc3\xa9", "a/b", "a\"b"}) {
    auto r = validate_template_hostname(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              "Invalid hostname '" + std::string(bad) + "': use letters, digits, '.', '_' and '-'");
  }
}

TEST(DetectHostname, ScutilFirstThenHostname) {
  TempDir bin;
  process::Environment env{{"PATH", bin.path().string()}};
  ravlin::testing::write_script(bin.path(), "scutil", "echo '  Johns-Mac  '\n");
  ravlin::testing::write_script(bin.path(), "hostname", "echo fallback\n");
  EXPECT_EQ(*detect_hostname(env), "Johns-Mac");

  ravlin::testing::write_script(bin.path(), "scutil", "printf '  \\n\\t\\n'\n");
  EXPECT_EQ(*detect_hostname(env), "fallback");

  ravlin::testing::write_script(bin.path(), "scutil", "echo name; exit 1\n");
  EXPECT_EQ(*detect_hostname(env), "fallback");

  ravlin::testing::write_script(bin.path(), "hostname", "echo 'no name' >&2; exit 1\n");
  EXPECT_EQ(detect_hostname(env).error().message(), "Failed to get hostname: no name\n");

  ravlin::testing::write_script(bin.path(), "hostname", "echo '   '\n");
  EXPECT_EQ(detect_hostname(env).error().message(), "Hostname is empty");

  std::filesystem::remove(bin / "scutil");
  std::filesystem::remove(bin / "hostname");
  auto missing = detect_hostname(env);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Failed to execute hostname command: "))
      << missing.error().message();
}

TEST(DetectUsername, AccountNameOfEffectiveUser) {
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(detect_username(), pw->pw_name);
}

// A small template tree exercising every copy rule.
struct TemplateTree {
  TempDir dir{"ravlin-template"};
  TemplateTree() {
    dir.write("flake.nix", "{ host = \"HOSTNAME_PLACEHOLDER\"; }\n");
    dir.write("hosts/HOSTNAME_PLACEHOLDER.nix",
              "{ system = \"PLATFORM_PLACEHOLDER\"; user = \"USERNAME_PLACEHOLDER\"; }\n");
    dir.write("{{hostname}}.txt", "HOSTNAME_PLACEHOLDER stays\n");
    dir.write("users/USERNAME_PLACEHOLDER/PLATFORM_PLACEHOLDER.conf", "x\n");
    dir.write(".git/HEAD", "ref: refs/heads/main\n");
    dir.write(".DS_Store", "junk");
    dir.write("sub/.DS_Store", "junk");
    std::filesystem::create_symlink("flake.nix", dir / "alias.nix");
  }
};

TEST(CopyTemplateDir, FillsNamesAndNixContentsAndSkipsJunk) {
  TemplateTree tpl;
  TempDir out;
  logging::LogCapture logs;
  auto seen = copy_template_dir(tpl.dir.path(), out / "target", "mac", "aarch64-darwin", "jo");
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_TRUE(*seen);
  EXPECT_EQ(out.read("target/flake.nix"), "{ host = \"mac\"; }\n");
  EXPECT_EQ(out.read("target/hosts/mac.nix"), "{ system = \"aarch64-darwin\"; user = \"jo\"; }\n");
  EXPECT_EQ(out.read("target/mac.txt"), "HOSTNAME_PLACEHOLDER stays\n");
  EXPECT_EQ(out.read("target/users/jo/aarch64-darwin.conf"), "x\n");
  EXPECT_FALSE(std::filesystem::exists(out / "target/.git"));
  EXPECT_FALSE(std::filesystem::exists(out / "target/.DS_Store"));
  EXPECT_FALSE(std::filesystem::exists(out / "target/sub/.DS_Store"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(out / "target/alias.nix")));
  EXPECT_TRUE(logs.contains("Skipping symlink in template: " + (tpl.dir / "alias.nix").string()));
}

TEST(CopyTemplateDir, HostPlaceholderSeenOnlyInNamesOrNixContents) {
  struct Case {
    std::string file;
    std::string contents;
    bool seen;
  };
  const std::vector<Case> cases = {
      {"flake.nix", "{ }\n", false},
      {"flake.nix", "HOSTNAME_PLACEHOLDER", true},
      {"notes.txt", "HOSTNAME_PLACEHOLDER", false},
      {"{{hostname}}.txt", "x", true},
      {"d/HOSTNAME_PLACEHOLDER.md", "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir src, out;
    src.write(c.file, c.contents);
    auto seen = copy_template_dir(src.path(), out.path(), "mac", "p", "u");
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, c.seen);
  }
}

TEST(CopyTemplateDir, Errors) {
  TempDir src, out;
  auto missing = copy_template_dir(src / "missing", out / "t", "h", "p", "u");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Failed to read directory " + (src / "missing").string() + ": No such file or directory (os error 2)");

  out.write("blocker", "file");
  auto blocked = copy_template_dir(src.path(), out / "blocker" / "t", "h", "p", "u");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(
      blocked.error().message().starts_with("Failed to create directory " + (out / "blocker/t").string() + ": "))
      << blocked.error().message();

  src.write("bad.nix", "\xff\xfe");
  auto bad = copy_template_dir(src.path(), out / "u", "h", "p", "u");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Failed to read " + (src / "bad.nix").string() + ": stream did not contain valid UTF-8");
}

TEST(ScaffoldTemplate, TargetSafetyCheck) {
  TemplateTree tpl;
  {
    TempDir target;
    target.write(".DS_Store", "x");
    auto r = scaffold_template(tpl.dir.path(), target.path(), "mac", "p", "u");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Target directory '" + target.path().string() +
                                       "' is not empty. Remove existing files before bootstrapping.");
  }
  {
    TempDir parent;
    auto r = scaffold_template(tpl.dir.path(), parent / "missing", "mac", "p", "u");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Failed to check bootstrap safety: Failed to read directory: No such file or directory (os error 2)");
  }
  {
    TempDir target;
    auto r = scaffold_template(tpl.dir.path(), target.path(), "bad host", "p", "u");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid hostname 'bad host': use letters, digits, '.', '_' and '-'");
    EXPECT_TRUE(std::filesystem::is_empty(target.path()));
  }
  {
    // A target that is already an empty repository is accepted.
    TempDir target;
    git_out(target.path(), {"init", "-q", "-b", "main"});
    auto r = scaffold_template(tpl.dir.path(), target.path(), "mac", "p", "u");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(git_out(target.path(), {"log", "--format=%s"}), "chore: initial nix-darwin configuration");
  }
}

// Everything git tracks, one path per line.
std::string tracked(const std::filesystem::path& dir) { return git_out(dir, {"ls-files"}); }

TEST(ScaffoldTemplate, EveryBundledTemplateGivesOneTaggedCommit) {
  for (const char* name : {"base", "nix-darwin-determinate", "nixos-unified"}) {
    SCOPED_TRACE(name);
    auto tpl = find_template_dir(kResources, name);
    ASSERT_TRUE(tpl) << tpl.error().message();
    EXPECT_EQ(*tpl, kResources / "templates" / name);
    TempDir target;
    auto seen = scaffold_template(*tpl, target.path(), "test-mac", std::string(kTemplatePlatform), "jo");
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_TRUE(*seen);

    const std::string head = git_out(target.path(), {"rev-parse", "HEAD"});
    EXPECT_EQ(git_out(target.path(), {"log", "--format=%s|%an|%cn"}),
              "chore: initial nix-darwin configuration|ravlin|ravlin");
    EXPECT_EQ(git_out(target.path(), {"tag", "--points-at", "HEAD"}), "ravlin-base-" + head.substr(0, 8));
    EXPECT_EQ(git_out(target.path(), {"status", "--porcelain"}), "");
    const std::string files = tracked(target.path());
    EXPECT_NE(files.find("flake.nix"), std::string::npos);
    EXPECT_NE(files.find(".gitignore"), std::string::npos);
    EXPECT_EQ(files.find("PLACEHOLDER"), std::string::npos) << files;
    EXPECT_NE(files.find("test-mac"), std::string::npos) << files;

    // No placeholder is left in any file, and every Nix file parses.
    const testing::OfflineNix nix;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(target.path())) {
      if (entry.path().string().find("/.git/") != std::string::npos || !entry.is_regular_file()) continue;
      const std::string text = ravlin::testing::read_file(entry.path());
      EXPECT_EQ(text.find("_PLACEHOLDER"), std::string::npos) << entry.path();
      if (entry.path().extension() == ".nix") {
        process::Command parse("nix-instantiate", {"--parse", entry.path().string()});
        parse.env = nix.env();
        auto out = process::run(parse);
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->status.success()) << entry.path() << ": " << out->stderr_text;
      }
    }
  }
}

// Stand-ins for the base template's inputs: enough for Nix to lock them
// offline and to import every module the host's system is made of.
void write_stub_inputs(const TempDir& dir) {
  dir.write("nixpkgs/flake.nix", "{ outputs = { self }: { lib = { }; }; }\n");
  dir.write("nix-darwin/flake.nix",
            "{\n  outputs = { self }: {\n    lib.darwinSystem = { modules, specialArgs ? { }, ... }: {\n"
            "      imported = map (m: builtins.typeOf (if builtins.isPath m then import m else m)) modules;\n"
            "    };\n  };\n}\n");
}

TEST(ScaffoldTemplate, BaseTemplateListsItsHostWithRealNix) {
  auto tpl = find_template_dir(kResources, *template_dir_name("flake-parts"));
  ASSERT_TRUE(tpl);
  TempDir target;
  ASSERT_TRUE(scaffold_template(*tpl, target.path(), "test-mac", std::string(kTemplatePlatform), "jo"));
  TempDir stubs;
  write_stub_inputs(stubs);
  testing::OfflineNix nix;
  const std::vector<std::string> overrides = {"--no-write-lock-file",
                                              "--override-input",
                                              "nixpkgs",
                                              "path:" + (stubs / "nixpkgs").string(),
                                              "--override-input",
                                              "nix-darwin",
                                              "path:" + (stubs / "nix-darwin").string()};
  auto hosts_args = std::vector<std::string>{"eval", "--json", ".#darwinConfigurations", "--apply",
                                             "builtins.attrNames"};
  hosts_args.insert(hosts_args.end(), overrides.begin(), overrides.end());
  auto hosts = nix.run(target.path(), hosts_args);
  ASSERT_TRUE(hosts.status.success()) << hosts.stderr_text;
  EXPECT_EQ(hosts.stdout_text, "[\"test-mac\"]");

  auto modules_args = std::vector<std::string>{"eval", "--json", ".#darwinConfigurations.test-mac.imported"};
  modules_args.insert(modules_args.end(), overrides.begin(), overrides.end());
  auto modules = nix.run(target.path(), modules_args);
  ASSERT_TRUE(modules.status.success()) << modules.stderr_text;
  EXPECT_EQ(modules.stdout_text, "[\"lambda\",\"lambda\",\"set\"]");
}

TEST(FindTemplateDir, CandidatesInOrderAndNotFound) {
  TempDir res;
  res.write("_up_/templates/base/flake.nix", "{}");
  EXPECT_EQ(*find_template_dir(res.path(), "base"), res / "_up_/templates/base");
  res.write("templates/base/flake.nix", "{}");
  EXPECT_EQ(*find_template_dir(res.path(), "base"), res / "templates/base");
  res.write("base/README.md", "no flake here");
  EXPECT_EQ(*find_template_dir(res.path(), "base"), res / "templates/base");
  res.write("base/flake.nix", "{}");
  EXPECT_EQ(*find_template_dir(res.path(), "base"), res / "base");
  auto r = find_template_dir(res.path(), "nixos-unified");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Template directory 'nixos-unified' not found. Searched in: \"" + res.path().string() + "\"");
}

// A repository whose flake has one local input, so that `nix flake lock`
// writes a lock file without a network.
struct LockableRepo {
  TempDir dir{"ravlin-lockable"};
  std::filesystem::path repo = dir / "config";
  LockableRepo() {
    dir.write("stub/flake.nix", "{ outputs = { self }: { value = 1; }; }\n");
    TempDir tpl;
    tpl.write("flake.nix", "{\n  inputs.stub.url = \"path:" + (dir / "stub").string() +
                               "\";\n  outputs = { self, stub }: { host = \"HOSTNAME_PLACEHOLDER\"; };\n}\n");
    std::filesystem::create_directories(repo);
    auto seen = scaffold_template(tpl.path(), repo, "mac", "p", "u");
    EXPECT_TRUE(seen) << seen.error().message();
  }
};

TEST(LockAndCommitFlake, LockCommitIsTaggedAndAnUnchangedLockIsNoError) {
  LockableRepo r;
  testing::OfflineNix nix;
  FlakeLockOptions options{"/usr/local/bin:/usr/bin:/bin", nix.env()};
  auto locked = lock_and_commit_flake(r.repo, options);
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_TRUE(std::filesystem::exists(r.repo / "flake.lock"));
  const auto subjects = git_out(r.repo, {"log", "--format=%s"});
  EXPECT_EQ(subjects, "chore: add flake.lock\nchore: initial nix-darwin configuration");
  const std::string head = git_out(r.repo, {"rev-parse", "HEAD"});
  const std::string first = git_out(r.repo, {"rev-parse", "HEAD~1"});
  EXPECT_EQ(git_out(r.repo, {"tag", "--points-at", "HEAD"}), "ravlin-base-" + head.substr(0, 8));
  EXPECT_EQ(git_out(r.repo, {"tag", "--points-at", "HEAD~1"}), "ravlin-base-" + first.substr(0, 8));

  ASSERT_TRUE(lock_and_commit_flake(r.repo, options));
  EXPECT_EQ(git_out(r.repo, {"rev-parse", "HEAD"}), head);
}

TEST(LockAndCommitFlake, NixFailures) {
  LockableRepo r;
  testing::OfflineNix nix;
  TempDir empty_bin;
  auto missing = lock_and_commit_flake(r.repo, {empty_bin.path().string(), nix.env()});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Failed to run nix flake lock: ")) << missing.error().message();

  ravlin::testing::write_file(r.repo / "flake.nix", "{ outputs = ; }\n");
  auto broken = lock_and_commit_flake(r.repo, {"/usr/local/bin:/usr/bin:/bin", nix.env()});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Failed to generate flake.lock: ")) << broken.error().message();
  EXPECT_NE(broken.error().message().find("syntax error"), std::string::npos) << broken.error().message();
}

}  // namespace
}  // namespace ravlin::bootstrap::default_config
