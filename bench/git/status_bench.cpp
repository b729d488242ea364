// Status and diff reads next to git itself, in one run:
// - a repository of 10,000 files, 500 of them changed (400 edited, 50
//   deleted, 50 new and untracked): `query::status` and `changes_since_ref`
//   against `git status --porcelain` and `git diff HEAD -U5`;
// - a small repository holding one untracked text file of 139 MB: the status
//   against `git status --porcelain`, with the peak memory of the process
//   while the status runs ("peak_rss_mb").

#include <benchmark/benchmark.h>
#include <git2.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <stdexcept>

#include "git/query.hpp"
#include "process/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ravlin;

constexpr int kFiles = 10'000;
constexpr int kEdited = 400;
constexpr int kDeleted = 50;
constexpr int kCreated = 50;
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

// The 10,000-file repository, built once per process and removed at exit.
const TempRoot& many_files() {
  static const TempRoot t;
  [[maybe_unused]] static const bool built = [] {
    const fs::path repo = t.repo();
    for (int i = 0; i < kFiles; ++i) {
      write_text(repo / ("modules/group" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".nix"),
                 file_text(i, false));
    }
    run_git(repo, t.home(), {"init", "-q", "-b", "main"});
    run_git(repo, t.home(), {"add", "-A"});
    run_git(repo, t.home(), {"commit", "-q", "-m", "base"});
    // Spread the changes over the tree: every 20th file.
    int changed = 0;
    for (int i = 0; i < kFiles && changed < kEdited + kDeleted; i += 20, ++changed) {
      const fs::path p = repo / ("modules/group" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".nix");
      if (changed < kEdited) {
        write_text(p, file_text(i, true));
      } else {
        fs::remove(p);
      }
    }
    for (int i = 0; i < kCreated; ++i) write_text(repo / "new" / ("added" + std::to_string(i) + ".nix"), file_text(i, true));
    git_libgit2_init();
    return true;
  }();
  return t;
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

void BM_Status(benchmark::State& state) {
  const fs::path repo = many_files().repo();
  std::size_t files = 0;
  std::size_t changes = 0;
  for (auto _ : state) {
    auto status = read_status(state, repo);
    if (!status) return;
    files = status->files.size();
    changes = status->changes.size();
    benchmark::DoNotOptimize(status);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["changes"] = static_cast<double>(changes);
}
BENCHMARK(BM_Status)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitStatusPorcelain(benchmark::State& state) {
  const TempRoot& t = many_files();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = run_git(t.repo(), t.home(), {"status", "--porcelain"});
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GitStatusPorcelain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChangesSinceHead(benchmark::State& state) {
  const fs::path repo = many_files().repo();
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
  const TempRoot& t = many_files();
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
