// The status read while another thread rewrites files in place (truncate,
// then write: what most editors and scripts do). A file that is memory-mapped
// while it is shortened kills the process; a file read more than once per
// status gives counts, patch text and change records that disagree.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <stop_token>
#include <thread>

#include "git/fixture.hpp"
#include "git/query.hpp"

namespace ravlin::git::query {
namespace {

using testing::GitRepo;

constexpr int kFiles = 5;
constexpr int kVersions = 7;
constexpr int kReads = 200;

std::string file_name(int file) { return "f" + std::to_string(file) + ".nix"; }

// Every line of every version differs from every line of the committed
// text, so one hunk always covers the whole file; versions differ in length.
// Each fits in one memory page, so that one write puts a whole version in
// place (a longer write can be seen half done by any reader).
std::string version_text(int file, int version) {
  std::string text;
  const int lines = 1 + version * 15;
  for (int line = 0; line < lines; ++line) {
    text += "version " + std::to_string(version) + " of file " + std::to_string(file) + " line " +
            std::to_string(line) + "\n";
  }
  return text;
}

std::string committed_text(int file) { return "committed " + std::to_string(file) + "\n"; }

void rewrite_in_place(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The new text of a file as a change record that covers the whole file shows
// it: its context and added lines.
std::string new_text_of(const std::string& diff) {
  std::string text;
  for (const auto& line : testing::lines_of(diff)) {
    if (line.starts_with("+") || line.starts_with(" ")) text += line.substr(1) + "\n";
  }
  return text;
}

// The lines of one file's section of the status patch text, without its
// headers.
std::vector<std::string> section_lines(const std::string& patch, const std::string& name) {
  std::vector<std::string> lines;
  bool inside = false;
  bool body = false;
  for (const auto& line : testing::lines_of(patch)) {
    if (line.starts_with("diff --git ")) {
      inside = line == "diff --git a/" + name + " b/" + name;
      body = false;
      continue;
    }
    if (!inside) continue;
    if (line.starts_with("@@ ")) {
      body = true;
      continue;
    }
    if (body) lines.push_back(line);
  }
  return lines;
}

TEST(StatusWhileFilesAreRewritten, EveryReadIsOneConsistentSnapshot) {
  GitRepo repo;
  for (int f = 0; f < kFiles; ++f) repo.write(file_name(f), committed_text(f));
  repo.commit_all("base");

  std::set<std::string> possible{""};  // a file just truncated is empty
  for (int f = 0; f < kFiles; ++f) {
    for (int v = 0; v < kVersions; ++v) possible.insert(version_text(f, v));
  }
  std::vector<std::vector<std::string>> versions(kFiles);
  for (int f = 0; f < kFiles; ++f) {
    for (int v = 0; v < kVersions; ++v) versions[f].push_back(version_text(f, v));
  }

  std::jthread writer([&](std::stop_token stop) {
    for (unsigned round = 0; !stop.stop_requested(); ++round) {
      for (int f = 0; f < kFiles; ++f) rewrite_in_place(repo / file_name(f), versions[f][(round + f) % kVersions]);
    }
  });

  for (int read = 0; read < kReads; ++read) {
    auto st = query::status(repo.path());
    ASSERT_TRUE(st) << st.error().full_message();
    std::size_t added = 0;
    std::size_t deleted = 0;
    std::map<std::string, const shared_types::Change*> by_file;
    for (const auto& change : st->changes) {
      by_file[change.filename] = &change;
      for (const auto& line : testing::lines_of(change.diff)) {
        if (line.starts_with("+")) ++added;
        if (line.starts_with("-")) ++deleted;
      }
    }
    // The counts, the records and the patch text come from one reading.
    EXPECT_EQ(st->additions, added) << "read " << read;
    EXPECT_EQ(st->deletions, deleted) << "read " << read;
    EXPECT_EQ(by_file.size(), st->files.size()) << "read " << read;
    for (const auto& file : st->files) {
      ASSERT_TRUE(by_file.contains(file.path)) << file.path << " in read " << read;
      const shared_types::Change& change = *by_file[file.path];
      // Each file shows one whole version (or the empty file between the
      // truncation and the write), never a mix.
      EXPECT_TRUE(possible.contains(new_text_of(change.diff)))
          << file.path << " in read " << read << ": " << change.diff;
      std::vector<std::string> record_lines;
      for (const auto& line : testing::lines_of(change.diff)) {
        if (!line.starts_with("@@ ")) record_lines.push_back(line);
      }
      EXPECT_EQ(section_lines(st->diff, file.path), record_lines) << file.path << " in read " << read;
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace ravlin::git::query
