// The history page of a real repository joined with a real history
// database: the marks of base, app-made, external and built commits, the
// stored summaries, restores with their origins inside and outside the
// page, and the page-size rules.

#include "history/get_history.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "db/db.hpp"
#include "db/sqlite_cli.hpp"
#include "state/build_state.hpp"
#include "summarize_pipeline/history.hpp"
#include "summarize_pipeline/pipeline_fixture.hpp"
#include "testing/run.hpp"
#include "wire/codec.hpp"

namespace ravlin::history::get_history {
namespace {

using summarize::testing::PipelineApp;

std::string sql(const PipelineApp& p, const std::string& query) {
  return db::testing::sqlite3(db::get_db_path(p.fx.app).value(), query);
}

// Commits everything at a fixed time; answers the commit id.
std::string commit_at(const PipelineApp& p, const std::string& message, int seconds) {
  p.repo.git({"add", "-A"});
  const std::string date = "@" + std::to_string(seconds) + " +0000";
  const auto out = p.repo.git_output({"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", message},
                                     {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
  EXPECT_TRUE(out.status.success()) << out.stderr_text;
  return p.repo.head();
}

// Every text of `from` replaced by `to` in `text`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(HistoryPage, MarksSummariesAndRestores) {
  PipelineApp p;
  p.repo.write("a.nix", "1\n");
  const std::string c1 = commit_at(p, "base", 1000);
  p.repo.git({"tag", "ravlin-base-1"});
  p.repo.write("a.nix", "2\n");
  const std::string c2 = commit_at(p, "second", 2000);
  p.repo.git({"tag", "v1.0"});
  p.repo.write("d.nix", "d\n");
  const std::string c3 = commit_at(p, "add dock", 3000);
  p.repo.git({"tag", "ravlin-commit-"});  // the bare prefix counts
  p.repo.write("a.nix", "4\n");
  const std::string c4 = commit_at(p, "app commit", 4000);
  p.repo.git({"tag", "-a", "-m", "annotated", "ravlin-commit-4"});
  p.repo.write("a.nix", "5\n");
  const std::string c5 = commit_at(p, "", 5000);
  p.repo.write("a.nix", "2\n");
  const std::string c6 = commit_at(p, "restore", 6000);
  p.repo.git({"tag", "ravlin-commit-6"});

  // The third commit is summarised (its row and its parent's are stored),
  // the sixth restored the third, the second is what the active system was
  // built from.
  p.answer({R"([{"summary":"feat: add the dock","files":["d.nix"]}])"});
  ASSERT_TRUE(summarize::pipelines::history::from_commit_times_number(p.fx.app, c3, 1));
  sql(p, "UPDATE changes SET created_at = 7000; UPDATE change_summaries SET created_at = 7000;");
  sql(p, "INSERT INTO restore_commits (commit_hash, origin_hash) VALUES ('" + c6 + "', '" + c3 + "');");
  state::build_state::BuildState built;
  built.ravlin_built_store_path = "/nix/store/aaaa-darwin-system";
  built.current_nix_store_path = "/nix/store/aaaa-darwin-system";
  built.head_commit_hash = c2;
  ASSERT_TRUE(state::build_state::set(p.fx.app, built));

  const auto page = get_history(p.fx.app, std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error().full_message();
  std::string json = wire::to_text(*page);
  // Commit ids as names: "<c3>" the whole id, "<c3:8>" its first eight.
  const std::vector<std::string> ids = {c1, c2, c3, c4, c5, c6};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string name = "<c" + std::to_string(i + 1);
    json = replace_all(json, ids[i], name + ">");
    json = replace_all(json, ids[i].substr(0, 8), name + ":8>");
  }
  const std::string golden =
      R"({"items":[{"hash":"<c6>","message":"Restore commit <c3:8>","createdAt":6000,"isBuilt":false,"isBase":false,"isExternal":false,"fileCount":1)"
      R"(,"commit":null)"
      R"(,"changeMap":{"groups":[{"summary":{"id":1,"title":"feat: add the dock","description":"feat: add the dock","status":"DONE","createdAt":7000},"changes":[{"id":1,"hash":"e466a9ee533043062461ad763c48a382d823d5c997133df2414aefb716d1be9c","filename":"d.nix","diff":"@@ -0,0 +1,1 @@\n+d\n","lineCount":1,"createdAt":7000,"ownSummaryId":2,"title":"d.nix","description":"feat: add the dock"}]}],"singles":[])"
      R"(,"unsummarizedHashes":[]})"
      R"(,"unsummarizedHashes":[])"
      R"(,"rawChanges":[{"id":0,"hash":"e466a9ee533043062461ad763c48a382d823d5c997133df2414aefb716d1be9c","filename":"d.nix","diff":"@@ -0,0 +1,1 @@\n+d\n","lineCount":1,"createdAt":3000,"ownSummaryId":null}])"
      R"(,"originMessage":"add dock","originHash":"<c3>","isOrphanedRestore":false,"isUndone":false})"
      R"(,{"hash":"<c5>","message":null,"createdAt":5000,"isBuilt":false,"isBase":false,"isExternal":true,"fileCount":1)"
      R"(,"commit":null)"
      R"(,"changeMap":null)"
      R"(,"unsummarizedHashes":[])"
      R"(,"rawChanges":[{"id":0,"hash":"830eea33a0c7ca50821b074ba6d5260a26030a58af7cb94fcbab859465112b25","filename":"a.nix","diff":"@@ -1,1 +1,1 @@\n-4\n+5\n","lineCount":2,"createdAt":5000,"ownSummaryId":null}])"
      R"(,"originMessage":null,"originHash":null,"isOrphanedRestore":false,"isUndone":true})"
      R"(,{"hash":"<c4>","message":"app commit","createdAt":4000,"isBuilt":false,"isBase":false,"isExternal":false,"fileCount":1)"
      R"(,"commit":null)"
      R"(,"changeMap":null)"
      R"(,"unsummarizedHashes":["f98148317f183b7d3bc996127826ffbf925103fb9cb432ca2266eb6a23e63148"])"
      R"(,"rawChanges":[{"id":0,"hash":"f98148317f183b7d3bc996127826ffbf925103fb9cb432ca2266eb6a23e63148","filename":"a.nix","diff":"@@ -1,1 +1,1 @@\n-2\n+4\n","lineCount":2,"createdAt":4000,"ownSummaryId":null}])"
      R"(,"originMessage":null,"originHash":null,"isOrphanedRestore":false,"isUndone":true})"
      R"(,{"hash":"<c3>","message":"add dock","createdAt":3000,"isBuilt":false,"isBase":false,"isExternal":false,"fileCount":1)"
      R"(,"commit":{"id":1,"hash":"<c3>","treeHash":"9a41aa27cd03fcf6333e7c372f289547f7f4fa80","message":"add dock","createdAt":3000})"
      R"(,"changeMap":{"groups":[{"summary":{"id":1,"title":"feat: add the dock","description":"feat: add the dock","status":"DONE","createdAt":7000},"changes":[{"id":1,"hash":"e466a9ee533043062461ad763c48a382d823d5c997133df2414aefb716d1be9c","filename":"d.nix","diff":"@@ -0,0 +1,1 @@\n+d\n","lineCount":1,"createdAt":7000,"ownSummaryId":2,"title":"d.nix","description":"feat: add the dock"}]}],"singles":[])"
      R"(,"unsummarizedHashes":[]})"
      R"(,"unsummarizedHashes":[])"
      R"(,"rawChanges":[{"id":0,"hash":"e466a9ee533043062461ad763c48a382d823d5c997133df2414aefb716d1be9c","filename":"d.nix","diff":"@@ -0,0 +1,1 @@\n+d\n","lineCount":1,"createdAt":3000,"ownSummaryId":null}])"
      R"(,"originMessage":null,"originHash":null,"isOrphanedRestore":false,"isUndone":false})"
      R"(,{"hash":"<c2>","message":"second","createdAt":2000,"isBuilt":true,"isBase":false,"isExternal":true,"fileCount":1)"
      R"(,"commit":{"id":2,"hash":"<c2>","treeHash":"eb49b2d47c01e2fee9061b67cabf8b8194d0ffd5","message":"second","createdAt":2000})"
      R"(,"changeMap":null)"
      R"(,"unsummarizedHashes":[])"
      R"(,"rawChanges":[{"id":0,"hash":"fc26b3ee122f772aefbea34c5a8f89cf8e1bc8fb4ed4cbba319aea2fd580adc0","filename":"a.nix","diff":"@@ -1,1 +1,1 @@\n-1\n+2\n","lineCount":2,"createdAt":2000,"ownSummaryId":null}])"
      R"(,"originMessage":null,"originHash":null,"isOrphanedRestore":false,"isUndone":false})"
      R"(,{"hash":"<c1>","message":"base","createdAt":1000,"isBuilt":false,"isBase":true,"isExternal":false,"fileCount":0)"
      R"(,"commit":null)"
      R"(,"changeMap":null)"
      R"(,"unsummarizedHashes":[])"
      R"(,"rawChanges":[])"
      R"(,"originMessage":null,"originHash":null,"isOrphanedRestore":false,"isUndone":false}],"total":6,"hasMore":false})";
  EXPECT_EQ(json, golden);
}

TEST(HistoryPage, ARestoreWhoseOriginIsOffThePage) {
  PipelineApp p;
  p.repo.write("a.nix", "1\n");
  const std::string origin = commit_at(p, "origin", 1000);
  p.repo.write("a.nix", "2\n");
  commit_at(p, "later", 2000);
  p.repo.write("a.nix", "1\n");
  const std::string restore = commit_at(p, "restore", 3000);
  sql(p, "INSERT INTO restore_commits (commit_hash, origin_hash) VALUES ('" + restore + "', '" + origin + "');");

  const auto page = get_history(p.fx.app, 2, std::nullopt);
  ASSERT_TRUE(page) << page.error().full_message();
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->total, 3u);
  EXPECT_TRUE(page->has_more);
  const auto& item = page->items[0];
  EXPECT_EQ(item.message, "Restore commit " + origin.substr(0, 8));
  EXPECT_EQ(item.origin_hash, origin);
  EXPECT_EQ(item.origin_message, std::nullopt);
  EXPECT_TRUE(item.is_orphaned_restore);
  EXPECT_FALSE(page->items[1].is_undone);
  // The oldest item of the page has its parent all the same.
  EXPECT_EQ(page->items[1].file_count, 1u);
  ASSERT_EQ(page->items[1].raw_changes.size(), 1u);
  EXPECT_EQ(page->items[1].raw_changes[0].created_at, 2000);
}

TEST(HistoryPage, PageSizes) {
  PipelineApp p;
  // 600 commits, written in one go by git fast-import.
  const auto stream = p.fx.tmp / "commits.fi";
  {
    std::ofstream out(stream);
    for (int i = 1; i <= 600; ++i) {
      const std::string data = std::to_string(i) + "\n";
      out << "commit refs/heads/main\ncommitter T <t@example.invalid> " << 1000 + i << " +0000\ndata 1\nx\n";
      out << "M 644 inline n.txt\ndata " << data.size() << "\n" << data << "\n";
    }
  }
  const auto imported = ravlin::testing::run_program(
      "/bin/sh", {"-c", "git fast-import --quiet < '" + stream.string() + "' && git reset -q --hard"},
      p.repo.environment(), p.repo.path());
  ASSERT_TRUE(imported.status.success()) << imported.stderr_text;

  struct Case {
    std::optional<std::uint64_t> limit, offset;
    std::size_t items;
    bool has_more;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 12, true},
      {0, std::nullopt, 1, true},
      {1000, std::nullopt, 500, true},
      {500, 100, 500, false},
      {12, 595, 5, false},
      {12, 600, 0, false},
      {12, 5000, 0, false},
  };
  for (const Case& c : cases) {
    const auto page = get_history(p.fx.app, c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().full_message();
    EXPECT_EQ(page->items.size(), c.items) << c.limit.value_or(99) << "/" << c.offset.value_or(99);
    EXPECT_EQ(page->total, 600u);
    EXPECT_EQ(page->has_more, c.has_more) << c.limit.value_or(99) << "/" << c.offset.value_or(99);
    if (!page->items.empty()) {
      // Newest first, from the offset on.
      EXPECT_EQ(page->items.front().created_at, 1600 - static_cast<std::int64_t>(c.offset.value_or(0)));
    }
  }
}

TEST(HistoryPage, TheTotalFollowsHeadWhereverItMoves) {
  PipelineApp p;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    p.repo.write("a.nix", std::to_string(i) + "\n");
    ids.push_back(commit_at(p, "c" + std::to_string(i), 1000 + i));
  }
  auto expect_total = [&](const char* step) {
    const auto page = get_history(p.fx.app, 1, std::nullopt);
    ASSERT_TRUE(page) << page.error().full_message();
    std::string count = p.repo.git({"rev-list", "--count", "HEAD"});
    EXPECT_EQ(page->total, std::stoull(count)) << step;
  };
  expect_total("first count");
  p.repo.write("a.nix", "forward\n");
  commit_at(p, "forward", 2000);
  expect_total("one commit on top");
  // A side branch from the third commit merged in: two commits and the merge.
  p.repo.git({"checkout", "-q", "-b", "side", ids[2]});
  p.repo.write("b.nix", "1\n");
  commit_at(p, "side 1", 2100);
  p.repo.write("b.nix", "2\n");
  commit_at(p, "side 2", 2200);
  p.repo.git({"checkout", "-q", "main"});
  p.repo.git({"merge", "-q", "--no-edit", "side"});
  expect_total("merged");
  // Back to the second commit: fewer commits than remembered.
  p.repo.git({"reset", "-q", "--hard", ids[1]});
  expect_total("reset back");
  p.repo.git({"checkout", "-q", "side"});
  expect_total("another branch");
}

TEST(HistoryPage, OneCommitAndNone) {
  PipelineApp p;
  // No commit: reading the log fails.
  EXPECT_FALSE(get_history(p.fx.app, std::nullopt, std::nullopt));
  p.repo.write("a.nix", "1\n");
  commit_at(p, "first", 1000);
  const auto page = get_history(p.fx.app, std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error().full_message();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->total, 1u);
  EXPECT_FALSE(page->has_more);
  EXPECT_EQ(page->items[0].file_count, 0u);
  EXPECT_TRUE(page->items[0].raw_changes.empty());
  EXPECT_EQ(page->items[0].change_map, std::nullopt);
  EXPECT_TRUE(page->items[0].is_external);
}

}  // namespace
}  // namespace ravlin::history::get_history
