// Summaries of existing commits after the fact, and the commit message of
// the current changes, against a real repository, a real history database
// and a fake Ollama server that counts its requests.

#include "summarize_pipeline/history.hpp"
#include "summarize_pipeline/commit_message.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/sqlite_cli.hpp"
#include "logging/capture.hpp"
#include "summarize_pipeline/pipeline_fixture.hpp"

namespace ravlin::summarize {
namespace {

using testing::PipelineApp;

std::string sql(const PipelineApp& p, const std::string& query) {
  return db::testing::sqlite3(db::get_db_path(p.fx.app).value(), query);
}

// Four commits, newest last: the first adds flake.nix, the second edits it
// and adds dock.nix, the third changes nothing, the fourth edits dock.nix.
std::vector<std::string> four_commits(const PipelineApp& p) {
  std::vector<std::string> ids;
  p.repo.write("flake.nix", "{ }\n");
  ids.push_back(p.repo.commit_all("first"));
  p.repo.write("flake.nix", "{ outputs = _: { }; }\n");
  p.repo.write("dock.nix", "{ autohide = true; }\n");
  ids.push_back(p.repo.commit_all("second"));
  ids.push_back(p.repo.commit_all("third"));
  p.repo.write("dock.nix", "{ autohide = false; }\n");
  ids.push_back(p.repo.commit_all("fourth"));
  return ids;
}

TEST(HistorySummaries, EachCommitAgainstItsParentOnceThenNeverAgain) {
  PipelineApp p;
  const auto ids = four_commits(p);
  p.answer({R"([{"summary":"fix: show the dock","files":["dock.nix"]}])",
            R"([{"summary":"feat: outputs and a dock","files":["flake.nix","dock.nix"]}])"});

  auto done = pipelines::history::from_commit_times_number(p.fx.app, ids[3], 3);
  ASSERT_TRUE(done) << done.error().full_message();
  // The fourth and the second commit had changes; the third none; the first
  // is read as the second's parent only.
  EXPECT_EQ(p.requests(), 2u);
  EXPECT_EQ(sql(p, "SELECT hash, message FROM commits ORDER BY id;"),
            ids[3] + "|fourth\n" + ids[2] + "|third\n" + ids[1] + "|second\n" + ids[0] + "|first\n");
  EXPECT_EQ(sql(p,
                "SELECT b.hash, c.hash, s.commit_message, s.generated_commit_message FROM change_sets s "
                "JOIN commits c ON c.id = s.commit_id JOIN commits b ON b.id = s.base_commit_id ORDER BY s.id;"),
            ids[2] + "|" + ids[3] + "|fourth|fix: show the dock\n" + ids[0] + "|" + ids[1] +
                "|second|feat: outputs and a dock\n");
  EXPECT_EQ(sql(p, "SELECT filename FROM changes ORDER BY id;"), "dock.nix\ndock.nix\nflake.nix\n");

  // A second run finds every change summarised and asks nothing.
  done = pipelines::history::from_commit_times_number(p.fx.app, ids[3], 3);
  ASSERT_TRUE(done) << done.error().full_message();
  EXPECT_EQ(p.requests(), 2u);
  EXPECT_EQ(sql(p, "SELECT COUNT(*) FROM change_sets;"), "2\n");
}

TEST(HistorySummaries, HowManyCommitsAreRead) {
  PipelineApp p;
  const auto ids = four_commits(p);
  p.answer({R"([{"summary":"feat: something","files":[]}])"});
  // None to summarise: only the starting commit's row.
  ASSERT_TRUE(pipelines::history::from_commit_times_number(p.fx.app, ids[1], 0));
  EXPECT_EQ(sql(p, "SELECT hash FROM commits;"), ids[1] + "\n");
  EXPECT_EQ(p.requests(), 0u);
  // More than the history holds: up to the first commit, which has no parent.
  ASSERT_TRUE(pipelines::history::from_commit_times_number(p.fx.app, ids[1], 50));
  EXPECT_EQ(sql(p, "SELECT COUNT(*) FROM commits;"), "2\n");
  EXPECT_EQ(p.requests(), 1u);
  // A commit that does not resolve ends the call.
  EXPECT_FALSE(pipelines::history::from_commit_times_number(p.fx.app, "0123456789abcdef0123456789abcdef01234567", 1));
}

TEST(HistorySummaries, AFailedModelIsLoggedAndTheNextCommitStillSummarised) {
  PipelineApp p;
  const auto ids = four_commits(p);
  p.serve({{500, "down"}, {200, testing::ollama_reply(R"([{"summary":"feat: second","files":[]}])")}});
  logging::LogCapture capture;
  const auto done = pipelines::history::from_commit_times_number(p.fx.app, ids[3], 3);
  ASSERT_TRUE(done) << done.error().full_message();
  EXPECT_TRUE(capture.contains("[history] pipeline failed for " + ids[3] + ": "));
  EXPECT_EQ(sql(p, "SELECT generated_commit_message FROM change_sets;"), "feat: second\n");
}

TEST(CommitMessage, StoredGeneratedOrMissing) {
  PipelineApp p;
  p.repo.write("flake.nix", "{ }\n");
  p.repo.commit_all("first");
  p.repo.write("flake.nix", "{ outputs = _: { }; }\n");
  p.answer({R"([{"summary":"feat: outputs","files":["flake.nix"]}])", R"([{"summary":"feat: again","files":[]}])",
            R"([{"summary":"   ","files":[]}])"});

  // None stored: generated, then answered from the store without a request.
  auto message = pipelines::commit_message::generate(p.fx.app);
  ASSERT_TRUE(message) << message.error().full_message();
  EXPECT_EQ(*message, "feat: outputs");
  EXPECT_EQ(p.requests(), 1u);
  sql(p, "UPDATE change_sets SET generated_commit_message = ' feat: kept as stored ';");
  message = pipelines::commit_message::generate(p.fx.app);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, " feat: kept as stored ");
  EXPECT_EQ(p.requests(), 1u);

  // A blank stored message counts as missing.
  sql(p, "UPDATE change_sets SET generated_commit_message = ' \t';");
  message = pipelines::commit_message::generate(p.fx.app);
  ASSERT_TRUE(message) << message.error().full_message();
  EXPECT_EQ(*message, "feat: again");
  EXPECT_EQ(p.requests(), 2u);

  // The model's failure is the error.
  sql(p, "UPDATE change_sets SET generated_commit_message = NULL;");
  message = pipelines::commit_message::generate(p.fx.app);
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().message(), "generate_changeset_summaries: parsed empty result list");
  EXPECT_EQ(p.requests(), 3u);

  // Nothing to summarise, so nothing stored: no message.
  p.repo.commit_all("second");
  message = pipelines::commit_message::generate(p.fx.app);
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().message(), "no generated commit message found");
  EXPECT_EQ(p.requests(), 3u);
}

}  // namespace
}  // namespace ravlin::summarize
