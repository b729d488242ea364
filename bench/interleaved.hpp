#pragma once
// Timing of our code next to the tool a user would otherwise use, in one
// benchmark process: each benchmark iteration runs every contender of one
// case once, in an order that rotates from one iteration to the next, so
// that a busy moment of a shared machine falls on all of them alike. The
// comparisons use the medians.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ravlin::bench {

// One timed run: whether it succeeded and a count of what it produced
// (lines, files), shown next to the timings.
struct Outcome {
  bool ok = false;
  std::uint64_t count = 0;
};

struct Contender {
  std::string name;
  std::function<Outcome()> run;
};

struct Samples {
  std::vector<double> seconds;
  std::uint64_t count = 0;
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

inline std::uint64_t count_of(const std::string& case_name, const std::string& contender) {
  return samples()[case_name][contender].count;
}

// Runs the contenders of one case once per iteration, rotating their order.
// The benchmark's own time is the first contender's (register the benchmark
// with UseManualTime); every contender's median goes into a counter
// ("<name>_ms") and, after the first, the first's median over its median
// ("<first>/<name>").
inline void time_case(benchmark::State& state, const std::string& case_name, const std::vector<Contender>& contenders) {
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
        state.SkipWithError((c.name + " failed").c_str());
        return;
      }
      by_name[c.name].seconds.push_back(s);
      by_name[c.name].count = o.count;
      if (&c == &contenders.front()) first_seconds = s;
    }
    state.SetIterationTime(first_seconds);
    ++round;
  }
  const double first = median(by_name[contenders.front().name].seconds);
  for (const auto& c : contenders) {
    const double m = median(by_name[c.name].seconds);
    state.counters[c.name + "_ms"] = m * 1e3;
    if (&c != &contenders.front() && m > 0) state.counters[contenders.front().name + "/" + c.name] = first / m;
  }
}

// The machine's load average over 1, 5 and 15 minutes, printed next to the
// timings: the machine may be shared.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace ravlin::bench
