// The one lexical reading of paths from outside, on hostile forms: escapes
// above the root, absolute paths, and the spellings under which a Mac's or
// Windows' file system finds a repository's ".git" or ".ravlin" folder. Git
// itself (core.protectHFS and core.protectNTFS) judges the same ".git" forms.

#include "utils/lexical_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::utils {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEscapes = "Path escapes the config directory";
constexpr const char* kAbsolute = "Absolute paths are not allowed";

struct Case {
  std::string input;
  std::string result;  // the normalised path, or the refusal
  bool ok = true;
  bool git = false;        // reaches a ".git" folder
  bool ravlin = false;     // reaches the ".ravlin" folder
  bool git_agrees = true;  // false where the rule is stricter than git's own
};

Case escape(std::string input) { return {std::move(input), kEscapes, false}; }
Case absolute(std::string input) { return {std::move(input), kAbsolute, false}; }
Case plain(std::string input, std::string result) { return {std::move(input), std::move(result)}; }
Case git(std::string input, std::string result, bool agrees = true) {
  return {std::move(input), std::move(result), true, true, false, agrees};
}
Case ravlin(std::string input, std::string result) { return {std::move(input), std::move(result), true, false, true}; }

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // Ordinary forms: "." dropped, ".." applied, separators collapsed.
      plain("flake.nix", "flake.nix"),
      plain("modules/./apps/../git.nix", "modules/git.nix"),
      plain("modules/apps/", "modules/apps"),
      plain("a//b", "a/b"),
      plain("./hosts//a/./default.nix", "hosts/a/default.nix"),
      plain("a/../b.nix", "b.nix"),
      plain("a/..b", "a/..b"),
      plain("....//x", "..../x"),
      plain(".", ""),
      plain("", ""),
      plain("a/..", ""),
      // Everything that leaves the root.
      escape(".."),
      escape("../etc/passwd"),
      escape("a/../../b"),
      escape("../b.nix"),
      escape("a/../../b.nix"),
      escape("../x.nix"),
      escape("../x"),
      escape("../a.nix"),
      escape("../*"),
      escape("hosts/../../x.nix"),
      escape("../outside.nix"),
      escape("../evil"),
      escape("a/../../evil"),
      escape("./../x"),
      escape("a/b/../../../c"),
      escape("../a/.."),
      absolute("/etc/nix-darwin/flake.nix"),
      absolute("/etc/passwd"),
      absolute("/etc/hosts"),
      absolute("/etc/evil"),
      absolute("//etc/passwd"),
      absolute("/"),
      // The repository's own folder under every name a file system gives it.
      git(".git/config", ".git/config"),
      git(".GIT/config", ".GIT/config"),
      git(".Git/hooks/pre-commit", ".Git/hooks/pre-commit"),
      git("./.gIT", ".gIT"),
      git("hosts/.GIT/config", "hosts/.GIT/config"),
      git("x/../.Git/config", ".Git/config"),
      git("GIT~1/config", "GIT~1/config"),
      git("git~1", "git~1"),
      git(".git./config", ".git./config"),
      git(".git /config", ".git /config"),
      git(".git . ./hooks/x", ".git . ./hooks/x"),
      git(".git::$INDEX_ALLOCATION/config", ".git::$INDEX_ALLOCATION/config"),
      git("a\\.git\\config", "a\\.git\\config"),
      git(".g\u200Cit/config", ".g\u200Cit/config"),
      git(".gi\u200Dt/config", ".gi\u200Dt/config"),
      git(".gi\u200Et/config", ".gi\u200Et/config"),
      git(".\u200FGIT/config", ".\u200FGIT/config"),
      git(".git\u202A/config", ".git\u202A/config"),
      git(".g\u202Eit/config", ".g\u202Eit/config"),
      git(".git\u206A/config", ".git\u206A/config"),
      git(".git\u206F/config", ".git\u206F/config"),
      git("\uFEFF.git/config", "\uFEFF.git/config"),
      // A zero-width space: HFS+ keeps it, but it shows nothing, so it is
      // refused as well.
      git("\u200B.git/config", "\u200B.git/config", false),
      // Names that only look alike.
      plain(".gitignore", ".gitignore"),
      plain(".github/workflows/ci.yml", ".github/workflows/ci.yml"),
      plain(".git~/x", ".git~/x"),
      plain("mirror.git/HEAD", "mirror.git/HEAD"),
      plain("git/x", "git/x"),
      plain("git~2/x", "git~2/x"),
      plain("..git/x", "..git/x"),
      plain(".gi t/x", ".gi t/x"),
      plain(".git\u00A0/x", ".git\u00A0/x"),
      plain(".g\xFFit/x", ".g\xFFit/x"),
      // The app's folder: only at the top, under any of its names.
      ravlin(".ravlin/homebrew/data.json", ".ravlin/homebrew/data.json"),
      ravlin(".RAVLIN/settings.json", ".RAVLIN/settings.json"),
      ravlin("./.Ravlin/x", ".Ravlin/x"),
      ravlin("RAVLIN~1/x", "RAVLIN~1/x"),
      ravlin(".ravlin./x", ".ravlin./x"),
      ravlin(".rav\u200Dlin/default.nix", ".rav\u200Dlin/default.nix"),
      ravlin(".ravlin\\x", ".ravlin\\x"),
      plain("modules/.ravlin/x.nix", "modules/.ravlin/x.nix"),
      plain(".ravlinx/x", ".ravlinx/x"),
      plain("ravlin/x", "ravlin/x"),
  };
  return table;
}

TEST(LexicalPath, HostileForms) {
  const fs::path root = "/r/repo";
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.input);
    const auto normalized = normalize_relative_path(c.input);
    if (!c.ok) {
      ASSERT_FALSE(normalized) << normalized->string();
      EXPECT_EQ(normalized.error().message(), c.result);
      // Joined to a root, the path is never found inside it.
      EXPECT_FALSE(lies_inside_lexically(root / c.input, root));
      continue;
    }
    ASSERT_TRUE(normalized) << normalized.error().message();
    EXPECT_EQ(normalized->string(), c.result);
    EXPECT_TRUE(lies_inside_lexically(root / c.input, root));
    EXPECT_EQ(reaches_git_folder(*normalized), c.git);
    EXPECT_EQ(reaches_ravlin_folder(*normalized), c.ravlin);
  }
}

// The system reads a path only up to a NUL: a path holding one is refused
// whole, wherever the NUL stands.
TEST(LexicalPath, APathHoldingANulIsRefused) {
  for (const std::string& input : {std::string("flake.nix\0", 10), std::string("a/b.nix\0.txt", 13),
                                   std::string("\0", 1), std::string("a/\0/b", 6)}) {
    const auto normalized = normalize_relative_path(input);
    ASSERT_FALSE(normalized) << normalized->string();
    EXPECT_EQ(normalized.error().message(), kNulInPath);
  }
}

// Git refuses to put the same paths into its index (where its own checks of
// the two file systems are on) that the rule finds reaching ".git".
TEST(LexicalPath, GitJudgesTheGitFolderTheSameWay) {
  testing::TempDir dir;
  const process::Environment env = testing::base_environment(dir.path());
  auto git = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-C", (dir / "repo").string(), "-c", "core.protectHFS=true",
                                    "-c", "core.protectNTFS=true"};
    all.insert(all.end(), args.begin(), args.end());
    return testing::run_program("git", all, env);
  };
  ASSERT_TRUE(testing::run_program("git", {"init", "-q", (dir / "repo").string()}, env).status.success());
  const auto blob = testing::run_program("git", {"-C", (dir / "repo").string(), "hash-object", "-w", "--stdin"}, env);
  ASSERT_TRUE(blob.status.success());
  const std::string id = blob.stdout_text.substr(0, blob.stdout_text.find('\n'));
  std::size_t compared = 0;
  for (const Case& c : cases()) {
    if (!c.ok || c.ravlin || !c.git_agrees || c.result.empty()) continue;
    SCOPED_TRACE(c.result);
    const auto added = git({"update-index", "--add", "--cacheinfo", "100644," + id + "," + c.result});
    const bool accepted = added.status.success();
    EXPECT_EQ(accepted, !c.git);
    ++compared;
  }
  EXPECT_GT(compared, 30u);
}

// Containment folds "..", the prefix relation reads it as a name.
TEST(LexicalPath, ContainmentComparesWholeComponents) {
  const struct {
    const char* inner;
    const char* outer;
    bool inside;
    bool begins;
  } cases[] = {
      {"/r/repo/a.nix", "/r/repo", true, true},
      {"/r/repo/a.nix", "/r/repo/", true, true},
      {"/r/repo", "/r/repo", true, true},
      {"/r//repo/./a", "/r/repo", true, true},
      {"/r/repo-other/a.nix", "/r/repo", false, false},
      {"/r", "/r/repo", false, false},
      {"/r/repo/../x", "/r/repo", false, true},
      {"/r/repo/..", "/r/repo", false, true},
      {"/r/x/../repo/a", "/r/repo", true, false},
      {"/../r/repo/a", "/r/repo", true, false},
      {"r/repo/a", "/r/repo", false, false},
      {"a/b", "a", true, true},
      {"../a", "a", false, false},
      {"../a/b", "../a", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lies_inside_lexically(c.inner, c.outer), c.inside) << c.inner << " in " << c.outer;
    EXPECT_EQ(begins_with_components(c.inner, c.outer), c.begins) << c.inner << " begins with " << c.outer;
  }
}

TEST(LexicalPath, TheLastNameOfAPath) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"a/b.nix", "b.nix"}, {"b.nix", "b.nix"},     {"a/b/", "b"},         {"a/./", "a"},
      {"./x", "x"},         {"a//b", "b"},          {"/", std::nullopt},   {"", std::nullopt},
      {".", std::nullopt},  {"a/..", std::nullopt}, {"../", std::nullopt},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(last_name(path), name) << path;
}

TEST(LexicalPath, ComponentsKeepDotDot) {
  EXPECT_EQ(path_components("/a//b/./../c/"), (std::vector<fs::path>{"/", "a", "b", "..", "c"}));
  EXPECT_EQ(path_components("./a"), (std::vector<fs::path>{"a"}));
  EXPECT_EQ(path_components(""), std::vector<fs::path>{});
  const LexicalPath kept = read_lexically("./a/../b", DotDot::Keep);
  EXPECT_TRUE(kept.leading_dot);
  EXPECT_EQ(kept.joined(), "a/../b");
  const LexicalPath folded = read_lexically("/../a/../../b", DotDot::Fold);
  EXPECT_TRUE(folded.absolute);
  EXPECT_EQ(folded.climbs, 0u);
  EXPECT_EQ(folded.joined(), "b");
}

}  // namespace
}  // namespace ravlin::utils
