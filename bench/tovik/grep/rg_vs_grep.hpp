#pragma once
// Shared pieces of the benchmarks that time the in-process `rg` next to GNU
// grep on the same input in the same run: the searches are timed by hand as
// well as by the benchmark library, so that a summary table can compare them.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "tovik/ctx/ctx.hpp"
#include "tovik/grep/rg.hpp"

namespace rg_vs_grep {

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
  // LC_ALL for grep (its fastest case-insensitive search is in "C"); nothing
  // keeps this process's locale.
  std::optional<std::string> grep_locale = std::nullopt;
};

// What both tools search: a file or a tree, and its size in bytes.
struct Target {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

struct Tally {
  double seconds = 0;
  int runs = 0;
  std::uint64_t lines = 0;
};

inline std::map<std::string, Tally>& tallies() {
  static std::map<std::string, Tally> t;
  return t;
}

inline double seconds_per_run(const std::string& key) {
  const auto& t = tallies()[key];
  return t.runs ? t.seconds / t.runs : 0;
}

// Times `rg <args> <target>` with `threads` search threads under `key`.
inline void time_rg(benchmark::State& state, const Search& search, const Target& target, std::size_t threads,
                    const std::string& key) {
  std::vector<std::string> argv{"rg"};
  argv.insert(argv.end(), search.rg_args.begin(), search.rg_args.end());
  argv.push_back(target.path.string());
  auto& t = tallies()[key];
  for (auto _ : state) {
    std::uint64_t lines = 0;
    ravlin::tovik::ctx::ScopeIo io;
    io.stdout = std::make_unique<LineCounter>(lines);
    const auto start = std::chrono::steady_clock::now();
    const int code = ravlin::tovik::grep::rg::run_in_scope(std::move(io), argv, {.threads = threads, .git_folders = {}});
    t.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++t.runs;
    t.lines = lines;
    if (code != 0) state.SkipWithError("rg found nothing");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * target.bytes));
  state.counters["lines"] = static_cast<double>(t.lines);
}

// Times `grep <args> <target>` under `key`; its output goes to a pipe this
// process drains (grep stops early when its output is /dev/null).
inline void time_grep(benchmark::State& state, const Search& search, const Target& target, const std::string& key) {
  ravlin::process::Command cmd("grep", search.grep_args);
  cmd.args.push_back(target.path.string());
  if (search.grep_locale) {
    cmd.env = ravlin::process::current_environment();
    (*cmd.env)["LC_ALL"] = *search.grep_locale;
  }
  auto& t = tallies()[key];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = ravlin::process::run(cmd);
    t.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++t.runs;
    if (!out || !out->status.success()) {
      state.SkipWithError("grep failed");
      break;
    }
    std::uint64_t lines = 0;
    for (char c : out->stdout_text) lines += c == '\n';
    t.lines = lines;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * target.bytes));
  state.counters["lines"] = static_cast<double>(t.lines);
}

}  // namespace rg_vs_grep
