// The history database under load: 2,000 commits, each with a summarised
// change set of 50 changes against its parent (100,000 change rows, 100,000
// group memberships, 120,000 summaries). Measures the database side of one
// history page and the lookup of stored summaries for a set of changes.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/changesets.hpp"
#include "db/commits.hpp"
#include "db/restore_commits.hpp"
#include "db/schema.hpp"
#include "db/store_whole_diff_changeset.hpp"
#include "git/file_diff.hpp"
#include "history/get_history.hpp"
#include "must.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ravlin;

constexpr int kCommits = 2'000;
constexpr int kChangesPerSet = 50;
constexpr int kGroupSize = 5;
constexpr int kPageSize = 12;

std::string commit_hash(int i) { return git::change_hash("commit", std::to_string(i)).substr(0, 40); }

shared_types::Change change_of(int commit, int file) {
  shared_types::Change change;
  change.filename = "modules/m" + std::to_string(file) + ".nix";
  change.diff = "@@ -1,3 +1,4 @@\n  a = 1;\n+ b = " + std::to_string(commit) + ";\n";
  change.hash = git::change_hash(change.filename, change.diff);
  change.line_count = 1;
  change.created_at = 1'700'000'000 + commit;
  return change;
}

using bench::must;

class Fixture {
 public:
  static Fixture& get() {
    static Fixture fixture;
    return fixture;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const db::DbPool& pool() const { return *pool_; }
  const std::vector<std::string>& hashes_of(int commit) const { return hashes_[commit]; }

 private:
  Fixture() {
    char pattern[] = "/tmp/ravlin-db-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    const fs::path file = dir_ / "ravlin.db";
    must(db::schema::init_schema(file));
    pool_.emplace(must(db::pool::build_pool(file)));

    std::vector<std::int64_t> ids;
    for (int c = 0; c < kCommits; ++c) {
      ids.push_back(must(db::commits::upsert_commit(*pool_, commit_hash(c), "tree", "commit " + std::to_string(c),
                                                    1'700'000'000 + c)));
    }
    hashes_.resize(kCommits);
    for (int c = 1; c < kCommits; ++c) {
      std::vector<db::store_whole_diff_changeset::GroupedChange> items;
      for (int f = 0; f < kChangesPerSet; ++f) {
        auto change = change_of(c, f);
        hashes_[c].push_back(change.hash);
        items.push_back(
            {std::move(change), "Group " + std::to_string(f / kGroupSize) + "\nof commit " + std::to_string(c)});
      }
      must(db::store_whole_diff_changeset::store(*pool_, items, ids[c], ids[c - 1], std::nullopt, std::nullopt,
                                                 std::nullopt));
    }
    // A few restores among the newest commits.
    must(db::restore_commits::record_origin(*pool_, commit_hash(kCommits - 2), commit_hash(kCommits - 6)));
  }

  fs::path dir_;
  std::optional<db::DbPool> pool_;
  std::vector<std::vector<std::string>> hashes_;
};

// One set's summaries: the latest change set of a base commit and the stored
// summaries of its 50 changes (plus two unknown hashes).
void BM_ChangeSetLookup(benchmark::State& state) {
  auto& fx = Fixture::get();
  int c = 1;
  for (auto _ : state) {
    auto hashes = fx.hashes_of(c);
    hashes.push_back("unknown-1");
    hashes.push_back("unknown-2");
    auto connection = must(fx.pool().acquire());
    const auto base = must(db::commits::get_commit_by_hash(fx.pool(), commit_hash(c - 1)));
    auto found = must(db::changesets::query_change_set_for_base_with_hashes(*connection, base->id, hashes));
    if (!found || found->summarized_changes.size() != kChangesPerSet || found->missing_hashes.size() != 2) {
      state.SkipWithError("unexpected lookup result");
      break;
    }
    benchmark::DoNotOptimize(found);
    c = c % (kCommits - 1) + 1;
  }
  state.SetItemsProcessed(state.iterations() * kChangesPerSet);
}
BENCHMARK(BM_ChangeSetLookup)->Unit(benchmark::kMicrosecond);

// The database work of one history page of 12 commits: each commit's row and
// its parent's, the stored summaries of its changes against the parent, its
// restore origin, then the restore rewrite of the page.
void BM_HistoryPage(benchmark::State& state) {
  auto& fx = Fixture::get();
  for (auto _ : state) {
    std::vector<shared_types::HistoryItem> items;
    std::vector<std::optional<std::string>> origins;
    for (int i = 0; i < kPageSize; ++i) {
      const int c = kCommits - 1 - i;
      shared_types::HistoryItem item;
      item.hash = commit_hash(c);
      item.commit = must(db::commits::get_commit_by_hash(fx.pool(), item.hash));
      item.message = item.commit->message;
      const auto parent = must(db::commits::get_commit_by_hash(fx.pool(), commit_hash(c - 1)));
      auto connection = must(fx.pool().acquire());
      auto found = must(
          db::changesets::query_change_set_for_base_with_hashes(*connection, parent->id, fx.hashes_of(c)));
      item.file_count = found ? found->summarized_changes.size() : 0;
      origins.push_back(must(db::restore_commits::get_origin_hash(fx.pool(), item.hash)));
      items.push_back(std::move(item));
    }
    history::get_history::populate_restore_history_items(items, origins);
    if (items[1].message != "Restore commit " + commit_hash(kCommits - 6).substr(0, 8)) {
      state.SkipWithError("restore not resolved");
      break;
    }
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * kPageSize);
}
BENCHMARK(BM_HistoryPage)->Unit(benchmark::kMillisecond);

}  // namespace
