// Throughput of the in-process `rg` next to GNU grep over one text corpus,
// in the same run, each search with line numbers. grep runs in the C locale
// and in a UTF-8 one; rg always matches in Unicode mode.
//
// Two corpora: a generated one (--corpus=generated, the default: English-
// looking words with a few rare names, 1024 MB unless --corpus_mb=N is
// given), searched for a literal, a case-insensitive literal, a
// case-insensitive whole word, a regular expression with character
// classes, an alternation of five names and the same five names as fixed
// strings; and this machine's own documentation, manual pages, headers and
// sources (--corpus=real, bench/real_text.hpp), searched for the same kinds
// of pattern, words ending in "ing" with and without a word boundary, a
// literal that is nowhere and a count of matching lines.
//
// The corpus is made under /tmp on first use and reused by later runs. Both
// tools run on one thread; grep's output goes to a pipe this process drains
// (grep stops early when its output is /dev/null), rg's to a stream that
// counts lines. Each case runs --rounds=N times (7 unless given), rg and grep
// interleaved.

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

#include "real_text.hpp"
#include "rg_vs_grep.hpp"
#include "seeded_random.hpp"

namespace {

namespace fs = std::filesystem;

std::uint64_t corpus_mb = 1024;
bool real_corpus = false;
fs::path corpus_path;
std::uint64_t corpus_bytes = 0;

using Rng = ravlin::bench::SeededRandom;

// English-looking prose and code-like lines with a few rare names mixed in.
void generate_corpus(const fs::path& path, std::uint64_t bytes) {
  Rng rng{42};
  const char* syllables[] = {"ka",  "lo", "mi", "ter", "an",   "ing", "qu", "ex", "ro", "sta", "ble", "pe", "ri",
                             "con", "de", "un", "ver", "tion", "al",  "ly", "ch", "th", "ou",  "ea",  "st", "or"};
  std::vector<std::string> words;
  for (int i = 0; i < 20000; ++i) {
    std::string w;
    const auto n = 1 + rng.below(4);
    for (std::uint64_t k = 0; k < n; ++k) w += syllables[rng.below(std::size(syllables))];
    if (rng.below(7) == 0) w[0] = static_cast<char>(w[0] - 32);
    words.push_back(w);
  }
  const char* rare[] = {"Sherlock Holmes", "Holmes", "HOLMES",   "holmes",        "Mr. Holmes",
                        "holmesian",       "Watson", "Holmes's", "Mycroft Holmes"};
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
    if (rng.below(400) == 0)
      line.insert(rng.below(line.size() + 1), std::string(" ") + rare[rng.below(std::size(rare))] + " ");
    if (rng.below(20) == 0) line += fmt::format(" {}", rng.below(1000000));
    line += '\n';
    out << line;
    written += line.size();
  }
}

void ensure_corpus() {
  if (real_corpus) {
    corpus_path = ravlin::bench::real_text_file();
    corpus_bytes = fs::file_size(corpus_path);
    return;
  }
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

// grep runs in the C locale (bytes, its fastest) and in a UTF-8 one.
const char* const kLocales[] = {"C", "C.UTF-8"};

const std::vector<Search>& generated_searches() {
  static const std::vector<Search> s = {
      {"literal", {"-n", "Sherlock Holmes"}, {"-n", "Sherlock Holmes"}},
      {"ignore-case literal", {"-n", "-i", "Sherlock Holmes"}, {"-n", "-i", "Sherlock Holmes"}},
      {"ignore-case word", {"-n", "-i", "-w", "holmes"}, {"-n", "-i", "-w", "holmes"}},
      {"character class", {"-n", "[A-Z][a-z]+ Holmes"}, {"-nE", "[A-Z][a-z]+ Holmes"}},
      {"alternation",
       {"-n", "Holmes|Watson|Mycroft|Lestrade|Moriarty"},
       {"-nE", "Holmes|Watson|Mycroft|Lestrade|Moriarty"}},
      {"fixed strings",
       {"-n", "-F", "-e", "Holmes", "-e", "Watson", "-e", "Mycroft", "-e", "Lestrade", "-e", "Moriarty"},
       {"-n", "-F", "-e", "Holmes", "-e", "Watson", "-e", "Mycroft", "-e", "Lestrade", "-e", "Moriarty"}},
  };
  return s;
}

const std::vector<Search>& real_searches() {
  static const std::vector<Search> s = {
      {"literal", {"-n", "filename"}, {"-n", "filename"}},
      {"ignore-case literal", {"-n", "-i", "filename"}, {"-n", "-i", "filename"}},
      {"ignore-case word", {"-n", "-i", "-w", "error"}, {"-n", "-i", "-w", "error"}},
      {"character class", {"-n", "[A-Z][a-z]+ing"}, {"-nE", "[A-Z][a-z]+ing"}},
      {"class and boundary", {"-n", "[A-Z][a-z]+ing\\b"}, {"-nE", "[A-Z][a-z]+ing\\b"}},
      {"word chars, boundary", {"-n", "\\w+ing\\b"}, {"-nE", "\\w+ing\\b"}},
      {"alternation", {"-n", "Linux|Debian|Python|Perl|GNU"}, {"-nE", "Linux|Debian|Python|Perl|GNU"}},
      {"fixed strings",
       {"-n", "-F", "-e", "Linux", "-e", "Debian", "-e", "Python", "-e", "Perl", "-e", "GNU"},
       {"-n", "-F", "-e", "Linux", "-e", "Debian", "-e", "Python", "-e", "Perl", "-e", "GNU"}},
      {"no match", {"-n", "Sherlock Holmes"}, {"-n", "Sherlock Holmes"}},
      {"count", {"-c", "error"}, {"-c", "error"}},
  };
  return s;
}

const std::vector<Search>& searches() { return real_corpus ? real_searches() : generated_searches(); }

void BM_search(benchmark::State& state, const Search& search) {
  const rg_vs_grep::Target target{corpus_path, corpus_bytes};
  std::vector<rg_vs_grep::Contender> contenders{rg_vs_grep::rg_contender("rg", search, target, 1)};
  for (const char* locale : kLocales)
    contenders.push_back(rg_vs_grep::grep_contender(fmt::format("grep {}", locale), search, target, locale));
  rg_vs_grep::time_case(state, search.name, contenders);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  ravlin::process::ignore_sigpipe();
  int rounds = 7;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--corpus_mb=", 12) == 0) corpus_mb = std::stoull(argv[i] + 12);
    else if (std::strcmp(argv[i], "--corpus=real") == 0) real_corpus = true;
    else if (std::strcmp(argv[i], "--corpus=generated") == 0) real_corpus = false;
    else if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::stoi(argv[i] + 9);
    else rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  ensure_corpus();
  const std::string load_before = ravlin::bench::load_average();
  {
    // Bring the corpus into the page cache before either tool reads it.
    std::ifstream in(corpus_path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    }
  }
  for (const auto& s : searches()) {
    benchmark::RegisterBenchmark(s.name.c_str(), BM_search, s)
        ->UseManualTime()
        ->Iterations(rounds)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf(
      "\ncorpus %s (%.0f MB), single thread, medians of %d interleaved rounds; load average %s before, %s after\n",
      corpus_path.c_str(), static_cast<double>(corpus_bytes) / 1e6, rounds, load_before.c_str(),
      ravlin::bench::load_average().c_str());
  std::printf("%-20s %9s %9s %9s %9s %9s %9s %9s\n", "search", "rg MB/s", "C MB/s", "UTF8 MB/s", "rg/C", "rg/UTF8",
              "rg lines", "grep lines");
  const double mb = static_cast<double>(corpus_bytes) / 1e6;
  for (const auto& s : searches()) {
    const double r = rg_vs_grep::median_seconds(s.name, "rg");
    const double c = rg_vs_grep::median_seconds(s.name, "grep C");
    const double u = rg_vs_grep::median_seconds(s.name, "grep C.UTF-8");
    if (r == 0 || c == 0 || u == 0) continue;
    std::printf("%-20s %9.0f %9.0f %9.0f %8.2fx %8.2fx %9llu %9llu\n", s.name.c_str(), mb / r, mb / c, mb / u, r / c,
                r / u, static_cast<unsigned long long>(rg_vs_grep::lines_of(s.name, "rg")),
                static_cast<unsigned long long>(rg_vs_grep::lines_of(s.name, "grep C")));
  }
  return 0;
}
