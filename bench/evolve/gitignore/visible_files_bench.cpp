// What the agent's listings cost in a repository of 1,000, 4,000 and 16,000
// files (nine in ten committed, one in ten new; a ".gitignore" in the root
// and in every group folder, and ignored files beside the others): the
// files a run's checker shows, which also judges each of them by the ignore
// rules of the run's start, next to a plain checker's, interleaved. The
// ratio "plain/run" shows what the kept rules add: a small part of the
// listing itself (a ratio near 1) at every size.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include "evolve/gitignore/checker.hpp"
#include "interleaved.hpp"
#include "must.hpp"
#include "process/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ravlin;

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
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
                                 {"GIT_COMMITTER_EMAIL", "bench@example.invalid"},
                                 {"LC_ALL", "C"}};
  auto out = process::run(cmd);
  if (!out || !out->status.success()) throw std::runtime_error("git failed");
}

class Repository {
 public:
  explicit Repository(int files) {
    std::string tmpl = (fs::temp_directory_path() / "ravlin-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    const fs::path repo = this->repo();
    const fs::path home = root_ / "home";
    fs::create_directories(home);
    write_text(repo / ".gitignore", "result\n*.local.nix\n");
    const int committed = files - files / 10;
    auto file = [&](int i) {
      return repo / ("modules/group" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".nix");
    };
    for (int i = 0; i < committed; ++i) {
      write_text(file(i), "{ option = " + std::to_string(i) + "; }\n");
      if (i % 100 == 0) write_text(file(i).parent_path() / ".gitignore", "*.bak\n");
      if (i % 50 == 0) write_text(file(i).parent_path() / ("secret" + std::to_string(i) + ".local.nix"), "{ }\n");
    }
    run_git(repo, home, {"init", "-q", "-b", "main"});
    run_git(repo, home, {"add", "-A"});
    run_git(repo, home, {"commit", "-q", "-m", "base"});
    for (int i = committed; i < files; ++i) write_text(file(i), "{ option = " + std::to_string(i) + "; }\n");
  }
  ~Repository() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;
  fs::path repo() const { return root_ / "repo"; }

 private:
  fs::path root_;
};

const Repository& repository(int files) {
  static std::map<int, std::unique_ptr<Repository>> built;
  auto& slot = built[files];
  if (!slot) slot = std::make_unique<Repository>(files);
  return *slot;
}

void BM_VisibleFiles(benchmark::State& state) {
  const Repository& r = repository(static_cast<int>(state.range(0)));
  const auto run = bench::must(evolve::gitignore::GitignoreChecker::create_for_run(r.repo())).value();
  const auto plain = bench::must(evolve::gitignore::GitignoreChecker::create(r.repo())).value();
  auto contender = [](const std::string& name, const evolve::gitignore::GitignoreChecker& checker) {
    return bench::Contender{name, [&checker] {
                              auto visible = checker.visible_files();
                              if (!visible) return bench::Outcome{};
                              return bench::Outcome{true, visible->files.size()};
                            }};
  };
  bench::time_case(state, "visible " + std::to_string(state.range(0)),
                   {contender("plain", plain), contender("run", run)});
  state.counters["files"] = static_cast<double>(bench::count_of("visible " + std::to_string(state.range(0)), "run"));
}
BENCHMARK(BM_VisibleFiles)
    ->Arg(1'000)
    ->Arg(4'000)
    ->Arg(16'000)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
