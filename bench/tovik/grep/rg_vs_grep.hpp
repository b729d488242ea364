#pragma once
// Shared pieces of the benchmarks that time the in-process `rg` next to GNU
// grep on the same input in the same run. Each benchmark iteration runs
// every contender of one case once, in an order that rotates from one
// iteration to the next, so that a busy moment of a shared machine falls on
// all of them alike; the summary compares the medians.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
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
    lines_ += static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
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

// What both tools search: a file or a tree, and its size in bytes.
struct Target {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// One timed run: whether it succeeded and how many lines it printed.
struct Outcome {
  bool ok = false;
  std::uint64_t lines = 0;
};

struct Contender {
  std::string name;
  std::function<Outcome()> run;
};

struct Samples {
  std::vector<double> seconds;
  std::uint64_t lines = 0;
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Samples by case name, then contender name.
inline std::map<std::string, std::map<std::string, Samples>>& samples() {
  static std::map<std::string, std::map<std::string, Samples>> s;
  return s;
}

inline double median_seconds(const std::string& case_name, const std::string& contender) {
  return median(samples()[case_name][contender].seconds);
}

inline std::uint64_t lines_of(const std::string& case_name, const std::string& contender) {
  return samples()[case_name][contender].lines;
}

// `rg <args> <target>` in this process with `threads` search threads.
inline Contender rg_contender(std::string name, const Search& search, const Target& target, std::size_t threads) {
  std::vector<std::string> argv{"rg"};
  argv.insert(argv.end(), search.rg_args.begin(), search.rg_args.end());
  argv.push_back(target.path.string());
  return {std::move(name), [argv, threads] {
            std::uint64_t lines = 0;
            ravlin::tovik::ctx::ScopeIo io;
            io.stdout = std::make_unique<LineCounter>(lines);
            const int code =
                ravlin::tovik::grep::rg::run_in_scope(std::move(io), argv, {.threads = threads, .git_folders = {}});
            return Outcome{code == 0, lines};
          }};
}

// `grep <args> <target>` with LC_ALL set to `locale`; its output goes to a
// pipe this process drains (grep stops early when its output is /dev/null).
inline Contender grep_contender(std::string name, const Search& search, const Target& target,
                                const std::string& locale) {
  ravlin::process::Command cmd("grep", search.grep_args);
  cmd.args.push_back(target.path.string());
  cmd.env = ravlin::process::current_environment();
  (*cmd.env)["LC_ALL"] = locale;
  return {std::move(name), [cmd] {
            auto out = ravlin::process::run(cmd);
            if (!out || !out->status.success()) return Outcome{};
            return Outcome{true, static_cast<std::uint64_t>(
                                     std::count(out->stdout_text.begin(), out->stdout_text.end(), '\n'))};
          }};
}

// Runs the contenders of one case once per iteration, rotating their order.
// The benchmark's own time is the first contender's; every contender's
// median goes into a counter ("<name>_ms") and, after the first, its ratio
// to the first ("first/<name>").
inline void time_case(benchmark::State& state, const std::string& case_name, const std::vector<Contender>& contenders,
                      std::uint64_t bytes) {
  auto& by_name = samples()[case_name];
  std::size_t round = 0;
  for (auto _ : state) {
    double first_seconds = 0;
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      const Contender& c = contenders[(round + k) % contenders.size()];
      const auto start = std::chrono::steady_clock::now();
      const Outcome o = c.run();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!o.ok) {
        state.SkipWithError((c.name + " failed or found nothing").c_str());
        return;
      }
      by_name[c.name].seconds.push_back(s);
      by_name[c.name].lines = o.lines;
      if (&c == &contenders.front()) first_seconds = s;
    }
    state.SetIterationTime(first_seconds);
    ++round;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  const double first = median(by_name[contenders.front().name].seconds);
  for (const auto& c : contenders) {
    const double m = median(by_name[c.name].seconds);
    state.counters[c.name + "_ms"] = m * 1e3;
    if (&c != &contenders.front() && m > 0) state.counters[contenders.front().name + "/" + c.name] = first / m;
  }
}

}  // namespace rg_vs_grep
