// Status and diff reads next to git itself, in one run:
// - repositories of 10,000 files with 500, 2,000 and 8,000 of them changed
//   (four in five edited, one in ten deleted, one in ten new and untracked,
//   spread over the tree): `query::status` interleaved with `git status
//   --porcelain`, compared by medians, and how both grow from 500 to 8,000;
// - the one with 500 changed: `changes_since_ref` against `git diff HEAD -U5`;
// - a small repository holding one untracked text file of 139 MB: the status
//   against `git status --porcelain`, with the peak memory of the process
//   while the status runs ("peak_rss_mb").

#include <benchmark/benchmark.h>
#include <git2.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "git/query.hpp"
#include "interleaved.hpp"
#include "process/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ravlin;

constexpr int kFiles = 10'000;
constexpr int kChangedSizes[] = {500, 2'000, 8'000};
constexpr std::size_t kLargeFileBytes = 139'000'000;

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string file_text(int i, bool edited) {
  std::string out = "{ pkgs, ... }:\n{\n";
  for (int line = 0; line < 30; ++line) {
    if (edited && line == 12) out += "  # edited by the benchmark\n";
    out += "  option" + std::to_string(line) + " = \"value " + std::to_string(i) + "\";\n";
  }
  return out + "}\n";
}

process::Environment git_environment(const fs::path& home) {
  return process::Environment{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                              {"HOME", home.string()},
                              {"GIT_CONFIG_NOSYSTEM", "1"},
                              {"GIT_AUTHOR_NAME", "bench"},
                              {"GIT_AUTHOR_EMAIL", "bench@example.invalid"},
                              {"GIT_COMMITTER_NAME", "bench"},
                              {"GIT_COMMITTER_EMAIL", "bench@example.invalid"},
                              {"LC_ALL", "C"}};
}

// Runs git in the repository; its output is read whole and dropped.
std::size_t run_git(const fs::path& repo, const fs::path& home, std::vector<std::string> args) {
  process::Command cmd("git", std::move(args));
  cmd.cwd = repo;
  cmd.env = git_environment(home);
  auto out = process::run(cmd);
  if (!out || !out->status.success()) throw std::runtime_error("git failed");
  return out->stdout_text.size();
}

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "ravlin-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::create_directories(home());
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  fs::path repo() const { return root_ / "repo"; }
  fs::path home() const { return root_ / "home"; }

 private:
  fs::path root_;
};

// A 10,000-file repository with `changed` files changed, built once per
// process and removed at exit.
const TempRoot& many_files(int changed) {
  static std::map<int, std::unique_ptr<TempRoot>> built;
  auto& slot = built[changed];
  if (slot) return *slot;
  slot = std::make_unique<TempRoot>();
  const fs::path repo = slot->repo();
  const auto file = [&](int i) {
    return repo / ("modules/group" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".nix");
  };
  for (int i = 0; i < kFiles; ++i) write_text(file(i), file_text(i, false));
  run_git(repo, slot->home(), {"init", "-q", "-b", "main"});
  run_git(repo, slot->home(), {"add", "-A"});
  // The objects packed as git's automatic repacking after the commit would
  // leave them, but before any timing: left to itself, the repacking runs in
  // the background while the first runs are timed.
  run_git(repo, slot->home(), {"-c", "gc.auto=0", "commit", "-q", "-m", "base"});
  run_git(repo, slot->home(), {"gc", "-q"});
  // Spread the changes evenly over the tree.
  const int created = changed / 10;
  const int deleted = changed / 10;
  const int edited = changed - created - deleted;
  for (int k = 0; k < edited + deleted; ++k) {
    const int i = static_cast<int>(static_cast<long long>(k) * kFiles / (edited + deleted));
    if (k % 9 == 4 && deleted > 0 && k / 9 < deleted) {
      fs::remove(file(i));
    } else {
      write_text(file(i), file_text(i, true));
    }
  }
  for (int i = 0; i < created; ++i)
    write_text(repo / "new" / ("added" + std::to_string(i) + ".nix"), file_text(i, true));
  git_libgit2_init();
  return *slot;
}

// A small repository with one untracked text file of 139 MB.
const TempRoot& large_file() {
  static const TempRoot t;
  [[maybe_unused]] static const bool built = [] {
    const fs::path repo = t.repo();
    write_text(repo / "flake.nix", file_text(0, false));
    run_git(repo, t.home(), {"init", "-q", "-b", "main"});
    run_git(repo, t.home(), {"add", "-A"});
    run_git(repo, t.home(), {"commit", "-q", "-m", "base"});
    std::ofstream out(repo / "big.txt", std::ios::binary);
    const std::string line = "a line of an untracked text file that nobody should read whole\n";
    for (std::size_t written = 0; written < kLargeFileBytes; written += line.size()) out << line;
    git_libgit2_init();
    return true;
  }();
  return t;
}

std::size_t status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stoul(line.substr(std::string_view(key).size()));
  }
  return 0;
}

// Makes the kernel start counting the peak resident size afresh.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The status, or none with the benchmark marked failed.
std::optional<shared_types::GitStatus> read_status(benchmark::State& state, const fs::path& repo) {
  auto status = git::query::status(repo);
  if (!status) {
    state.SkipWithError(status.error().full_message().c_str());
    return std::nullopt;
  }
  return std::move(*status);
}

// `query::status` next to `git status --porcelain`, interleaved.
void BM_StatusVsGit(benchmark::State& state) {
  const int changed = static_cast<int>(state.range(0));
  const TempRoot& t = many_files(changed);
  std::size_t files = 0;
  std::size_t changes = 0;
  const ravlin::bench::Contender ours{"status", [&] {
                                        auto status = git::query::status(t.repo());
                                        if (!status) return ravlin::bench::Outcome{};
                                        files = status->files.size();
                                        changes = status->changes.size();
                                        return ravlin::bench::Outcome{true, files};
                                      }};
  const ravlin::bench::Contender git{"git", [&] {
                                       run_git(t.repo(), t.home(), {"status", "--porcelain"});
                                       return ravlin::bench::Outcome{true, 0};
                                     }};
  ravlin::bench::time_case(state, "status " + std::to_string(changed), {ours, git});
  state.counters["files"] = static_cast<double>(files);
  state.counters["changes"] = static_cast<double>(changes);
}
BENCHMARK(BM_StatusVsGit)
    ->Arg(500)
    ->Arg(2'000)
    ->Arg(8'000)
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ChangesSinceHead(benchmark::State& state) {
  const fs::path repo = many_files(500).repo();
  std::size_t files = 0;
  for (auto _ : state) {
    auto diffs = git::query::changes_since_ref(repo, "HEAD");
    if (!diffs) {
      state.SkipWithError(diffs.error().full_message().c_str());
      return;
    }
    files = diffs->size();
    benchmark::DoNotOptimize(diffs);
  }
  state.counters["file_diffs"] = static_cast<double>(files);
}
BENCHMARK(BM_ChangesSinceHead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitDiffHead(benchmark::State& state) {
  const TempRoot& t = many_files(500);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = run_git(t.repo(), t.home(), {"diff", "HEAD", "-U5"});
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GitDiffHead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusWithLargeUntrackedFile(benchmark::State& state) {
  const fs::path repo = large_file().repo();
  const std::size_t before_kb = status_kb("VmRSS:");
  reset_peak_rss();
  std::size_t files = 0;
  for (auto _ : state) {
    auto status = read_status(state, repo);
    if (!status) return;
    files = status->files.size();
    benchmark::DoNotOptimize(status);
  }
  const std::size_t peak_kb = status_kb("VmHWM:");
  state.counters["files"] = static_cast<double>(files);
  state.counters["peak_rss_mb"] = static_cast<double>(peak_kb) / 1024.0;
  state.counters["peak_growth_mb"] = static_cast<double>(peak_kb > before_kb ? peak_kb - before_kb : 0) / 1024.0;
}
BENCHMARK(BM_StatusWithLargeUntrackedFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitStatusPorcelainWithLargeUntrackedFile(benchmark::State& state) {
  const TempRoot& t = large_file();
  for (auto _ : state) run_git(t.repo(), t.home(), {"status", "--porcelain"});
}
BENCHMARK(BM_GitStatusPorcelainWithLargeUntrackedFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nmedians of interleaved runs, 10,000 files\n%-10s %11s %11s %9s\n", "changed", "status ms", "git ms",
              "ratio");
  double first_ours = 0, first_git = 0, last_ours = 0, last_git = 0;
  for (const int changed : kChangedSizes) {
    const std::string name = "status " + std::to_string(changed);
    const double ours = ravlin::bench::median_seconds(name, "status");
    const double git = ravlin::bench::median_seconds(name, "git");
    if (ours == 0 || git == 0) continue;
    if (first_ours == 0) first_ours = ours, first_git = git;
    last_ours = ours, last_git = git;
    std::printf("%-10d %11.1f %11.1f %8.2fx\n", changed, ours * 1e3, git * 1e3, ours / git);
  }
  if (first_ours > 0 && last_ours != first_ours) {
    std::printf("growth from the smallest to the largest: status %.2fx, git %.2fx\n", last_ours / first_ours,
                last_git / first_git);
  }
  return 0;
}
