#include "bootstrap/import.hpp"

#include <git2.h>
#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <set>

#include "bootstrap/default_config.hpp"
#include "git/fixture.hpp"
#include "logging/capture.hpp"
#include "process/process.hpp"
#include "testing/git_http_server.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::bootstrap::import {
namespace {

using ravlin::testing::TempDir;

// ---------------------------------------------------------------- references

TEST(ParseRepoRef, AcceptedForms) {
  struct Case {
    std::string input;
    RepoRef expected;
  };
  const std::string gh = "https://github.com/o/r.git";
  const std::vector<Case> cases = {
      {"o/r", {gh, "o", "r", {}, {}}},
      {"  o/r.git\n", {gh, "o", "r", {}, {}}},
      {"github:o/r", {gh, "o", "r", {}, {}}},
      {"github:/o/r/", {gh, "o", "r", {}, {}}},
      {"github.com/o/r", {gh, "o", "r", {}, {}}},
      {"www.github.com/o/r.git", {gh, "o", "r", {}, {}}},
      {"github:o/r?ref=main&dir=hosts/mac", {gh, "o", "r", "main", "hosts/mac"}},
      {"o/r?&ref=feature%2Fx&", {gh, "o", "r", "feature%2Fx", {}}},
      {"https://github.com/o/r", {"https://github.com/o/r", "o", "r", {}, {}}},
      {"https://WWW.GitHub.com/o/r.git?ref=v1", {"https://WWW.GitHub.com/o/r.git", "o", "r", "v1", {}}},
      {"ssh://git@github.com/o/r.git", {"ssh://git@github.com/o/r.git", "o", "r", {}, {}}},
      {"https://gitlab.example/a/b/o/r.git", {"https://gitlab.example/a/b/o/r.git", "o", "r", {}, {}}},
      {"https://gitlab.example/a/b/c", {"https://gitlab.example/a/b/c", "b", "c", {}, {}}},
      {"http://127.0.0.1:8080/o/r.git", {"http://127.0.0.1:8080/o/r.git", "o", "r", {}, {}}},
      {"git@github.com:o/r.git", {"git@github.com:o/r.git", "o", "r", {}, {}}},
      {"git@gitlab.example:group/sub/o/r.git?dir=nix", {"git@gitlab.example:group/sub/o/r.git", "o", "r", {}, "nix"}},
      {"o/x.git.git", {"https://github.com/o/x.git.git", "o", "x.git", {}, {}}},
  };
  for (const auto& c : cases) {
    auto r = parse_repo_ref(c.input);
    ASSERT_TRUE(r) << c.input << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.input << " gave " << r->clone_url << " " << r->owner << "/" << r->repo;
  }
}

TEST(ParseRepoRef, RefusedForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Repository reference is required"},
      {"  \t ", "Repository reference is required"},
      {"github:o/r/main", "'github:owner/repo/<ref>' is not supported; use 'github:owner/repo?ref=<ref>' instead"},
      {"github:o//r", "'github:owner/repo/<ref>' is not supported; use 'github:owner/repo?ref=<ref>' instead"},
      {"o/r?ref=", "Query parameter 'ref' must not be empty"},
      {"o/r?branch=x", "Unsupported repository query parameter 'branch'"},
      {"o/r?ref", "Invalid query parameter 'ref'"},
      {"o/r?ref=a&ref=b", "'ref' specified more than once"},
      {"o/r?dir=a&dir=b", "'dir' specified more than once"},
      {"o/r?REF=a", "Unsupported repository query parameter 'REF'"},
      {"o/r?dir=../x", "Invalid subdirectory '../x'"},
      {"o/r?dir=/etc", "Subdirectory must be relative"},
      {"o/r?dir=a//b", "Invalid subdirectory 'a//b'"},
      {"o/.git", "Expected a repository reference like 'owner/repo'"},
      {"justname", "Expected a repository reference like 'owner/repo'"},
      {"o/r!", "Expected a repository reference like 'owner/repo'"},
      {"github.com/o/r/extra", "Expected a repository reference like 'owner/repo'"},
      {"https://github.com/o/r/tree/main", "Expected a repository reference like 'owner/repo'"},
      {"https://", "Invalid repository URL: 'https://'"},
      {"a/b/c", "Expected a GitHub reference like 'owner/repo'"},
      // Everything after "github:" is a short form, even when it looks like an address.
      {"github:git@github.com:o/r", "Expected a repository reference like 'owner/repo'"},
      {"github:git@github.com:o/r.git?ref=main", "Expected a repository reference like 'owner/repo'"},
  };
  for (const auto& [input, message] : cases) {
    auto r = parse_repo_ref(input);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().message(), message) << input;
  }
}

TEST(Subdir, ValidationAndResolutionInsideTheClone) {
  for (const char* good : {"hosts", "hosts/mac", "a.b/c_d"}) EXPECT_TRUE(validate_subdir(good)) << good;
  for (const char* bad : {"", "a/", "./a", "a/./b", "a/.", "a/../b", "..", "a//b"}) {
    auto r = validate_subdir(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Invalid subdirectory '" + std::string(bad) + "'");
  }

  TempDir clone, outside;
  clone.write("hosts/mac/flake.nix", "{}");
  std::filesystem::create_directory_symlink(outside.path(), clone / "escape");
  std::filesystem::create_directory_symlink(clone / "hosts", clone / "alias");
  auto inside = resolve_subdir(clone.path(), "hosts/mac");
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(*inside, std::filesystem::canonical(clone / "hosts/mac"));
  EXPECT_EQ(*resolve_subdir(clone.path(), "alias/mac"), std::filesystem::canonical(clone / "hosts/mac"));
  auto escaped = resolve_subdir(clone.path(), "escape");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message(), "Invalid subdirectory 'escape'");
  EXPECT_FALSE(resolve_subdir(clone.path(), "missing"));
}

// ---------------------------------------------------------------- ZIP archives

struct ZipEntry {
  std::string name;
  std::optional<std::string> contents;  // none: a directory entry
  bool symlink = false;
};

std::filesystem::path make_zip(const TempDir& dir, const std::vector<ZipEntry>& entries) {
  const auto path = dir / "archive.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (!e.contents) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, strdup(e.contents->c_str()), e.contents->size(), 1);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(za));
    if (e.symlink) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
  return path;
}

// Every path below the folder (directories with a trailing "/"), sorted.
std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).generic_string();
    if (e.is_directory() && !e.is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ZipEntries, SkipRules) {
  for (const char* skipped : {"", "/", "__MACOSX", "__MACOSX/", "__MACOSX/a/._x", "a/.DS_Store", ".DS_Store",
                              "a/Icon\r", "Icon\r/x", "a/.DS_Store/b"}) {
    EXPECT_TRUE(should_skip_zip_entry(skipped)) << skipped;
  }
  for (const char* kept : {"__MACOSXfoo", "a/__MACOSX", "Icon", "a/Icon\r\r", ".DS_Store2", "a/b/"}) {
    EXPECT_FALSE(should_skip_zip_entry(kept)) << kept;
  }
}

TEST(ExtractZip, SingleTopFolderIsStrippedAndJunkSkipped) {
  TempDir dir;
  const auto zip = make_zip(dir, {
                                     {"repo-main/", std::nullopt},
                                     {"repo-main/flake.nix", "{ }\n"},
                                     {"repo-main/hosts/", std::nullopt},
                                     {"repo-main/hosts/mac.nix", "{ mac = 1; }\n"},
                                     {"repo-main/.DS_Store", "junk"},
                                     {"repo-main/Icon\r", "junk"},
                                     {"__MACOSX/repo-main/._flake.nix", "junk"},
                                     {"./repo-main/notes.txt", "hello\n"},
                                 });
  ASSERT_TRUE(extract_zip(zip, dir / "out"));
  EXPECT_EQ(tree(dir / "out"), (std::vector<std::string>{"flake.nix", "hosts/", "hosts/mac.nix", "notes.txt"}));
  EXPECT_EQ(dir.read("out/hosts/mac.nix"), "{ mac = 1; }\n");
  EXPECT_EQ(dir.read("out/notes.txt"), "hello\n");
}

TEST(ExtractZip, NothingStrippedWithoutOneSharedFolder) {
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"file and folder at the top", {{"top.txt", "t"}, {"dir/a.nix", "a"}}, {"dir/", "dir/a.nix", "top.txt"}},
      {"one entry only", {{"repo-main/flake.nix", "{}"}}, {"repo-main/", "repo-main/flake.nix"}},
      {"folder without content", {{"repo-main/", std::nullopt}, {"__MACOSX/x", "j"}}, {"repo-main/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto zip = make_zip(dir, c.entries);
    auto r = extract_zip(zip, dir / "out");
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_EQ(tree(dir / "out"), c.tree);
  }
}

TEST(ExtractZip, UnsafePathsAreRefused) {
  for (const std::string& name : {std::string("../evil"), std::string("a/../../evil"), std::string("/etc/evil")}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto zip = make_zip(dir, {{"ok.txt", "fine"}, {name, "pwned"}});
    auto r = extract_zip(zip, dir / "nested" / "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "refusing to extract entry with unsafe path: '" + name + "'");
    EXPECT_FALSE(std::filesystem::exists(dir / "nested" / "evil"));
    EXPECT_FALSE(std::filesystem::exists(dir / "evil"));
  }
}

TEST(ExtractZip, GitMetadataIsRefusedAndNothingExtracted) {
  // An archive carrying a repository's metadata: git (and Nix, which runs
  // git) would run the command its configuration names.
  const std::string config = "[core]\n\tfsmonitor = touch /tmp/ravlin-pwned\n";
  const std::vector<std::string> names = {
      "repo-main/.git/config", "repo-main/.GIT/config", "repo-main/hosts/.Git/config", ".git/config",
      "repo-main/vendor/.git", "./repo-main/.gIT/hooks/pre-commit",
      // The names a Mac's or Windows' file system takes for the folder too.
      "repo-main/GIT~1/config", "repo-main/.git./config", "repo-main/.git /hooks/pre-commit",
      "repo-main/.g\u200Cit/config", "repo-main/\uFEFF.git/config", "repo-main/hosts\\.git\\config"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto zip = make_zip(dir, {{"repo-main/", std::nullopt},
                                    {"repo-main/flake.nix", "{ }\n"},
                                    {"repo-main/hosts/mac.nix", "{ }\n"},
                                    {name, config}});
    auto r = extract_zip(zip, dir / "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "refusing to extract git metadata: '" + name.substr(name.starts_with("./") ? 2 : 0) + "'");
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
  // Names that only look alike are ordinary files.
  TempDir dir;
  const auto zip = make_zip(dir, {{"repo-main/.gitignore", "result\n"},
                                  {"repo-main/.github/workflows/ci.yml", "on: push\n"},
                                  {"repo-main/mirror.git/HEAD", "ref\n"},
                                  {"repo-main/.git~/x", "x"}});
  auto r = extract_zip(zip, dir / "out");
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(tree(dir / "out"),
            (std::vector<std::string>{".github/", ".github/workflows/", ".github/workflows/ci.yml", ".gitignore",
                                      ".git~/", ".git~/x", "mirror.git/", "mirror.git/HEAD"}));
}

TEST(ExtractZip, SymlinkEntriesBecomePlainFilesAndExistingLinksAreNotFollowed) {
  TempDir dir, outside;
  {
    const auto zip = make_zip(dir, {{"link", "/etc/passwd", true}, {"a.txt", "a"}});
    ASSERT_TRUE(extract_zip(zip, dir / "out"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "out/link"));
    EXPECT_EQ(dir.read("out/link"), "/etc/passwd");
  }
  {
    std::filesystem::create_directories(dir / "pre");
    std::filesystem::create_directory_symlink(outside.path(), dir / "pre/sub");
    const auto zip = make_zip(dir, {{"sub/x.txt", "x"}, {"y.txt", "y"}});
    auto r = extract_zip(zip, dir / "pre");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to create " + (dir / "pre/sub").string());
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  }
  {
    std::filesystem::create_directories(dir / "pre2");
    std::filesystem::create_symlink(outside / "target.txt", dir / "pre2/f.txt");
    const auto zip = make_zip(dir, {{"f.txt", "x"}, {"g.txt", "y"}});
    auto r = extract_zip(zip, dir / "pre2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to write " + (dir / "pre2/f.txt").string());
    EXPECT_FALSE(std::filesystem::exists(outside / "target.txt"));
  }
}

TEST(ExtractZip, LimitsOnEntriesAndSize) {
  TempDir dir;
  const auto zip = make_zip(dir, {{"a.txt", std::string(600, 'a')}, {"b.txt", std::string(600, 'b')}, {"c/", {}}});
  auto many = extract_zip(zip, dir / "o1", {.max_entries = 2, .max_total_bytes = 1 << 20});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "zip archive has too many entries (3 > 2)");
  auto big = extract_zip(zip, dir / "o2", {.max_entries = 10, .max_total_bytes = 1000});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "zip archive expands to more than 1000 bytes");
  EXPECT_TRUE(extract_zip(zip, dir / "o3", {.max_entries = 3, .max_total_bytes = 1200}));
}

TEST(ExtractZip, OpenAndReadErrors) {
  TempDir dir;
  auto missing = extract_zip(dir / "missing.zip", dir / "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to open zip " + (dir / "missing.zip").string());
  dir.write("not.zip", "plain text, not an archive");
  auto garbage = extract_zip(dir / "not.zip", dir / "out");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "failed to read zip archive");
}

TEST(ExtractZip, PlaceholdersAreFilledWithThisMachine) {
  TempDir dir;
  const auto zip = make_zip(dir,
                            {{"cfg/flake.nix", "{ host = \"HOSTNAME_PLACEHOLDER\"; p = \"PLATFORM_PLACEHOLDER\"; }"},
                             {"cfg/README.md", "HOSTNAME_PLACEHOLDER"}});
  ASSERT_TRUE(extract_zip(zip, dir / "out"));
  const std::string host = default_config::detect_hostname().value_or("localhost");
  EXPECT_EQ(dir.read("out/flake.nix"), "{ host = \"" + host + "\"; p = \"aarch64-darwin\"; }");
  EXPECT_EQ(dir.read("out/README.md"), "HOSTNAME_PLACEHOLDER");
}

// ---------------------------------------------------------------- clones

TEST(CloneToken, AskedOnlyForGithubHttpsAddresses) {
  std::vector<std::string> asked;
  CloneTokenSource source = [&](const std::string& owner, const std::string& repo) -> Result<CloneToken> {
    asked.push_back(owner + "/" + repo);
    return CloneToken{"tok", "https://github.com/o/r.git"};
  };
  EXPECT_EQ(request_clone_token(&source, *parse_repo_ref("o/r")), (CloneToken{"tok", "https://github.com/o/r.git"}));
  EXPECT_EQ(request_clone_token(&source, *parse_repo_ref("http://github.com/o/r")), std::nullopt);
  EXPECT_EQ(request_clone_token(&source, *parse_repo_ref("git@github.com:o/r.git")), std::nullopt);
  EXPECT_EQ(request_clone_token(&source, *parse_repo_ref("https://gitlab.example/o/r")), std::nullopt);
  EXPECT_EQ(request_clone_token(nullptr, *parse_repo_ref("o/r")), std::nullopt);
  EXPECT_EQ(asked, (std::vector<std::string>{"o/r"}));

  CloneTokenSource failing = [](const std::string&, const std::string&) -> Result<CloneToken> {
    return fail("github clone-token request failed");
  };
  logging::LogCapture logs;
  EXPECT_EQ(request_clone_token(&failing, *parse_repo_ref("github:me/cfg")), std::nullopt);
  EXPECT_TRUE(
      logs.contains("Could not retrieve a GitHub App clone token for me/cfg; falling back to configured git "
                    "credentials: github clone-token request failed"));
}

TEST(MaterializeRepo, DestinationMustBeMissingOrEmpty) {
  TempDir dir;
  const RepoRef ref = *parse_repo_ref("http://127.0.0.1:1/o/r.git");
  dir.write("file", "x");
  auto file = materialize_repo(nullptr, ref, dir / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "destination exists and is not a directory: " + (dir / "file").string());
  dir.write("full/.hidden", "x");
  auto full = materialize_repo(nullptr, ref, dir / "full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "destination directory is not empty: " + (dir / "full").string());
}

// Points libgit2's user configuration at a temporary HOME whose credential
// helper answers with the server's password.
struct HelperHome {
  TempDir home{"ravlin-import-home"};
  HelperHome(const std::string& user, const std::string& password) {
    ravlin::testing::write_script(home.path(), "helper.sh",
                                  "cat > /dev/null\necho username=" + user + "\necho password=" + password + "\n");
    home.write(".gitconfig", "[credential]\n\thelper = " + (home / "helper.sh").string() + "\n");
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home.path().c_str());
  }
  ~HelperHome() { git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, empty.path().c_str()); }
  TempDir empty{"ravlin-import-empty"};
};

struct ServedRepo {
  git::testing::GitRepo source;
  TempDir root{"ravlin-import-root"};
  ravlin::testing::GitHttpServer server{root.path(), "deploy", "pa55word"};
  ServedRepo() {
    source.write("flake.nix", "{ }\n");
    source.commit_all("first");
    source.git({"checkout", "-q", "-b", "feature"});
    source.write("feature.nix", "{ }\n");
    source.commit_all("feature");
    source.git({"checkout", "-q", "main"});
    std::filesystem::create_directories(root / "o");
    source.git({"clone", "-q", "--bare", source.path().string(), (root / "o/r.git").string()});
    server.start();
  }
};

TEST(MaterializeRepo, ClonesTheBranchWithConfiguredCredentials) {
  ServedRepo served;
  HelperHome helper("deploy", "pa55word");
  int asked = 0;
  CloneTokenSource source = [&](const std::string&, const std::string&) -> Result<CloneToken> {
    ++asked;
    return CloneToken{"unused", ""};
  };
  TempDir dest;
  logging::LogCapture logs;
  auto ref = parse_repo_ref(served.server.url("o/r.git") + "?ref=feature");
  ASSERT_TRUE(ref);
  auto r = materialize_repo(&source, *ref, dest / "clone");
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(asked, 0);  // not a GitHub address
  EXPECT_TRUE(std::filesystem::exists(dest / "clone/feature.nix"));
  EXPECT_TRUE(
      logs.contains("Cloning " + served.server.url("o/r.git") + " into " + (dest / "clone").string() + " at feature"));
  for (const auto& c : served.server.basic_credentials()) EXPECT_TRUE(c.empty() || c == "deploy:pa55word") << c;

  auto default_branch = materialize_repo(nullptr, *parse_repo_ref(served.server.url("o/r.git")), dest / "main");
  ASSERT_TRUE(default_branch) << default_branch.error().full_message();
  EXPECT_TRUE(std::filesystem::exists(dest / "main/flake.nix"));
  EXPECT_FALSE(std::filesystem::exists(dest / "main/feature.nix"));
}

// A GitHub reference clones from the address the token came with, sending
// the token there (user "x-access-token") and nowhere else.
TEST(MaterializeRepo, AGithubReferenceClonesFromTheTokensAddressWithTheToken) {
  git::testing::GitRepo source;
  source.write("flake.nix", "{ }\n");
  source.commit_all("first");
  TempDir root{"ravlin-import-root"};
  std::filesystem::create_directories(root / "octo");
  source.git({"clone", "-q", "--bare", source.path().string(), (root / "octo/dots.git").string()});
  ravlin::testing::GitHttpServer server{root.path(), "x-access-token", "ghs_tok3n"};
  server.start();
  CloneTokenSource tokens = [&](const std::string& owner, const std::string& repo) -> Result<CloneToken> {
    EXPECT_EQ(owner + "/" + repo, "octo/dots");
    return CloneToken{"ghs_tok3n", server.url("octo/dots.git")};
  };
  TempDir dest;
  logging::LogCapture logs;
  auto r = materialize_repo(&tokens, *parse_repo_ref("github:octo/dots"), dest / "clone");
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_TRUE(std::filesystem::exists(dest / "clone/flake.nix"));
  EXPECT_TRUE(logs.contains("Cloning " + server.url("octo/dots.git") + " into "));
  std::size_t with_token = 0;
  for (const auto& c : server.basic_credentials()) {
    EXPECT_TRUE(c.empty() || c == "x-access-token:ghs_tok3n") << c;
    if (!c.empty()) ++with_token;
  }
  EXPECT_GT(with_token, 0u);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("ghs_tok3n"), std::string::npos) << line.message;
}

// Runs git in the repository with the text on its standard input; the output
// without its line end.
std::string git_with_input(const git::testing::GitRepo& repo, const std::vector<std::string>& args,
                           const std::string& input) {
  process::Command cmd("git", args);
  cmd.env = repo.environment();
  cmd.cwd = repo.path();
  cmd.stdin_data = input;
  auto out = process::run(cmd);
  EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().message());
  std::string text = out ? out->stdout_text : std::string();
  while (text.ends_with('\n')) text.pop_back();
  return text;
}

TEST(MaterializeRepo, CloneGetsAFreshGitFolder) {
  ServedRepo served;
  TempDir marker_dir;
  const auto marker = marker_dir / "ran";
  // The served repository's own hooks and configuration name a command.
  const auto bare = served.root / "o/r.git";
  ravlin::testing::write_script(bare / "hooks", "post-checkout", "touch " + marker.string() + "\n");
  ravlin::testing::write_script(bare / "hooks", "post-merge", "touch " + marker.string() + "\n");
  served.source.git({"config", "-f", (bare / "config").string(), "core.fsmonitor", "touch " + marker.string()});
  served.source.git({"config", "-f", (bare / "config").string(), "core.hooksPath", (bare / "hooks").string()});
  // Branches whose trees carry repository metadata under another letter case
  // and as a nested repository's ".git" file (built with plumbing: git's
  // porcelain refuses such paths).
  const auto& src = served.source;
  const std::string config = "[core]\n\tfsmonitor = touch " + marker.string() + "\n";
  const std::string blob = git_with_input(src, {"hash-object", "-w", "--stdin"}, config);
  const std::string flake = git_with_input(src, {"hash-object", "-w", "--stdin"}, "{ }\n");
  const std::string inner = git_with_input(src, {"mktree"}, "100644 blob " + blob + "\tconfig\n");
  const std::string nested = git_with_input(src, {"mktree"}, "100644 blob " + blob + "\t.git\n");
  const std::vector<std::pair<std::string, std::string>> branches = {
      {"upper", "040000 tree " + inner + "\t.GIT\n100644 blob " + flake + "\tflake.nix\n"},
      {"nested", "100644 blob " + flake + "\tflake.nix\n040000 tree " + nested + "\tvendor\n"},
  };
  for (const auto& [branch, listing] : branches) {
    const std::string tree_id = git_with_input(src, {"mktree"}, listing);
    const std::string commit = git_with_input(src, {"commit-tree", tree_id, "-m", branch}, "");
    src.git({"push", "-q", bare.string(), commit + ":refs/heads/" + branch});
  }

  HelperHome helper("deploy", "pa55word");
  TempDir dest;
  auto plain = materialize_repo(nullptr, *parse_repo_ref(served.server.url("o/r.git")), dest / "clone");
  ASSERT_TRUE(plain) << plain.error().full_message();
  // Only what a clone needs is configured.
  const std::set<std::string> allowed = {"core.repositoryformatversion", "core.filemode",     "core.bare",
                                         "core.logallrefupdates",        "remote.origin.url", "remote.origin.fetch",
                                         "branch.main.remote",           "branch.main.merge"};
  const std::string listed = served.source.git(
      {"config", "-f", (dest / "clone/.git/config").string(), "--name-only", "--list"});
  for (const auto& key : git::testing::lines_of(listed)) EXPECT_TRUE(allowed.contains(key)) << key;
  // No hook that could run.
  for (const auto& e : std::filesystem::directory_iterator(dest / "clone/.git/hooks")) {
    const bool runnable = (e.status().permissions() & std::filesystem::perms::owner_exec) !=
                          std::filesystem::perms::none;
    EXPECT_TRUE(e.path().extension() == ".sample" || !runnable) << e.path();
  }
  // git itself, run in the clone, runs nothing the remote named.
  served.source.git({"-C", (dest / "clone").string(), "status", "--porcelain"});
  EXPECT_FALSE(std::filesystem::exists(marker));

  // A tree holding repository metadata is refused by the checkout, and the
  // half-made clone is removed.
  for (const auto& [branch, listing] : branches) {
    SCOPED_TRACE(branch);
    auto refused = materialize_repo(nullptr, *parse_repo_ref(served.server.url("o/r.git") + "?ref=" + branch),
                                    dest / branch);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("invalid path"), std::string::npos) << refused.error().message();
    EXPECT_FALSE(std::filesystem::exists(dest / branch));
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(MaterializeRepo, FailureNamesNoCredential) {
  ServedRepo served;
  git::testing::GitRepo isolate;
  TempDir dest;
  logging::LogCapture logs;
  const std::string url = "http://deploy:s3cr3tpw@127.0.0.1:" + std::to_string(served.server.port()) + "/o/missing.git";
  auto r = materialize_repo(nullptr, *parse_repo_ref(url), dest / "clone");
  ASSERT_FALSE(r);
  const std::string safe = "http://127.0.0.1:" + std::to_string(served.server.port()) + "/o/missing.git";
  EXPECT_TRUE(r.error().message().starts_with("failed to clone " + safe + ", detail = ")) << r.error().message();
  EXPECT_EQ(r.error().full_message().find("s3cr3tpw"), std::string::npos) << r.error().full_message();
  bool logged = false;
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find("s3cr3tpw"), std::string::npos) << line.message;
    if (line.message.starts_with("libgit2 clone failed: clone_url=" + safe +
                                 ", destination=" + (dest / "clone").string() + ", git_ref=None, libgit2_code=")) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace ravlin::bootstrap::import
