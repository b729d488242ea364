// One history page of a real repository of 2,000 commits (3 files changed in
// each) whose history database holds over 100,000 change rows (the newest
// commits' real changes, 51 made-up ones for every older commit): the page
// body as the front end asks for it, next to `git log -p` printing the same
// 13 commits with their patches.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/commits.hpp"
#include "db/db.hpp"
#include "db/store_whole_diff_changeset.hpp"
#include "git/file_diff.hpp"
#include "git/query.hpp"
#include "history/get_history.hpp"
#include "must.hpp"
#include "platform/app.hpp"
#include "process/process.hpp"
#include "state/config_dir.hpp"
#include "state/managed_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ravlin;

// Builds one temporary repository and its history database, then times three ways of reading the
// newest history. The benchmarks share a single Fixture, created by whichever runs first and
// before its timed loop starts. The constructor imports the commits, registers them in the
// database and stores a change set between each commit and the next older one. Two benchmarks ask
// get_history for the first page, through a long-lived or a newly made application, and the third
// runs git on the same repository.
constexpr int kCommits = 2'000;
constexpr int kFiles = 3;             // per commit in the repository
constexpr int kStoredPerCommit = 51;  // made-up change rows of an older commit
// Must be at least the 12 items of a page, or the page would show made-up rows and no longer match
// git's patches.
constexpr int kSummarised = 14;       // the newest commits get their real changes stored

using bench::must;

// HOME is the benchmark's own temporary folder and the system configuration is off, so the
// machine's git settings do not change the results.
process::Environment git_environment(const fs::path& home) {
  return {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"LC_ALL", "C"}};
}

// Throws both when git cannot be run and when it exits with a failure, so callers can use the
// output unchecked. `input` becomes git's standard input.
process::Output git(const fs::path& repo, std::vector<std::string> args, std::optional<std::string> input = {}) {
  process::Command command("git", std::move(args));
  command.env = git_environment(repo.parent_path());
  command.cwd = repo;
  command.stdin_data = std::move(input);
  auto out = must(process::run(command));
  if (!out.status.success()) throw std::runtime_error("git failed: " + out.stderr_text);
  return out;
}

// A change row that stands for an older commit's change.
shared_types::Change synthetic_change(int commit, int file) {
  // For commit 1985 and file 50 this gives modules/m50.nix with the lines -1984 and +1985, hence a
  // line count of 2. The time equals the one the import stream gives that commit.
  shared_types::Change change;
  change.filename = "modules/m" + std::to_string(file) + ".nix";
  change.diff = "@@ -1,1 +1,1 @@\n-" + std::to_string(commit - 1) + "\n+" + std::to_string(commit) + "\n";
  change.hash = git::change_hash(change.filename, change.diff);
  change.line_count = 2;
  change.created_at = 1'700'000'000 + commit;
  return change;
}

class Fixture {
 public:
  static Fixture& get() {
    static Fixture fixture;
    return fixture;
  }
  // The application shuts down before its folder is deleted. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  ~Fixture() {
    app_.shutdown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const platform::AppHandle& app() const { return app_; }
  // Another application on the same data folder (nothing remembered yet).
  platform::AppHandle fresh_app() const {
    // Sets no config dir itself, so it relies on the one the constructor set. The caller has to
    // shut the application down.
    auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(dir_)});
    must(state::register_managed_state(app));
    must(db::init(app));
    return app;
  }
  const fs::path& repo() const { return repo_; }

 private:
  Fixture() : dir_(make_dir()), app_(platform::AppHandle::create({.folders = platform::UserFolders::under(dir_)})) {
    ::setenv("RAVLIN_APP_DATA_DIR", (dir_ / "appdata").c_str(), 1);
    repo_ = dir_ / "repo";
    fs::create_directories(repo_);
    git(repo_, {"init", "-q", "-b", "main"});
    std::string stream;
    for (int c = 0; c < kCommits; ++c) {
      // The message length is fixed at 8 bytes, which holds because c % 10 is a single digit:
      // commit 1999 gets "commit 9". With no parent named, fast-import puts each commit on top of
      // the branch's previous one.
      stream += "commit refs/heads/main\ncommitter T <t@example.invalid> " + std::to_string(1'700'000'000 + c) +
                " +0000\ndata 8\ncommit " + std::to_string(c % 10) + "\n";
      for (int f = 0; f < kFiles; ++f) {
        const std::string text = std::to_string(c) + "\n";
        stream += "M 644 inline modules/m" + std::to_string(f) + ".nix\ndata " + std::to_string(text.size()) + "\n" +
                  text + "\n";
      }
    }
    git(repo_, {"fast-import", "--quiet"}, stream);
    // fast-import writes objects and the branch but no working files, so the reset checks them
    // out.
    git(repo_, {"reset", "-q", "--hard"});

    must(state::register_managed_state(app_));
    must(db::init(app_));
    must(state::config_dir::set_config_dir(app_, repo_.string()));
    const db::DbPool& pool = db::managed_pool(app_);
    const auto log = must(git::query::log(repo_, "HEAD", std::nullopt));  // newest first
    std::vector<std::int64_t> ids(log.size());
    // Walks from the oldest commit to the newest while ids keeps the order of log. Testing before
    // the decrement lets the unsigned index stop at 0.
    for (std::size_t i = log.size(); i-- > 0;) {
      ids[i] = must(db::commits::upsert_commit(pool, log[i].hash, log[i].tree_hash, log[i].message, log[i].created_at));
    }
    // The oldest commit has no predecessor to compare with, so it gets no change set. With 2,000
    // commits this stores 14 × 3 real rows and 1,985 × 51 made-up ones, 101,277 in all.
    for (std::size_t i = 0; i + 1 < log.size(); ++i) {
      // Turns a newest-first position into the import number: position 0 is commit 1999, position
      // 14 is commit 1985.
      const int c = kCommits - 1 - static_cast<int>(i);
      std::vector<db::store_whole_diff_changeset::GroupedChange> items;
      if (static_cast<int>(i) < kSummarised) {
        for (auto& diff : must(git::query::commit_diff(repo_, log[i + 1].hash, log[i].hash))) {
          items.push_back({git::file_diff_to_change(std::move(diff), log[i].created_at, false), "feat: step"});
        }
      } else {
        for (int f = 0; f < kStoredPerCommit; ++f) items.push_back({synthetic_change(c, f), "feat: older step"});
      }
      must(db::store_whole_diff_changeset::store(pool, items, ids[i], ids[i + 1], std::nullopt, std::nullopt,
                                                 std::nullopt));
    }
  }

  static fs::path make_dir() {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/ravlin-history-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
  }

  // Has to stay declared before app_, whose initialiser reads it.
  fs::path dir_;
  platform::AppHandle app_;
  fs::path repo_;
};

void BM_HistoryPage(benchmark::State& state) {
  auto& fx = Fixture::get();
  for (auto _ : state) {
    auto page = must(history::get_history::get_history(fx.app(), std::nullopt, std::nullopt));
    // Three raw changes on the first item show that it carries the real rows, not the 51 made-up
    // ones. A wrong page ends the run rather than being timed.
    if (page.items.size() != 12 || !page.items[0].change_map || page.items[0].raw_changes.size() != kFiles ||
        page.total != kCommits) {
      state.SkipWithError("unexpected page");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * 12);
}
BENCHMARK(BM_HistoryPage)->Unit(benchmark::kMillisecond);

// The same page for an application that has not counted the history yet.
void BM_HistoryPageFirstCall(benchmark::State& state) {
  auto& fx = Fixture::get();
  for (auto _ : state) {
    // Creating and shutting down the application happen with the clock paused, leaving only
    // get_history in the measurement.
    state.PauseTiming();
    auto app = fx.fresh_app();
    state.ResumeTiming();
    auto page = must(history::get_history::get_history(app, std::nullopt, std::nullopt));
    state.PauseTiming();
    if (page.items.size() != 12 || page.total != kCommits) state.SkipWithError("unexpected page");
    app.shutdown();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 12);
}
BENCHMARK(BM_HistoryPageFirstCall)->Unit(benchmark::kMillisecond);

// The reference: git printing the same commits with their patches.
void BM_GitLogPatches(benchmark::State& state) {
  auto& fx = Fixture::get();
  for (auto _ : state) {
    // The time includes starting the git process and collecting its output.
    auto out = git(fx.repo(), {"log", "-n", "13", "-p", "--format=%H %ct %s"});
    benchmark::DoNotOptimize(out);
  }
  // Counts 12 like the page benchmarks, so that the item rates compare page for page although git
  // prints 13 commits.
  state.SetItemsProcessed(state.iterations() * 12);
}
BENCHMARK(BM_GitLogPatches)->Unit(benchmark::kMillisecond);

}  // namespace
