/*
 * Exercises the per-application slot that holds the docs index: concurrent first users cause a
 * single build, an index already there is kept, and an explicit install replaces it. The tests
 * count log lines to see how often a build ran and read the slot to see which index it holds.
 */
#include "evolve/search_docs/index_slot.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "logging/capture.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::search_docs {
namespace {

using docs::docs_system::DocsIndex;
using docs::docs_system::DocsSource;

// Returning a count lets a test demand exactly one build, or none, which a plain "contains" check
// could not.
std::size_t lines_starting(const logging::LogCapture& logs, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) n += line.message.starts_with(prefix) ? 1 : 0;
  return n;
}

class SlotTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the application is shut down while its folders still
  // exist. `tmp` is declared before `app` because `app` is created from its path and must go
  // first.
  ~SlotTest() override { app.shutdown(); }
  testing::TempDir tmp;
  platform::AppHandle app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
};

TEST_F(SlotTest, ManyCallersAtOnceBuildTheShippedIndexOnce) {
  logging::LogCapture logs;
  EXPECT_FALSE(docs_index_initialized(app));
  constexpr int kCallers = 12;
  std::latch start(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      // The latch holds each thread until all twelve have arrived, so that the install calls
      // overlap instead of running one after another.
      start.arrive_and_wait();
      install_static_docs_index_if_needed(app);
    });
  }
  for (auto& t : callers) t.join();

  EXPECT_EQ(lines_starting(logs, "[docs_system] build docs index with "), 1u);
  EXPECT_EQ(lines_starting(logs, "[search_docs] build docs index from static docs with "), 1u);
  EXPECT_TRUE(docs_index_initialized(app));
  const auto counts = with_docs_index(app, [](const DocsIndex* index) {
    return std::pair(index->count(DocsSource::NixDarwin), index->count(DocsSource::HomeManager));
  });
  // An index built separately from the same snapshots supplies the expected counts, so no number
  // here depends on the size of the documentation.
  auto fresh = docs::docs_system::initialize_docs_index_from_strs(
      docs::docs_system::embedded_snapshot(DocsSource::NixDarwin),
      docs::docs_system::embedded_snapshot(DocsSource::HomeManager));
  EXPECT_EQ(counts, std::pair(fresh->count(DocsSource::NixDarwin), fresh->count(DocsSource::HomeManager)));
}

TEST_F(SlotTest, AnInstalledIndexIsKeptAndReplacedOnlyByAnInstall) {
  logging::LogCapture logs;
  install_docs_index(app,
                     *docs::docs_system::initialize_docs_index_from_strs(
                         R"([{"option_path": "a.b"}])", R"([{"option_path": "c"}, {"option_path": "d"}])"),
                     "generated docs cache");
  install_static_docs_index_if_needed(app);
  EXPECT_EQ(lines_starting(logs, "[search_docs] build docs index from static docs"), 0u);
  EXPECT_TRUE(logs.contains(
      "[search_docs] build docs index from generated docs cache with 1 nix-darwin + 2 home-manager = 3 total entries"));

  install_docs_index(
      app,
      *docs::docs_system::initialize_docs_index_from_strs(R"([{"option_path": "x"}])", R"([{"option_path": "y"}])"),
      "generated docs");
  // The first install put `a.b` in front; seeing `x` proves that the second one replaced the index
  // and did not add to it.
  EXPECT_EQ(with_docs_index(app, [](const DocsIndex* index) { return index->entries.front().option_path; }), "x");

  // Two applications share nothing.
  testing::TempDir other_tmp;
  auto other = platform::AppHandle::create({.folders = platform::UserFolders::under(other_tmp.path())});
  EXPECT_FALSE(docs_index_initialized(other));
  // The fixture only shuts down its own `app`, so this handle needs its own call.
  other.shutdown();
}

}  // namespace
}  // namespace ravlin::evolve::search_docs
