// Walks a generated tree of 200,000 files with nested ignore files and
// compares the rate with `find` over the same tree in the same run. `find`
// applies no ignore rules; the walker reads every ignore file and tests every
// name against them.
//
// The tree is generated once under /tmp when the first benchmark runs and is
// removed when the program ends.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "process/process.hpp"
#include "tovik/walker/native.hpp"
#include "tovik/walker/request.hpp"

namespace {

using namespace ravlin::tovik::walker;

constexpr int kTop = 200;
constexpr int kSub = 10;
constexpr int kFiles = 100;  // per subdirectory: 200 × 10 × 100 = 200,000 files

void write_small(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  if (!text.empty() && ::write(fd, text.data(), text.size()) < 0) std::abort();
  ::close(fd);
}

class Tree {
 public:
  Tree() {
    char tmpl[] = "/tmp/ravlin-walker-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/.git/info");
    write_small(root_ + "/.git/info/exclude", "*.swp\n");
    put(root_ + "/.gitignore", "*.log\n!keep.log\ntarget/\n");
    static const char* kExt[] = {".nix", ".c", ".h", ".md", ".log", ".txt", ".json", ".swp", ".rs", ".py"};
    for (int t = 0; t < kTop; ++t) {
      const std::string top = root_ + "/pkg" + std::to_string(t);
      ::mkdir(top.c_str(), 0755);
      put(top + "/.gitignore", "*.tmp\n/generated/\n!important.tmp\n");
      for (int s = 0; s < kSub; ++s) {
        const std::string sub = top + "/mod" + std::to_string(s);
        ::mkdir(sub.c_str(), 0755);
        if (s % 3 == 0) put(sub + "/.ignore", "*.bak\n");
        if (s % 5 == 0) put(sub + "/.gitignore", "build/\n*.o\n");
        for (int f = 0; f < kFiles; ++f) put(sub + "/file" + std::to_string(f) + kExt[f % 10], "");
      }
    }
    // Write the new tree out now, so that write-back does not run during the
    // measurements.
    ::sync();
  }

  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::string& root() const { return root_; }
  // Every regular file of the tree (200,000 plus the ignore files).
  std::int64_t files() const { return files_; }

 private:
  void put(const std::string& path, std::string_view text) {
    write_small(path, text);
    ++files_;
  }

  std::string root_;
  std::int64_t files_ = 0;
};

const Tree& tree() {
  static Tree t;
  return t;
}

WalkOptions walk_options() {
  WalkOptions o;
  o.hidden = true;
  o.ignore_files = true;
  o.skip_git_dir = true;
  o.skip_node_modules = true;
  return o;
}

class CountFiles final : public InnerVisitor {
 public:
  bool is_done() const override { return false; }
  void visit_file(const WalkEntry&) override { ++files; }
  void report_error(std::string_view, const IoError&) override {}
  std::int64_t files = 0;
};

class Everything final : public PathFilter {
 public:
  bool includes(std::string_view, bool, std::optional<std::uint64_t>) override { return true; }
};

void report(benchmark::State& state, std::int64_t listed) {
  state.counters["files_per_second"] =
      benchmark::Counter(static_cast<double>(tree().files()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["tree_files"] = static_cast<double>(tree().files());
  state.counters["files_listed"] = static_cast<double>(listed);
}

void BM_WalkerStreamingWithIgnoreRules(benchmark::State& state) {
  const Tree& t = tree();
  WalkRequest request;
  request.root = t.root();
  request.options = walk_options();
  std::int64_t listed = 0;
  for (auto _ : state) {
    CountFiles inner;
    Everything filter;
    auto r = for_each_entry_with_heartbeat(request, filter, inner);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    listed = inner.files;
  }
  report(state, listed);
}

void BM_WalkerCollectSortedWithIgnoreRules(benchmark::State& state) {
  const Tree& t = tree();
  std::int64_t listed = 0;
  for (auto _ : state) {
    NoHeartbeat hb;
    auto r = collect_entries_native(t.root(), walk_options(), hb);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    listed = static_cast<std::int64_t>(r->entries.size());
    benchmark::DoNotOptimize(r->entries.data());
  }
  report(state, listed);
}

void BM_Find(benchmark::State& state) {
  const Tree& t = tree();
  ravlin::process::Command find("sh", {"-c", "exec find \"$1\" >/dev/null", "sh", t.root()});
  for (auto _ : state) {
    auto r = ravlin::process::run(find);
    if (!r || !r->status.success()) state.SkipWithError("find failed");
  }
  report(state, 0);
}

}  // namespace

BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WalkerStreamingWithIgnoreRules)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WalkerCollectSortedWithIgnoreRules)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
