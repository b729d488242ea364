// Status and diff reads on a repository of 10,000 files, 500 of them changed
// (400 edited, 50 deleted, 50 new and untracked).

#include <benchmark/benchmark.h>
#include <git2.h>
#include <stdlib.h>

#include <fstream>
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

void run_git(const fs::path& repo, const fs::path& home, std::vector<std::string> args) {
  process::Command cmd("git", std::move(args));
  cmd.cwd = repo;
  cmd.env = process::Environment{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                 {"HOME", home.string()},
                                 {"GIT_CONFIG_NOSYSTEM", "1"},
                                 {"GIT_AUTHOR_NAME", "bench"},
                                 {"GIT_AUTHOR_EMAIL", "bench@example.invalid"},
                                 {"GIT_COMMITTER_NAME", "bench"},
                                 {"GIT_COMMITTER_EMAIL", "bench@example.invalid"}};
  auto out = process::run(cmd);
  if (!out || !out->status.success()) throw std::runtime_error("git failed");
}

// The repository, built once per process and removed at exit.
class Fixture {
 public:
  static const fs::path& repo() {
    static Fixture fixture;
    return fixture.repo_;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "ravlin-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    repo_ = root_ / "repo";
    const fs::path home = root_ / "home";
    fs::create_directories(repo_);
    fs::create_directories(home);
    for (int i = 0; i < kFiles; ++i) {
      write_text(repo_ / ("modules/group" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".nix"),
                 file_text(i, false));
    }
    run_git(repo_, home, {"init", "-q", "-b", "main"});
    run_git(repo_, home, {"add", "-A"});
    run_git(repo_, home, {"commit", "-q", "-m", "base"});
    // Spread the changes over the tree: every 20th file.
    int changed = 0;
    for (int i = 0; i < kFiles && changed < kEdited + kDeleted; i += 20, ++changed) {
      const fs::path p = repo_ / ("modules/group" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".nix");
      if (changed < kEdited) {
        write_text(p, file_text(i, true));
      } else {
        fs::remove(p);
      }
    }
    for (int i = 0; i < kCreated; ++i) write_text(repo_ / "new" / ("added" + std::to_string(i) + ".nix"), file_text(i, true));
    git_libgit2_init();
  }

  fs::path root_;
  fs::path repo_;
};

void BM_ChangesSinceHead(benchmark::State& state) {
  const fs::path& repo = Fixture::repo();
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
BENCHMARK(BM_ChangesSinceHead)->Unit(benchmark::kMillisecond);

void BM_Status(benchmark::State& state) {
  const fs::path& repo = Fixture::repo();
  std::size_t files = 0;
  std::size_t changes = 0;
  for (auto _ : state) {
    auto status = git::query::status(repo);
    if (!status) {
      state.SkipWithError(status.error().full_message().c_str());
      return;
    }
    files = status->files.size();
    changes = status->changes.size();
    benchmark::DoNotOptimize(status);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["changes"] = static_cast<double>(changes);
}
BENCHMARK(BM_Status)->Unit(benchmark::kMillisecond);

}  // namespace
