// The first pass over the working tree made from the index file as it is on
// disk, read without libgit2, against the same pass made from the index
// libgit2 loads.

#include "git/worktree_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "git/fixture.hpp"
#include "utils/files.hpp"

namespace ravlin::git {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;

std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The version number in the index file's header.
int index_version(const GitRepo& repo) {
  auto bytes = utils::read_file(repo.path() / ".git" / "index");
  if (!bytes || bytes->size() < 8) return 0;
  return static_cast<unsigned char>((*bytes)[7]);
}

// A repository whose paths share prefixes of many lengths (version 4 keeps
// each path as a part of the one before), with every file's time set an hour
// back so that only the changed ones can be listed, and a few changes.
void build(const GitRepo& repo, bool extended_flags) {
  std::vector<std::string> paths = {
      "a", "a.b/c", "ab", "b/c/d/e/f.nix", "b/c/dd.nix", "dir with space/caf\xc3\xa9.nix"};
  for (int i = 0; i < 40; ++i) {
    paths.push_back("modules/group" + std::to_string(i % 4) + "/file" + std::to_string(i) + ".nix");
  }
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& p : paths) {
    repo.write(p, "contents of " + p + "\n");
    fs::last_write_time(repo / p, past);
  }
  repo.commit_all("base");
  repo.write("modules/group1/file5.nix", "edited\n");
  repo.remove("modules/group2/file10.nix");
  repo.write("modules/group3/new.nix", "new\n");
  if (extended_flags) {
    repo.write("intent.nix", "intent\n");
    fs::last_write_time(repo / "intent.nix", past);
    repo.git({"add", "-N", "intent.nix"});
    repo.git({"update-index", "--skip-worktree", "modules/group0/file0.nix"});
  }
}

TEST(WorktreeScan, IndexFileReadHereAgreesWithLibgit2sIndex) {
  struct Case {
    int version;
    bool extended_flags;  // intent-to-add and skip-worktree entries
  };
  for (const Case c : {Case{2, false}, Case{3, true}, Case{4, false}, Case{4, true}}) {
    SCOPED_TRACE("version " + std::to_string(c.version) + (c.extended_flags ? " with extended flags" : ""));
    GitRepo repo;
    build(repo, c.extended_flags);
    repo.git({"update-index", "--index-version", std::to_string(c.version)});
    ASSERT_EQ(index_version(repo), c.version);

    auto opened = discover(repo.path());
    ASSERT_TRUE(opened);
    auto index = repository_index(opened->get());
    ASSERT_TRUE(index);
    const auto read = WorktreeScan::of_index_file(repo.path().string() + "/", repo.path() / ".git" / "index");
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->read_from(index->get()));
    const std::vector<std::string> found = sorted(read->run());
    EXPECT_EQ(found, sorted(WorktreeScan(opened->get(), index->get()).run()));
    for (const char* changed : {"modules/group1/file5.nix", "modules/group2/file10.nix", "modules/group3/new.nix"}) {
      EXPECT_TRUE(std::binary_search(found.begin(), found.end(), changed)) << changed;
    }
    for (const char* clean : {"a", "ab", "b/c/d/e/f.nix", "modules/group1/file9.nix"}) {
      EXPECT_FALSE(std::binary_search(found.begin(), found.end(), clean)) << clean;
    }
    if (c.extended_flags) {
      for (const char* flagged : {"intent.nix", "modules/group0/file0.nix"}) {
        EXPECT_TRUE(std::binary_search(found.begin(), found.end(), flagged)) << flagged;
      }
    }
  }
}

// An index file rewritten after it was read here is known by its checksum:
// the scan of the old file is not taken for the index libgit2 then loads.
TEST(WorktreeScan, IndexFileRewrittenAfterTheReadIsNotTakenForIt) {
  GitRepo repo;
  build(repo, false);
  const auto read = WorktreeScan::of_index_file(repo.path().string() + "/", repo.path() / ".git" / "index");
  ASSERT_TRUE(read);
  repo.git({"add", "modules/group3/new.nix"});
  auto opened = discover(repo.path());
  ASSERT_TRUE(opened);
  auto index = repository_index(opened->get());
  ASSERT_TRUE(index);
  EXPECT_FALSE(read->read_from(index->get()));
}

// What is not an index file of a known version is not read here at all.
TEST(WorktreeScan, NoScanOfAFileThatIsNoKnownIndex) {
  GitRepo repo;
  build(repo, false);
  const fs::path index_file = repo.path() / ".git" / "index";
  auto bytes = utils::read_file(index_file);
  ASSERT_TRUE(bytes);
  const std::string root = repo.path().string() + "/";
  const fs::path copy = repo.path() / "copy";
  auto scan_of = [&](const std::string& contents) {
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << contents;
    return WorktreeScan::of_index_file(root, copy);
  };
  EXPECT_TRUE(scan_of(*bytes));
  std::string version5 = *bytes;
  version5[7] = 5;
  std::string signature = *bytes;
  signature[0] = 'X';
  std::string more_entries = *bytes;  // than the file holds
  more_entries[11] = static_cast<char>(more_entries[11] + 40);
  for (const std::string& contents :
       {version5, signature, more_entries, bytes->substr(0, bytes->size() / 2), std::string("DIRC")}) {
    EXPECT_FALSE(scan_of(contents));
  }
  EXPECT_FALSE(WorktreeScan::of_index_file(root, repo.path() / ".git" / "missing"));
}

}  // namespace
}  // namespace ravlin::git
