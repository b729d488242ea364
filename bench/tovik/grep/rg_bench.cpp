// Throughput of the in-process `rg` next to GNU grep over one generated text
// corpus, in the same run: a literal, a case-insensitive whole word and a
// regular expression with character classes, each with line numbers.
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

#include "process/process.hpp"
#include "tovik/ctx/ctx.hpp"
#include "tovik/grep/rg.hpp"

namespace {

namespace fs = std::filesystem;

std::uint64_t corpus_mb = 1024;
fs::path corpus_path;
std::uint64_t corpus_bytes = 0;

// A small deterministic generator (splitmix64).
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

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

// Standard output of the in-process run: counts lines, keeps nothing.
class LineCounter final : public ravlin::tovik::ctx::OutputStream {
 public:
  explicit LineCounter(std::uint64_t& lines) : lines_(lines) {}
  ravlin::tovik::ctx::IoResult<std::size_t> write(std::string_view bytes) override {
    for (char c : bytes) lines_ += c == '\n';
    return bytes.size();
  }
  ravlin::tovik::ctx::IoResult<void> flush() override { return {}; }

 private:
  std::uint64_t& lines_;
};

struct Search {
  std::string name;
  std::vector<std::string> rg_args;
  std::vector<std::string> grep_args;
};

struct Tally {
  double seconds = 0;
  int runs = 0;
  std::uint64_t lines = 0;
};
std::map<std::string, Tally> tallies;

std::uint64_t count_lines(const std::string& s) {
  std::uint64_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

void BM_rg(benchmark::State& state, const Search& search) {
  std::vector<std::string> argv{"rg"};
  argv.insert(argv.end(), search.rg_args.begin(), search.rg_args.end());
  argv.push_back(corpus_path.string());
  auto& t = tallies["rg " + search.name];
  for (auto _ : state) {
    std::uint64_t lines = 0;
    ravlin::tovik::ctx::ScopeIo io;
    io.stdout = std::make_unique<LineCounter>(lines);
    const auto start = std::chrono::steady_clock::now();
    const int code = ravlin::tovik::grep::rg::run_in_scope(std::move(io), argv);
    t.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++t.runs;
    t.lines = lines;
    if (code != 0) state.SkipWithError("rg found nothing");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes));
  state.counters["lines"] = static_cast<double>(t.lines);
}

void BM_grep(benchmark::State& state, const Search& search) {
  ravlin::process::Command cmd("grep", search.grep_args);
  cmd.args.push_back(corpus_path.string());
  auto& t = tallies["grep " + search.name];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = ravlin::process::run(cmd);
    t.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++t.runs;
    if (!out || !out->status.success()) {
      state.SkipWithError("grep failed");
      break;
    }
    t.lines = count_lines(out->stdout_text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes));
  state.counters["lines"] = static_cast<double>(t.lines);
}

const std::vector<Search>& searches() {
  static const std::vector<Search> s = {
      {"literal", {"-n", "Sherlock Holmes"}, {"-rn", "Sherlock Holmes"}},
      {"ignore-case word", {"-n", "-i", "-w", "holmes"}, {"-rn", "-i", "-w", "holmes"}},
      {"character class", {"-n", "[A-Z][a-z]+ Holmes"}, {"-rnE", "[A-Z][a-z]+ Holmes"}},
  };
  return s;
}

}  // namespace

int main(int argc, char** argv) {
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
    const auto& r = tallies["rg " + s.name];
    const auto& g = tallies["grep " + s.name];
    if (!r.runs || !g.runs) continue;
    const double rm = static_cast<double>(corpus_bytes) / 1e6 / (r.seconds / r.runs);
    const double gm = static_cast<double>(corpus_bytes) / 1e6 / (g.seconds / g.runs);
    std::printf("%-18s %12.0f %12.0f %7.2fx %10llu %10llu\n", s.name.c_str(), rm, gm, rm / gm,
                static_cast<unsigned long long>(r.lines), static_cast<unsigned long long>(g.lines));
  }
  return 0;
}
