// Throughput of the in-process `rg` next to GNU grep over one generated text
// corpus, in the same run: a literal, a case-insensitive literal (grep in the
// C locale), a case-insensitive whole word and a regular expression with
// character classes, each with line numbers.
//
// The corpus is generated under /tmp on first use (1024 MB unless
// --corpus_mb=N is given) and reused by later runs. Both tools run on one
// thread; grep's output goes to a pipe this process drains (grep stops early
// when its output is /dev/null), rg's to a stream that counts lines.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rg_vs_grep.hpp"
#include "seeded_random.hpp"

namespace {

namespace fs = std::filesystem;

std::uint64_t corpus_mb = 1024;
fs::path corpus_path;
std::uint64_t corpus_bytes = 0;

using Rng = ravlin::bench::SeededRandom;

// English-looking prose and code-like lines with a few rare names mixed in.
void generate_corpus(const fs::path& path, std::uint64_t bytes) {
  Rng rng{42};
  const char* syllables[] = {"ka", "lo", "mi", "ter", "an", "ing", "qu", "ex", "ro", "sta", "ble", "pe", "ri",
                             "con", "de", "un", "ver", "tion", "al", "ly", "ch", "th", "ou", "ea", "st", "or"};
  std::vector<std::string> words;
  for (int i = 0; i < 20000; ++i) {
    std::string w;
    const auto n = 1 + rng.below(4);
    for (std::uint64_t k = 0; k < n; ++k) w += syllables[rng.below(std::size(syllables))];
    if (rng.below(7) == 0) w[0] = static_cast<char>(w[0] - 32);
    words.push_back(w);
  }
  const char* rare[] = {"Sherlock Holmes", "Holmes", "HOLMES", "holmes", "Mr. Holmes", "holmesian", "Watson",
                        "Holmes's", "Mycroft Holmes"};
  const char* punct[] = {",", ".", ";", ":", "(", ")", " =", " ->", "_", "/"};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string line;
  std::uint64_t written = 0;
  while (written < bytes) {
    line.clear();
    const auto n = 3 + rng.below(14);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i) line += ' ';
      line += words[rng.below(words.size())];
      if (rng.below(9) == 0) line += punct[rng.below(std::size(punct))];
    }
    if (rng.below(400) == 0) line.insert(rng.below(line.size() + 1), std::string(" ") + rare[rng.below(std::size(rare))] + " ");
    if (rng.below(20) == 0) line += fmt::format(" {}", rng.below(1000000));
    line += '\n';
    out << line;
    written += line.size();
  }
}

void ensure_corpus() {
  const fs::path dir = fs::temp_directory_path() / "ravlin-rg-bench";
  fs::create_directories(dir);
  corpus_path = dir / fmt::format("corpus-{}mb.txt", corpus_mb);
  std::error_code ec;
  const auto size = fs::file_size(corpus_path, ec);
  if (ec || size < corpus_mb * 1024 * 1024) {
    std::fprintf(stderr, "generating %s ...\n", corpus_path.c_str());
    generate_corpus(corpus_path, corpus_mb * 1024 * 1024);
  }
  corpus_bytes = fs::file_size(corpus_path);
}

using rg_vs_grep::Search;

void BM_rg(benchmark::State& state, const Search& search) {
  rg_vs_grep::time_rg(state, search, {corpus_path, corpus_bytes}, 1, "rg " + search.name);
}

void BM_grep(benchmark::State& state, const Search& search) {
  rg_vs_grep::time_grep(state, search, {corpus_path, corpus_bytes}, "grep " + search.name);
}

const std::vector<Search>& searches() {
  static const std::vector<Search> s = {
      {"literal", {"-n", "Sherlock Holmes"}, {"-rn", "Sherlock Holmes"}},
      // The reference grep runs in the C locale, its fastest.
      {"ignore-case literal", {"-n", "-i", "Sherlock Holmes"}, {"-rn", "-i", "Sherlock Holmes"}, "C"},
      {"ignore-case word", {"-n", "-i", "-w", "holmes"}, {"-rn", "-i", "-w", "holmes"}},
      {"character class", {"-n", "[A-Z][a-z]+ Holmes"}, {"-rnE", "[A-Z][a-z]+ Holmes"}},
  };
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  ravlin::process::ignore_sigpipe();
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--corpus_mb=", 12) == 0) corpus_mb = std::stoull(argv[i] + 12);
    else rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  ensure_corpus();
  {
    // Bring the corpus into the page cache before either tool reads it.
    std::ifstream in(corpus_path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    }
  }
  for (const auto& s : searches()) {
    benchmark::RegisterBenchmark(("rg/" + s.name).c_str(), BM_rg, s)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("grep/" + s.name).c_str(), BM_grep, s)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\ncorpus %s (%.0f MB), single thread\n", corpus_path.c_str(), static_cast<double>(corpus_bytes) / 1e6);
  std::printf("%-18s %12s %12s %8s %10s %10s\n", "search", "rg MB/s", "grep MB/s", "ratio", "rg lines", "grep lines");
  for (const auto& s : searches()) {
    const auto& r = rg_vs_grep::tallies()["rg " + s.name];
    const auto& g = rg_vs_grep::tallies()["grep " + s.name];
    if (!r.runs || !g.runs) continue;
    const double rm = static_cast<double>(corpus_bytes) / 1e6 / (r.seconds / r.runs);
    const double gm = static_cast<double>(corpus_bytes) / 1e6 / (g.seconds / g.runs);
    std::printf("%-18s %12.0f %12.0f %7.2fx %10llu %10llu\n", s.name.c_str(), rm, gm, rm / gm,
                static_cast<unsigned long long>(r.lines), static_cast<unsigned long long>(g.lines));
  }
  return 0;
}
