#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "git/exec.hpp"
#include "git/fixture.hpp"
#include "testing/offline_nix.hpp"

namespace ravlin::git::exec {
namespace {

using testing::GitRepo;
using testing::lines_of;

constexpr const char* kEmptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";

// Runs Debian's nix offline with a configuration of its own: no sandbox, no
// substituters, HOME and the XDG folders in the test's temporary home.
process::Output nix_eval(const GitRepo& repo, const std::string& attr) {
  process::Environment env = repo.environment();
  for (auto& [name, value] : ravlin::testing::offline_nix_variables(repo.home())) env[name] = value;
  process::Command cmd("nix", {"--extra-experimental-features", "nix-command flakes", "eval", "--raw", ".#" + attr});
  cmd.env = env;
  cmd.cwd = repo.path();
  cmd.timeout = std::chrono::seconds(120);
  auto out = process::run(cmd);
  if (!out) throw std::runtime_error("cannot run nix: " + out.error().full_message());
  return *out;
}

TEST(IntentAdd, UntrackedFilesBecomeVisibleToNix) {
  GitRepo repo;
  repo.write("flake.nix", "{\n  outputs = { self }: {\n    greeting = import ./modules/greeting.nix;\n  };\n}\n");
  repo.commit_all("flake");
  repo.write("modules/greeting.nix", "\"hello from an untracked file\"\n");

  auto before = nix_eval(repo, "greeting");
  ASSERT_FALSE(before.status.success()) << before.stdout_text;
  EXPECT_NE(before.stderr_text.find("No such file or directory"), std::string::npos) << before.stderr_text;

  ASSERT_TRUE(intent_add_untracked(repo.path()));
  auto after = nix_eval(repo, "greeting");
  ASSERT_TRUE(after.status.success()) << after.stderr_text;
  EXPECT_EQ(after.stdout_text, "hello from an untracked file");
}

TEST(IntentAdd, EntriesCarryModesAndTheEmptyBlob) {
  GitRepo repo;
  repo.write(".gitignore", "result\n*.log\n");
  repo.write("flake.nix", "{ }\n");
  repo.commit_all("base");
  repo.write("scripts/run.sh", "#!/bin/sh\n", 0755);
  repo.write("plain.nix", "{ }\n");
  std::filesystem::create_symlink("plain.nix", repo / "alias.nix");
  repo.write("result", "ignored\n");
  repo.write("debug.log", "ignored\n");

  ASSERT_TRUE(intent_add_untracked(repo.path()));
  const std::string gitignore = repo.git({"hash-object", ".gitignore"}).substr(0, 40);
  const std::string flake = repo.git({"hash-object", "flake.nix"}).substr(0, 40);
  EXPECT_EQ(lines_of(repo.git({"ls-files", "--stage"})), (std::vector<std::string>{
                                                             "100644 " + gitignore + " 0\t.gitignore",
                                                             "120000 " + std::string(kEmptyBlob) + " 0\talias.nix",
                                                             "100644 " + flake + " 0\tflake.nix",
                                                             "100644 " + std::string(kEmptyBlob) + " 0\tplain.nix",
                                                             "100755 " + std::string(kEmptyBlob) + " 0\tscripts/run.sh",
                                                         }));
  // git itself reads them as intent-to-add: added in the working tree, not staged.
  auto status = repo.porcelain();
  std::sort(status.begin(), status.end());
  EXPECT_EQ(status, (std::vector<std::string>{" A alias.nix", " A plain.nix", " A scripts/run.sh"}));
  auto fsck = repo.git_output({"fsck", "--strict"});
  EXPECT_TRUE(fsck.status.success()) << fsck.stderr_text;
}

TEST(IntentAdd, NothingUntrackedLeavesTheIndexFileAlone) {
  GitRepo repo;
  repo.write(".gitignore", "result\n");
  repo.write("flake.nix", "{ }\n");
  repo.commit_all("base");
  repo.write("result", "ignored\n");
  const auto index = repo / ".git/index";
  const std::string before = ravlin::testing::read_file(index);
  struct stat st_before;
  ASSERT_EQ(::stat(index.c_str(), &st_before), 0);

  ASSERT_TRUE(intent_add_untracked(repo.path()));
  struct stat st_after;
  ASSERT_EQ(::stat(index.c_str(), &st_after), 0);
  EXPECT_EQ(ravlin::testing::read_file(index), before);
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);  // not rewritten through a lock file
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
}

TEST(IntentAdd, NestedRepositoryIsNotTurnedIntoAnIndexEntry) {
  GitRepo repo;
  repo.write("flake.nix", "{ }\n");
  repo.commit_all("base");
  repo.git({"init", "-q", "nested"});
  repo.write("nested/file", "x\n");
  repo.write("new.nix", "{ }\n");

  ASSERT_TRUE(intent_add_untracked(repo.path()));
  const std::string flake = repo.git({"hash-object", "flake.nix"}).substr(0, 40);
  EXPECT_EQ(lines_of(repo.git({"ls-files", "--stage"})),
            (std::vector<std::string>{"100644 " + flake + " 0\tflake.nix",
                                      "100644 " + std::string(kEmptyBlob) + " 0\tnew.nix"}));
  // The index stays readable, by git and by libgit2.
  EXPECT_TRUE(repo.git_output({"status", "--porcelain"}).status.success());
  auto again = intent_add_untracked(repo.path());
  EXPECT_TRUE(again) << again.error().full_message();
}

// A caller's judgement keeps files out whatever the ignore rules of the
// moment say: it is asked with paths relative to the working tree, and a
// judgement that fails fails the call before the index is written.
TEST(IntentAdd, FilesTheCallerKeepsOutStayUntracked) {
  GitRepo repo;
  repo.write("flake.nix", "{ }\n");
  repo.commit_all("base");
  repo.write("secrets.local.nix", "{ }\n");
  repo.write("private/key.nix", "{ }\n");
  repo.write("new.nix", "{ }\n");
  std::vector<std::string> asked;
  const KeptOut kept_out = [&](const std::string& relative) -> Result<bool> {
    asked.push_back(relative);
    return relative == "secrets.local.nix" || relative.starts_with("private/");
  };

  ASSERT_TRUE(intent_add_untracked(repo.path(), kept_out));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"new.nix", "private/key.nix", "secrets.local.nix"}));
  EXPECT_EQ(lines_of(repo.git({"ls-files"})), (std::vector<std::string>{"flake.nix", "new.nix"}));

  repo.write("other.nix", "{ }\n");
  const std::string before = ravlin::testing::read_file(repo / ".git/index");
  const auto failed = intent_add_untracked(
      repo.path(), [](const std::string&) -> Result<bool> { return fail("the rules cannot be read"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the rules cannot be read");
  EXPECT_EQ(ravlin::testing::read_file(repo / ".git/index"), before);
}

}  // namespace
}  // namespace ravlin::git::exec
