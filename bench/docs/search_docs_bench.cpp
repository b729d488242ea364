// The option-documentation index: building it from the shipped snapshots
// (the first read of a snapshot also decompresses it), and the search over
// all entries. References: the JSON parse alone, which any build of the
// index pays, and a plain lowered substring scan of every option path and
// description, the least a search over all entries does.

#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "docs/docs_system.hpp"
#include "evolve/search_docs/search.hpp"
#include "wire/json.hpp"

namespace {

using ravlin::docs::docs_system::DocsIndex;
using ravlin::docs::docs_system::DocsSource;
using ravlin::docs::docs_system::embedded_snapshot;

// The index is built on the first call and kept for the rest of the process. Callers fetch it
// before their timed loop, so the build never counts towards a query's time.
const DocsIndex& shared_index() {
  static const DocsIndex index = *ravlin::docs::docs_system::initialize_docs_index_from_strs(
      embedded_snapshot(DocsSource::NixDarwin), embedded_snapshot(DocsSource::HomeManager));
  return index;
}

// Queries are picked by benchmark argument, 0 to 4. They must stay lower case, because the
// reference scan compares bytes exactly against text that is already lowered.
const std::vector<std::string> kQueries = {"git signing key", "homebrew casks", "nginx", "x",
                                           "enable shell integration"};

// Runs first: the snapshots' first read, decompression included.
void BM_SnapshotFirstRead(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(embedded_snapshot(DocsSource::NixDarwin).size() +
                             embedded_snapshot(DocsSource::HomeManager).size());
  }
}
// One iteration only: a second would find the snapshots already decompressed and pull the average
// down. Benchmarks run in registration order by default, so this one has to stay registered ahead
// of the others.
BENCHMARK(BM_SnapshotFirstRead)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReferenceParseSnapshots(benchmark::State& state) {
  for (auto _ : state) {
    auto a = ravlin::wire::parse(embedded_snapshot(DocsSource::NixDarwin));
    auto b = ravlin::wire::parse(embedded_snapshot(DocsSource::HomeManager));
    benchmark::DoNotOptimize(a->size() + b->size());
  }
}
BENCHMARK(BM_ReferenceParseSnapshots)->Unit(benchmark::kMillisecond);

// Each iteration builds and destroys its own index instead of using the shared one. Parsing is
// included, so the gap to BM_ReferenceParseSnapshots is roughly the cost of the indexing itself.
void BM_BuildIndexFromSnapshots(benchmark::State& state) {
  for (auto _ : state) {
    auto index = ravlin::docs::docs_system::initialize_docs_index_from_strs(embedded_snapshot(DocsSource::NixDarwin),
                                                                            embedded_snapshot(DocsSource::HomeManager));
    benchmark::DoNotOptimize(index->entries.size());
  }
}
BENCHMARK(BM_BuildIndexFromSnapshots)->Unit(benchmark::kMillisecond);

void BM_ReferenceSubstringScan(benchmark::State& state) {
  const DocsIndex& index = shared_index();
  const std::string& query = kQueries[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(query);
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const auto& entry : index.entries) {
      // The query is sought as one unbroken run of bytes, spaces included, not word by word. An
      // entry matching in both path and summary adds 2 to the count.
      hits += ::memmem(entry.option_path_lower.data(), entry.option_path_lower.size(), query.data(), query.size()) !=
              nullptr;
      hits += ::memmem(entry.summary_lower.data(), entry.summary_lower.size(), query.data(), query.size()) != nullptr;
    }
    benchmark::DoNotOptimize(hits);
  }
}
// Both bounds are inclusive, giving five runs, one per query. The subscript is unchecked, so the
// upper bound must stay below the size of kQueries.
BENCHMARK(BM_ReferenceSubstringScan)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_DiscoveryQuery(benchmark::State& state) {
  const DocsIndex& index = shared_index();
  const std::string& query = kQueries[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(query);
  for (auto _ : state) {
    std::string answer = ravlin::evolve::search_docs::search_docs_index(index, query, std::nullopt, 10, std::nullopt);
    benchmark::DoNotOptimize(answer.data());
  }
}
BENCHMARK(BM_DiscoveryQuery)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_ReadDoc(benchmark::State& state) {
  const DocsIndex& index = shared_index();
  for (auto _ : state) {
    // The third argument, unset in BM_DiscoveryQuery, names a single document here.
    std::string answer = ravlin::evolve::search_docs::search_docs_index(
        index, "", std::string_view("home-manager/programs/git.md"), 10, std::nullopt);
    benchmark::DoNotOptimize(answer.data());
  }
}
BENCHMARK(BM_ReadDoc)->Unit(benchmark::kMicrosecond);

}  // namespace
