// Outline throughput over large C++ and Python files.
//
// The inputs are generated (a few MB of varied, error-free code), so every
// run measures the same thing and the parse always succeeds; a real standard
// library module is measured too when the machine has one, next to a bare
// tree-sitter parse of it (the same grammar, a parser made and freed each
// time as the outline does), interleaved.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <tree_sitter/api.h>

#include "interleaved.hpp"
#include "tovik/ast/summary.hpp"

// Measures how fast summarize_code outlines source text held in memory. Three benchmarks hand a
// string and its language name to run_outline, which loops over the call and turns the bytes
// handled into rates. The last one wraps the outline and a plain parse as contenders and leaves
// the timing to time_case. Each source is a function-local static, built on first use ahead of the
// timed work and reused when a benchmark function is entered again. The two standard library
// benchmarks share one string, and an empty one makes both skip with an error.
extern "C" const TSLanguage* tree_sitter_python(void);

namespace {

using ravlin::tovik::ast::summary::summarize_code;

// Appends whole units until the text reaches target_bytes, so the result is at least that long and
// overshoots by less than one unit. A target below the length of the include block yields just
// that block. The index goes into each unit's names, which keeps the declarations distinct.
std::string generated_cpp(std::size_t target_bytes) {
  std::string out = "#include <algorithm>\n#include <map>\n#include <memory>\n#include <string>\n#include <vector>\n\n";
  for (int i = 0; out.size() < target_bytes; ++i) {
    std::string n = std::to_string(i);
    out += "/*\n * Store number " + n +
           " keeps named counters.\n * Lookups are linear on purpose:\n"
           " * the sets stay small.\n * Nothing here is thread-safe.\n */\n";
    out += "namespace unit" + n + " {\n\n";
    out += "enum class Mode" + n + " { Off, Low, High, Auto };\n\n";
    out += "template <typename T>\nclass Store" + n + " {\n public:\n";
    out += "  explicit Store" + n + "(std::string name) : name_(std::move(name)) {}\n";
    out += "  const std::string& name() const { return name_; }\n\n";
    out +=
        "  void add(const std::string& key, T value) {\n"
        "    auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& p) {\n"
        "      return p.first == key;\n    });\n"
        "    if (it == items_.end()) {\n      items_.emplace_back(key, value);\n    } else {\n"
        "      it->second += value;\n    }\n  }\n\n";
    out +=
        "  T total() const {\n    T sum{};\n    for (const auto& [key, value] : items_) {\n"
        "      if (key.empty()) continue;\n      sum += value;\n    }\n    return sum;\n  }\n\n";
    out += " private:\n  std::string name_;\n  std::vector<std::pair<std::string, T>> items_;\n};\n\n";
    out += "inline int table" + n +
           "(int k) {\n  static const int values[] = {\n"
           "      1, 2, 3, 5, 8, 13, 21, 34,\n      55, 89, 144, 233, 377, 610,\n  };\n"
           "  switch (k % 3) {\n    case 0:\n      return values[k % 14];\n    case 1:\n"
           "      return -values[(k + 1) % 14];\n    default:\n      return 0;\n  }\n}\n\n";
    // The newlines inside the raw string become real line breaks in the generated source, so the
    // literal itself spans several lines there.
    out += "const char* help" + n +
           "() {\n  return R\"(usage: store [options]\n  --name NAME\n  --mode MODE\n)\";\n}\n\n";
    out += "}  // namespace unit" + n + "\n\n";
  }
  return out;
}

// Grows by whole sections in the same way as generated_cpp. The spaces and blank lines in these
// literals are part of the Python text: a changed indent would alter the block structure the
// parser sees.
std::string generated_python(std::size_t target_bytes) {
  std::string out =
      "import os\nimport re\nimport sys\nfrom collections import OrderedDict\nfrom typing import Any, Dict, List\n\n";
  for (int i = 0; out.size() < target_bytes; ++i) {
    std::string n = std::to_string(i);
    out += "\n# Section " + n + ": a store of named counters.\n\n";
    // For i = 7 this writes DEFAULTS_7 with the name "store7" and the limit 7.
    out += "DEFAULTS_" + n + " = {\n    \"name\": \"store" + n + "\",\n    \"limit\": " + n +
           ",\n    \"tags\": [\"a\", \"b\", \"c\"],\n}\n\n\n";
    out += "class Store" + n +
           ":\n    \"\"\"Keeps named counters.\n\n    Lookups are linear on purpose:\n"
           "    the sets stay small.\n    \"\"\"\n\n";
    out +=
        "    def __init__(self, name: str, limit: int = 10) -> None:\n        self.name = name\n"
        "        self.limit = limit\n        self.items: Dict[str, int] = OrderedDict()\n\n";
    out +=
        "    def add(self, key: str, value: int) -> None:\n        if key in self.items:\n"
        "            self.items[key] += value\n        elif len(self.items) < self.limit:\n"
        "            self.items[key] = value\n        else:\n"
        "            raise KeyError(f\"store {self.name} is full: {key}\")\n\n";
    out +=
        "    def total(self) -> int:\n        return sum(\n            value\n"
        "            for key, value in self.items.items()\n            if not key.startswith(\"_\")\n        )\n\n";
    out +=
        "    def report(self) -> List[str]:\n        lines = []\n        for key, value in "
        "sorted(self.items.items()):\n"
        "            lines.append(\"%s=%d\" % (key, value))\n        return lines\n\n\n";
    // The doubled backslashes leave single ones in the output, so the generated pattern reads
    // (\w+)=(\d+).
    out += "def parse_" + n +
           "(text: str) -> List[Any]:\n    result = []\n    for line in text.splitlines():\n"
           "        match = re.match(r\"(\\w+)=(\\d+)\", line)\n        if match:\n"
           "            result.append((match.group(1), int(match.group(2))))\n    return result\n\n";
  }
  return out;
}

void run_outline(benchmark::State& state, const std::string& source, const char* language) {
  for (auto _ : state) {
    auto result = summarize_code({.source = source, .language = language});
    // The null test comes first because the two flags can be read only from a successful result. A
    // run without both flags ends the benchmark, so its time is not reported as an outline's.
    if (!result || !result->parsed || !result->elided) {
      state.SkipWithError("the input was not outlined");
      // SkipWithError does not leave the loop by itself, hence the explicit return.
      return;
    }
    benchmark::DoNotOptimize(result->segments.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
  // Counts in units of 1e6 bytes: 10 iterations over 1,000,000 bytes give 10, which kIsRate then
  // divides by the measured time. input_MB below is a plain size and is not divided.
  state.counters["MB"] = benchmark::Counter(static_cast<double>(state.iterations() * source.size()) / 1e6,
                                            benchmark::Counter::kIsRate);
  state.counters["input_MB"] = static_cast<double>(source.size()) / 1e6;
}

void BM_OutlineLargeCpp(benchmark::State& state) {
  static const std::string source = generated_cpp(1'000'000);
  run_outline(state, source, "cpp");
}
BENCHMARK(BM_OutlineLargeCpp)->Unit(benchmark::kMillisecond);

void BM_OutlineLargePython(benchmark::State& state) {
  static const std::string source = generated_python(1'000'000);
  run_outline(state, source, "python");
}
BENCHMARK(BM_OutlineLargePython)->Unit(benchmark::kMillisecond);

// The largest module of the machine's Python standard library (229 KB in
// Python 3.11), as real code.
const std::string& python_stdlib_module() {
  // The search and the read happen once; an empty result is kept as well, so a machine without the
  // module is not searched again.
  static const std::string source = [] {
    std::filesystem::path best;
    std::uintmax_t best_size = 0;
    std::error_code ec;
    // With the error code overload, a folder that cannot be opened gives an empty range instead of
    // an exception.
    for (const auto& dir : std::filesystem::directory_iterator("/usr/lib", ec)) {
      if (!dir.path().filename().string().starts_with("python3")) continue;
      // This is the one file name looked up, so the size comparison below chooses between
      // installed Python versions, not between modules.
      std::filesystem::path candidate = dir.path() / "_pydecimal.py";
      // exists must come first: file_size reports a failure as the largest uintmax_t, which would
      // beat every real size. On equal sizes the first one found stays.
      if (std::filesystem::exists(candidate, ec) && std::filesystem::file_size(candidate, ec) > best_size) {
        best = candidate;
        best_size = std::filesystem::file_size(candidate, ec);
      }
    }
    if (best.empty()) return std::string();
    std::ifstream in(best);
    std::stringstream text;
    // A file that cannot be read leaves the text empty, which the callers treat like a missing
    // module.
    text << in.rdbuf();
    return text.str();
  }();
  return source;
}

void BM_OutlinePythonStdlibModule(benchmark::State& state) {
  const std::string& source = python_stdlib_module();
  if (source.empty()) {
    state.SkipWithError("no Python standard library under /usr/lib");
    return;
  }
  run_outline(state, source, "python");
}
BENCHMARK(BM_OutlinePythonStdlibModule)->Unit(benchmark::kMillisecond);

// The same module: its outline next to the parse alone, interleaved.
void BM_OutlineVsParsePythonStdlibModule(benchmark::State& state) {
  const std::string& source = python_stdlib_module();
  if (source.empty()) {
    state.SkipWithError("no Python standard library under /usr/lib");
    return;
  }
  // Both lambdas hold source by reference, which stays valid because it names the static string.
  const ravlin::bench::Contender outline{
      "outline", [&] {
        auto result = summarize_code({.source = source, .language = "python"});
        // The line count is read only when there is a result; a failed outline yields false and 0.
        return ravlin::bench::Outcome{result && result->parsed && result->elided, result ? result->total_lines : 0};
      }};
  const ravlin::bench::Contender parse{"parse", [&] {
                                         TSParser* parser = ts_parser_new();
                                         ts_parser_set_language(parser, tree_sitter_python());
                                         // The null old tree asks for a full parse rather than an
                                         // incremental one. The length parameter is 32 bits wide,
                                         // hence the cast.
                                         TSTree* tree = ts_parser_parse_string(
                                             parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
                                         // A tree can come back even for text with syntax errors,
                                         // so its root is checked too. This has to happen before
                                         // the tree is deleted, since the node refers to it.
                                         const bool ok = tree != nullptr && !ts_node_has_error(ts_tree_root_node(tree));
                                         ts_tree_delete(tree);
                                         ts_parser_delete(parser);
                                         return ravlin::bench::Outcome{ok, 0};
                                       }};
  ravlin::bench::time_case(state, "python stdlib module", {outline, parse});
  state.counters["input_KB"] = static_cast<double>(source.size()) / 1e3;
}
// The iteration count is fixed at 31 rather than chosen by the library, and the reported time is
// the one set by hand for each iteration.
BENCHMARK(BM_OutlineVsParsePythonStdlibModule)->UseManualTime()->Iterations(31)->Unit(benchmark::kMillisecond);

}  // namespace
