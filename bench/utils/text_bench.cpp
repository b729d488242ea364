/*
 * Measures the throughput of two text helpers on generated text mixing ASCII with multibyte
 * characters, built before the timed loop.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "utils/text.hpp"

namespace {

std::string mixed_text(std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += "let x = \"caf\u00E9\"; # \u00FCber \u20AC\n";
  // Cuts by bytes, so some sizes would split a character; in UTF-8 the line takes 29 bytes, and 1
  // << 20 leaves 23, ending on ASCII.
  s.resize(bytes);
  return s;
}

void BM_ToValidUtf8(benchmark::State& state) {
  const std::string text = mixed_text(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(ravlin::utils::to_valid_utf8(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ToValidUtf8);

void BM_ShortHash(benchmark::State& state) {
  const std::string text = mixed_text(4096);
  for (auto _ : state) benchmark::DoNotOptimize(ravlin::utils::short_hash(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ShortHash);

}  // namespace
