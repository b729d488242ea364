// The in-process `rg` searching a directory tree of about 100,000 files next
// to GNU `grep -rn` over the same tree, in the same run: a literal, a
// case-insensitive whole word and a regular expression with character
// classes, each with line numbers. rg runs with one search thread per
// hardware thread and with a single thread; grep is single-threaded.
//
// The tree is copies of /usr/include, made under /tmp on first use until it
// holds --tree_files=N files (100000 unless given), and reused by later runs.
// grep's output goes to a pipe this process drains, rg's to a stream that
// counts lines. Each case runs --rounds=N times (5 unless given), the three
// contenders interleaved; the summary shows medians. The load average is
// printed before and after, since the machine may be shared.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "rg_vs_grep.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = "/usr/include";
std::uint64_t tree_files = 100000;
fs::path tree_root;
std::uint64_t tree_bytes = 0;
std::uint64_t tree_count = 0;

void count_tree(const fs::path& root, std::uint64_t& files, std::uint64_t& bytes) {
  files = 0;
  bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      ++files;
      bytes += it->file_size(ec);
    }
  }
}

bool ensure_tree() {
  tree_root = fs::temp_directory_path() / fmt::format("ravlin-rg-tree-bench-{}", tree_files);
  fs::create_directories(tree_root);
  count_tree(tree_root, tree_count, tree_bytes);
  std::uint64_t per_copy = 0, copy_bytes = 0;
  count_tree(kSource, per_copy, copy_bytes);
  if (per_copy == 0) {
    std::fprintf(stderr, "%s holds no files\n", kSource.c_str());
    return false;
  }
  for (int copy = 0; tree_count < tree_files; ++copy) {
    const fs::path dest = tree_root / fmt::format("copy{:02}", copy);
    if (fs::exists(dest)) continue;
    std::fprintf(stderr, "copying %s to %s ...\n", kSource.c_str(), dest.c_str());
    auto r = ravlin::process::run(ravlin::process::Command("cp", {"-r", kSource.string(), dest.string()}));
    if (!r || !r->status.success()) {
      std::fprintf(stderr, "cp failed\n");
      return false;
    }
    count_tree(tree_root, tree_count, tree_bytes);
  }
  return true;
}

// Reads every file once so both tools start from the page cache.
void warm_tree() {
  std::vector<char> buf(1 << 20);
  for (const auto& e : fs::recursive_directory_iterator(tree_root)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    }
  }
}

using ravlin::bench::load_average;

using rg_vs_grep::Search;

std::size_t all_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

const std::vector<Search>& searches() {
  static const std::vector<Search> s = {
      {"literal", {"-n", "PATH_MAX"}, {"-rn", "PATH_MAX"}},
      {"ignore-case word", {"-n", "-i", "-w", "errno"}, {"-rn", "-i", "-w", "errno"}},
      {"character class", {"-n", "struct [a-z_]+_ops"}, {"-rnE", "struct [a-z_]+_ops"}},
  };
  return s;
}

void BM_search(benchmark::State& state, const Search& search) {
  const rg_vs_grep::Target target{tree_root, tree_bytes};
  const std::vector<rg_vs_grep::Contender> contenders{
      rg_vs_grep::rg_contender("rg all threads", search, target, all_threads()),
      rg_vs_grep::rg_contender("rg 1 thread", search, target, 1),
      rg_vs_grep::grep_contender("grep", search, target, "C"),
  };
  rg_vs_grep::time_case(state, search.name, contenders);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  ravlin::process::ignore_sigpipe();
  int rounds = 5;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--tree_files=", 13) == 0) tree_files = std::stoull(argv[i] + 13);
    else if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::stoi(argv[i] + 9);
    else rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (!ensure_tree()) return 1;
  warm_tree();
  const std::string load_before = load_average();
  const std::size_t threads = all_threads();
  for (const auto& s : searches()) {
    benchmark::RegisterBenchmark(s.name.c_str(), BM_search, s)
        ->UseManualTime()
        ->Iterations(rounds)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\ntree %s: %llu files, %.0f MB; %zu hardware threads; load average %s before, %s after\n",
              tree_root.c_str(), static_cast<unsigned long long>(tree_count), static_cast<double>(tree_bytes) / 1e6,
              threads, load_before.c_str(), load_average().c_str());
  std::printf("%-18s %10s %10s %10s %9s %9s %10s %10s\n", "search", "rg all s", "rg 1 s", "grep s", "all/grep",
              "1/grep", "rg lines", "grep lines");
  for (const auto& s : searches()) {
    const double all = rg_vs_grep::median_seconds(s.name, "rg all threads");
    const double one = rg_vs_grep::median_seconds(s.name, "rg 1 thread");
    const double grep = rg_vs_grep::median_seconds(s.name, "grep");
    if (all == 0 || one == 0 || grep == 0) continue;
    std::printf("%-18s %10.3f %10.3f %10.3f %8.2fx %8.2fx %10llu %10llu\n", s.name.c_str(), all, one, grep, all / grep,
                one / grep, static_cast<unsigned long long>(rg_vs_grep::lines_of(s.name, "rg all threads")),
                static_cast<unsigned long long>(rg_vs_grep::lines_of(s.name, "grep")));
  }
  return 0;
}
