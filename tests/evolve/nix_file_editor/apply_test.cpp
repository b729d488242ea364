// apply_semantic_edit on real files: in real git repositories for the ignore
// rules, with a fake `nix` on PATH for the formatter.

#include "evolve/nix_file_editor/apply.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "evolve/gitignore/checker.hpp"
#include "logging/capture.hpp"
#include "process/process.hpp"
#include "testing/run.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "tovik/walker/cache.hpp"

namespace ravlin::evolve::nix_file_editor {
namespace {

namespace fs = std::filesystem;
using Action = shared_types::FileEditAction;
using shared_types::SemanticFileEdit;

// The list stands on one line, so an added jq lands before the bracket, as [ git jq ]. The module
// is a function whose pkgs argument brings the bare names into scope.
constexpr const char* kModule = "{ pkgs, ... }:\n{\n  environment.systemPackages = with pkgs; [ git ];\n}\n";

SemanticFileEdit add_jq(std::string file) {
  return {std::move(file), Action{Action::Add{"environment.systemPackages", {"jq"}}}};
}

// A repository in a temporary folder, with HOME pointing into it so that no
// global git configuration of the machine takes part.
class Repo {
 public:
  // HOME is set for code that runs in this process; git() hands its child an environment of its
  // own with the same home. The root has to exist before git init, since the command runs in it.
  Repo() {
    env_.set("HOME", (dir_ / "home").string()).set("XDG_CONFIG_HOME", (dir_ / "home/.config").string());
    fs::create_directories(root());
    git({"init", "-q"});
  }
  fs::path root() const { return dir_ / "repo"; }
  fs::path write(const std::string& rel, const std::string& text) const {
    fs::path p = root() / rel;
    fs::create_directories(p.parent_path());
    testing::write_file(p, text);
    return p;
  }
  std::string read(const std::string& rel) const { return testing::read_file(root() / rel); }
  // Throws instead of recording an expectation, so that a repository that is only half set up ends
  // the test, from the constructor as well.
  void git(const std::vector<std::string>& args) const {
    process::Command cmd("git", args);
    cmd.cwd = root();
    cmd.env = testing::base_environment(dir_ / "home");
    auto out = process::run(cmd);
    if (!out || !out->status.success()) throw std::runtime_error("git failed");
  }
  std::optional<gitignore::GitignoreChecker> checker() const { return *gitignore::GitignoreChecker::create(root()); }
  const testing::TempDir& dir() const { return dir_; }

 private:
  // Members are destroyed in reverse order, so env_ goes before the folder that its HOME points
  // into.
  testing::TempDir dir_{"nix-edit"};
  testing::ScopedEnv env_;
};

TEST(ApplySemanticEdit, WritesTheEditKeepingTheFileMode) {
  testing::TempDir dir;
  // 0640 differs from the usual 0644 of a new file, so a rewrite that lost the mode would show.
  fs::path file = dir.write("modules/packages.nix", kModule, 0640);
  ASSERT_TRUE(apply_semantic_edit(dir.path(), add_jq("modules/packages.nix"), false, nullptr));
  EXPECT_EQ(testing::read_file(file), "{ pkgs, ... }:\n{\n  environment.systemPackages = with pkgs; [ git jq ];\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(ApplySemanticEdit, AFailedEditLeavesTheFileAsItWas) {
  testing::TempDir dir;
  // The path is bound to a string, which a list value cannot be added to. Formatting is asked for
  // below and must not turn the failure into a success.
  const std::string original = "{\n  environment.systemPackages = \"not a list\";\n}\n";
  fs::path file = dir.write("packages.nix", original);
  auto applied = apply_semantic_edit(dir.path(), add_jq("packages.nix"), true, nullptr);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "Failed to edit packages.nix for apply semantic nix edit");
  EXPECT_EQ(applied.error().root_cause(),
            "Cannot add list values to 'environment.systemPackages': it already exists and is not a list");
  EXPECT_EQ(testing::read_file(file), original);
  // Nothing was left behind beside it either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ApplySemanticEdit, AnEditThatChangesNothingStillRewritesTheFile) {
  testing::TempDir dir;
  fs::path file = dir.write("packages.nix", kModule);
  // A day in the past makes the rewrite visible in the time stamp without a pause, even where the
  // file system's clock is coarse.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(file, old_time);
  SemanticFileEdit edit{"packages.nix", Action{Action::Add{"environment.systemPackages", {"git"}}}};
  ASSERT_TRUE(apply_semantic_edit(dir.path(), edit, false, nullptr));
  EXPECT_EQ(testing::read_file(file), kModule);
  EXPECT_GT(fs::last_write_time(file), old_time);
}

TEST(ApplySemanticEdit, RefusesPathsOutsideTheDirectoryAndFilesThatAreNotText) {
  testing::TempDir outside;
  outside.write("x.nix", kModule);
  testing::TempDir dir;
  // The link itself lies inside the directory and just its target lies outside, so the text of the
  // path alone does not give it away.
  fs::create_directory_symlink(outside.path(), dir / "linked");
  // The byte 0xff occurs in no valid UTF-8 text, which makes the read fail rather than the edit.
  dir.write("binary.nix", std::string("{ a = \"\xff\"; }"));
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"../x.nix", "Path escapes the config directory"},
      {"/etc/hosts", "Absolute paths are not allowed"},
      {"missing.nix", "Failed to resolve path missing.nix: No such file or directory (os error 2)"},
      {"binary.nix", "Failed to read binary.nix for apply semantic nix edit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto applied = apply_semantic_edit(dir.path(), add_jq(c.file), false, nullptr);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), c.message);
  }
  auto linked = apply_semantic_edit(dir.path(), add_jq("linked/x.nix"), false, nullptr);
  ASSERT_FALSE(linked);
  // The message names resolved paths, so the expected ones go through canonical too: the temporary
  // folder may itself be reached by a link.
  EXPECT_EQ(linked.error().message(),
            "E_PATH_OUTSIDE_GIT_REPO: read/edit existing file is not allowed because the resolved path is outside git "
            "repository. input='linked/x.nix' resolved='" +
                fs::canonical(outside / "x.nix").string() + "' git repository='" + fs::canonical(dir.path()).string() +
                "'. Fix: use a relative path under git repository, or choose a symlink target that resolves inside "
                "git repository.");
  EXPECT_EQ(outside.read("x.nix"), kModule);
}

TEST(ApplySemanticEdit, FollowsTheRepositorysIgnoreRules) {
  Repo repo;
  repo.write(".gitignore", "secret*.nix\n");
  repo.write("secret.nix", kModule);
  repo.write("secret-tracked.nix", kModule);
  // Tracked files are not ignored even when a pattern matches, so this one can be edited while
  // secret.nix, which matches the same secret*.nix, cannot.
  repo.git({"add", "-f", "secret-tracked.nix"});
  repo.write("modules/plain.nix", kModule);
  fs::create_symlink("../secret.nix", repo.root() / "modules/alias.nix");
  auto checker = repo.checker();
  ASSERT_TRUE(checker.has_value());

  auto ignored = apply_semantic_edit(repo.root(), add_jq("secret.nix"), false, &*checker);
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().message(),
            "apply semantic nix edit: 'secret.nix' is ignored by .gitignore in git repository; refusing to edit");
  // A link inside the repository does not lead around the rule.
  auto aliased = apply_semantic_edit(repo.root(), add_jq("modules/alias.nix"), false, &*checker);
  ASSERT_FALSE(aliased);
  EXPECT_EQ(aliased.error().message(),
            "apply semantic nix edit: 'modules/alias.nix' is ignored by .gitignore in git repository; refusing to "
            "edit");
  EXPECT_EQ(repo.read("secret.nix"), kModule);

  // No pattern in .gitignore names this path, yet it is refused; the test holds to the part of the
  // message that names the path.
  auto git_config = apply_semantic_edit(repo.root(), add_jq(".git/config"), false, &*checker);
  ASSERT_FALSE(git_config);
  EXPECT_NE(git_config.error().message().find("'.git/config' is"), std::string::npos) << git_config.error().message();

  EXPECT_TRUE(apply_semantic_edit(repo.root(), add_jq("secret-tracked.nix"), false, &*checker));
  EXPECT_TRUE(apply_semantic_edit(repo.root(), add_jq("modules/plain.nix"), false, &*checker));
  EXPECT_NE(repo.read("modules/plain.nix").find("[ git jq ]"), std::string::npos);
  // Without a checker nothing counts as ignored.
  EXPECT_TRUE(apply_semantic_edit(repo.root(), add_jq("secret.nix"), false, nullptr));
}

TEST(ApplySemanticEdit, DropsTheScansThatHoldTheFile) {
  testing::TempDir dir;
  dir.write("modules/packages.nix", kModule);
  // The scan is made under the resolved path, while the edit below gets dir.path() as it stands;
  // the two must still meet.
  std::string root = fs::canonical(dir.path()).string();
  tovik::walker::WalkOptions options;
  options.use_cache = true;
  tovik::walker::NoHeartbeat heartbeat;
  ASSERT_TRUE(tovik::walker::cache::collect_entries(root, options, heartbeat).has_value());
  // The count assumes a cache that was empty before this test. It also proves that there is a scan
  // to drop, without which the last check would pass for nothing.
  ASSERT_EQ(tovik::walker::cache::scan_cache().size(), 1u);
  ASSERT_TRUE(apply_semantic_edit(dir.path(), add_jq("modules/packages.nix"), false, nullptr));
  EXPECT_EQ(tovik::walker::cache::scan_cache().size(), 0u);
}

TEST(ApplySemanticEdit, FormatsWithNixfmtAndOnlyWarnsWhenThatFails) {
  testing::TempDir dir;
  fs::path bin = dir / "bin";
  fs::create_directories(bin);
  testing::ScopedEnv env;
  // The fake stands in the first folder searched; the system folders stay for the tools that the
  // scripts call, such as touch.
  env.set("PATH", bin.string() + ":/usr/bin:/bin");
  fs::path repo = dir / "repo";
  fs::path file = dir.write("repo/packages.nix", kModule);
  // The fake records its arguments and formats by appending a comment.
  testing::write_script(
      bin, "nix", "printf '%s\\n' \"$@\" > \"" + (dir / "args").string() + "\"\nprintf '# formatted\\n' >> \"$4\"\n");
  logging::LogCapture logs;
  ASSERT_TRUE(apply_semantic_edit(repo, add_jq("packages.nix"), true, nullptr));
  // The file is the fourth argument, the $4 of the script. It is relative, so the command has to
  // run in the repository folder for the comment to reach the file.
  EXPECT_EQ(dir.read("args"), "run\nnixpkgs#nixfmt\n--\npackages.nix\n");
  EXPECT_EQ(testing::read_file(file),
            "{ pkgs, ... }:\n{\n  environment.systemPackages = with pkgs; [ git jq ];\n}\n# formatted\n");
  EXPECT_TRUE(logs.contains("apply_semantic_edit: auto_format is enabled, running nix-format on packages.nix"));

  // Takes the place of the first script. Its stderr ends up in the warning, and the edit itself
  // still counts as a success.
  testing::write_script(bin, "nix", "echo 'error: cannot fetch nixpkgs' >&2\nexit 1\n");
  SemanticFileEdit edit{"packages.nix", Action{Action::Add{"environment.systemPackages", {"ripgrep"}}}};
  ASSERT_TRUE(apply_semantic_edit(repo, edit, true, nullptr));
  EXPECT_NE(testing::read_file(file).find("[ git jq ripgrep ]"), std::string::npos);
  EXPECT_TRUE(
      logs.contains("apply_semantic_edit succeeded but nixfmt failed: Failed to format with nixfmt: error: "
                    "cannot fetch nixpkgs\n. The file may be left in an unformatted state; run nixfmt "
                    "manually to fix formatting issues."));

  // A failed edit is not formatted.
  fs::remove(dir / "args");
  // This script leaves the file args as its trace; the one from the first run was removed, so its
  // absence shows that nix was not run.
  testing::write_script(bin, "nix", "touch \"" + (dir / "args").string() + "\"\n");
  // systemPackages is already bound to a list, so no name can be bound below it and the edit
  // fails.
  SemanticFileEdit bad{"packages.nix", Action{Action::Add{"environment.systemPackages.x", {"1"}}}};
  EXPECT_FALSE(apply_semantic_edit(repo, bad, true, nullptr));
  EXPECT_FALSE(fs::exists(dir / "args"));
}

TEST(ApplySemanticEdit, LogsNoValueThatIsSet) {
  testing::TempDir dir;
  dir.write("a.nix", "{ token = \"old\"; }\n");
  logging::LogCapture logs;
  // Both values share the prefix that the loop below looks for, so one search covers the two
  // edits.
  SemanticFileEdit set_edit{"a.nix", Action{Action::Set{"token", wire::Value("hunter2-secret")}}};
  ASSERT_TRUE(apply_semantic_edit(dir.path(), set_edit, false, nullptr));
  SemanticFileEdit attrs_edit{"a.nix", Action{Action::SetAttrs{"creds", {{"key", wire::Value("hunter3-secret")}}}}};
  ASSERT_TRUE(apply_semantic_edit(dir.path(), attrs_edit, false, nullptr));
  // Shows that the value did reach the file, so its absence from the log is not for want of
  // writing it.
  EXPECT_NE(dir.read("a.nix").find("hunter3-secret"), std::string::npos);
  // Without a captured line the loop would have nothing to check and would pass.
  ASSERT_FALSE(logs.lines().empty());
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find("hunter"), std::string::npos) << line.message;
  }
}

}  // namespace
}  // namespace ravlin::evolve::nix_file_editor
