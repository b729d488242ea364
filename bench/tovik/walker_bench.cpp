// Walks a generated tree of 200,000 files with nested ignore files and
// compares the rate with `find` (and `find -type f`, the reference of the
// walk's speed target) over the same tree in the same run. `find` applies no
// ignore rules; the walker reads every ignore file and tests every name
// against them. `rg --files` runs the search command's listing on the tree
// (one thread, the scan cache off): with its default rules, with --hidden
// and with no rules at all, each interleaved with `find -type f` and
// compared by medians, also with find's process start-up taken off.
//
// The tree is generated once under /tmp when the first benchmark runs and is
// removed when the program ends.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "interleaved.hpp"
#include "process/process.hpp"
#include "tovik/ctx/ctx.hpp"
#include "tovik/grep/rg.hpp"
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
  void report_error(std::string_view, const ravlin::Error&) override {}
  std::int64_t files = 0;
};

class Everything final : public PathFilter {
 public:
  bool includes(std::string_view, bool, std::optional<std::uint64_t>) override { return true; }
};

// Processor time of this process (user, system) in milliseconds.
std::pair<double, double> cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return {ms(u.ru_utime), ms(u.ru_stime)};
}

// Adds the user and system time per iteration of the loop that just ran.
class CpuSplit {
 public:
  CpuSplit() : start_(cpu_ms()) {}
  void report(benchmark::State& state) const {
    const auto end = cpu_ms();
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["user_ms"] = (end.first - start_.first) / n;
    state.counters["sys_ms"] = (end.second - start_.second) / n;
  }

 private:
  std::pair<double, double> start_;
};

void report(benchmark::State& state, std::int64_t listed) {
  state.counters["files_per_second"] = benchmark::Counter(static_cast<double>(tree().files()),
                                                          benchmark::Counter::kIsIterationInvariantRate);
  state.counters["tree_files"] = static_cast<double>(tree().files());
  state.counters["files_listed"] = static_cast<double>(listed);
}

void BM_WalkerStreamingWithIgnoreRules(benchmark::State& state) {
  const Tree& t = tree();
  WalkRequest request;
  request.root = t.root();
  request.options = walk_options();
  std::int64_t listed = 0;
  const CpuSplit cpu;
  for (auto _ : state) {
    CountFiles inner;
    Everything filter;
    auto r = for_each_entry_with_heartbeat(request, filter, inner);
    if (!r) state.SkipWithError(r.error().message().c_str());
    listed = inner.files;
  }
  cpu.report(state);
  report(state, listed);
}

void BM_WalkerCollectSortedWithIgnoreRules(benchmark::State& state) {
  const Tree& t = tree();
  std::int64_t listed = 0;
  const CpuSplit cpu;
  for (auto _ : state) {
    NoHeartbeat hb;
    auto r = collect_entries_native(t.root(), walk_options(), hb);
    if (!r) state.SkipWithError(r.error().message().c_str());
    listed = static_cast<std::int64_t>(r->entries.size());
    benchmark::DoNotOptimize(r->entries.data());
  }
  cpu.report(state);
  report(state, listed);
}

void run_find(benchmark::State& state, const char* script) {
  const Tree& t = tree();
  ravlin::process::Command find("sh", {"-c", script, "sh", t.root()});
  for (auto _ : state) {
    auto r = ravlin::process::run(find);
    if (!r || !r->status.success()) state.SkipWithError("find failed");
  }
  report(state, 0);
}

void BM_Find(benchmark::State& state) { run_find(state, "exec find \"$1\" >/dev/null"); }

// The reference of the walk's speed target: every regular file, no rules.
void BM_FindTypeF(benchmark::State& state) { run_find(state, "exec find \"$1\" -type f >/dev/null"); }

// Standard output that adds what is written to a counter of the caller's.
class CountBytesInto final : public ravlin::tovik::ctx::OutputStream {
 public:
  explicit CountBytesInto(std::size_t& total) : total_(total) {}
  ravlin::Result<std::size_t> write(std::string_view bytes) override {
    total_ += bytes.size();
    return bytes.size();
  }
  ravlin::Result<void> flush() override { return {}; }

 private:
  std::size_t& total_;
};

ravlin::bench::Contender rg_files(std::vector<std::string> args) {
  args.insert(args.begin(), {"rg", "--files"});
  args.push_back(tree().root());
  return {"rg", [args] {
            ravlin::tovik::ctx::ScopeIo io;
            std::size_t printed = 0;
            io.stdout = std::make_unique<CountBytesInto>(printed);
            const int code = ravlin::tovik::grep::rg::run_in_scope(std::move(io), args,
                                                                   {.threads = 1, .git_folders = {}});
            return ravlin::bench::Outcome{code == 0, printed};
          }};
}

ravlin::bench::Contender find_files(const std::string& name, const std::string& root) {
  ravlin::process::Command find("sh", {"-c", "exec find \"$1\" -type f >/dev/null", "sh", root});
  return {name, [find] {
            auto r = ravlin::process::run(find);
            return ravlin::bench::Outcome{r && r->status.success(), 0};
          }};
}

// An empty folder: `find -type f` on it is the start-up of a find process,
// which rg, called in this process, does not pay.
const std::string& empty_folder() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/ravlin-walker-bench-empty-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    return std::string(tmpl);
  }();
  return path;
}

// `rg --files` over the tree next to `find -type f`, interleaved.
void BM_RgFilesVsFind(benchmark::State& state, std::vector<std::string> args, const std::string& name) {
  ravlin::bench::time_case(state, name,
                           {rg_files(args), find_files("find", tree().root()), find_files("start-up", empty_folder())});
  report(state, 0);
}

// The same listing narrowed by globs and type filters: every file name of the
// tree goes through the glob sets.
void BM_RgFilesWithGlobsAndTypes(benchmark::State& state) {
  const Tree& t = tree();
  const CpuSplit cpu;
  std::size_t printed = 0;
  for (auto _ : state) {
    ravlin::tovik::ctx::ScopeIo io;
    printed = 0;
    io.stdout = std::make_unique<CountBytesInto>(printed);
    const int code = ravlin::tovik::grep::rg::run_in_scope(
        std::move(io),
        {"rg", "--files", "--hidden", "-g", "**/mod[0-6]/*.{nix,c,h,md,rs}", "-g", "!**/pkg1?/**", "-t", "nix", "-t",
         "c", "-t", "rust", t.root()},
        {.threads = 1, .git_folders = {}});
    if (code != 0) state.SkipWithError("rg --files -g -t failed");
  }
  cpu.report(state);
  report(state, 0);
  state.counters["bytes_printed"] = static_cast<double>(printed);
}

}  // namespace

BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FindTypeF)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WalkerStreamingWithIgnoreRules)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WalkerCollectSortedWithIgnoreRules)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_RgFilesVsFind, files, std::vector<std::string>{}, "rg --files")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);
BENCHMARK_CAPTURE(BM_RgFilesVsFind, files_hidden, std::vector<std::string>{"--hidden"}, "rg --files --hidden")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);
BENCHMARK_CAPTURE(BM_RgFilesVsFind, files_no_rules, std::vector<std::string>{"--no-ignore", "--hidden"},
                  "rg --files --no-ignore --hidden")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);
BENCHMARK(BM_RgFilesWithGlobsAndTypes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
  ravlin::process::ignore_sigpipe();
  // Read once by the process-wide scan cache: no run is answered from it.
  ::setenv("FS_SCAN_CACHE_TTL_MS", "0", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "\nmedians of interleaved runs over %lld files; start-up: find on an empty folder\n"
      "%-34s %9s %9s %10s %9s %16s\n",
      static_cast<long long>(tree().files()), "listing", "rg ms", "find ms", "start-up", "rg/find", "rg/(find-start)");
  for (const char* name : {"rg --files", "rg --files --hidden", "rg --files --no-ignore --hidden"}) {
    const double rg = ravlin::bench::median_seconds(name, "rg");
    const double find = ravlin::bench::median_seconds(name, "find");
    const double start = ravlin::bench::median_seconds(name, "start-up");
    if (rg == 0 || find <= start) continue;
    std::printf("%-34s %9.1f %9.1f %10.1f %8.2fx %15.2fx\n", name, rg * 1e3, find * 1e3, start * 1e3, rg / find,
                rg / (find - start));
  }
  ::rmdir(empty_folder().c_str());
  return 0;
}
