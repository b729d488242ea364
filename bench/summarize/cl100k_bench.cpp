// Throughput of cl100k_base token counting, on one thread, on two corpora:
// - "mixed": 10 MB of English prose, C++ and Python code, Nix, unified
//   diffs, Chinese and Japanese, emoji and runs of white space, generated
//   from a fixed seed (it repeats its phrases often);
// - "c_headers": 10 MB of the system's C headers (/usr/include, in sorted
//   order), real text that repeats little.
// Next to it in the same run: PCRE2 (JIT) running the encoding's split
// pattern over the same text, the split alone, as a library engine does it;
// its match limit is raised so that the longest white-space run of the
// corpus does not stop it.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "secrets/reference.hpp"
#include "seeded_random.hpp"
#include "summarize/cl100k.hpp"

namespace {

// Decimal megabytes. The generated text stops at the first block that reaches this size, so it can
// end slightly longer.
constexpr std::size_t kTextBytes = 10 * 1000 * 1000;

using Rng = ravlin::bench::SeededRandom;

const char* const kWords[] = {"the",     "configuration", "system",  "package",  "service", "enable",   "user",
                              "darwin",  "homebrew",      "flake",   "update",   "build",   "activate", "option",
                              "default", "value",         "because", "should",   "would",   "through",  "before",
                              "while",   "network",       "display", "keyboard", "window",  "finder",   "dock"};
const char* const kCjk[] = {"中文文本的分词测试。", "我们今天在北京开会，", "讨论人工智能的发展！",
                            "日本語のテキスト。",   "カタカナとひらがな、", "한국어 문장도 있습니다. "};
// Several entries are one visible symbol made of more than one code point: a skin tone, a family
// joined by zero-width joiners, a flag.
const char* const kEmoji[] = {"😀", "🎉", "👍🏽", "👨‍👩‍👧‍👦", "🇫🇷", "❤️", "✅", "🚀"};
const char* const kCode[] = {
    "  for (auto& item : items) {\n    total += item.size();\n  }\n",
    "def handler(event, context):\n    return {\"status\": 200, \"body\": event[\"path\"]}\n",
    "  services.nix-daemon.enable = true;\n  environment.systemPackages = with pkgs; [ vim git ripgrep ];\n",
    "  homebrew.casks = [ \"firefox\" \"iterm2\" ];\n  system.defaults.dock.autohide = true;\n",
    "@@ -12,7 +12,8 @@ in\n-    version = \"2.12.1\";\n+    version = \"2.12.2\";\n+    patches = [ ./fix.patch ];\n",
    "std::vector<std::uint32_t> ids = encoder.encode(text); // 0x1F2E, 3.14159, 1234567\n"};

// Each draw advances the same generator, so adding a phrase, changing a bound or reordering cases
// changes the text that follows and makes new figures incomparable with old ones.
std::string corpus() {
  Rng r{20240607};
  std::string text;
  // The size is tested only between blocks. The longest block, 39 words of prose, stays under 600
  // bytes, so the spare 4096 bytes cover the overshoot and the string never reallocates.
  text.reserve(kTextBytes + 4096);
  while (text.size() < kTextBytes) {
    // The shares are of blocks, not bytes: three in ten prose, three in ten code, one in ten for
    // each of the rest.
    switch (r.below(10)) {
      case 0:
      case 1:
      case 2: {  // prose
        for (int i = 0, n = 10 + static_cast<int>(r.below(30)); i < n; ++i) {
          text += i == 0 ? "The" : r.pick(kWords);
          text += r.below(12) == 0 ? ", " : " ";
        }
        text += "end.\n";
        break;
      }
      case 3:
      case 4:
      case 5:
        text += r.pick(kCode);
        break;
      case 6: {  // CJK
        for (int i = 0, n = 1 + static_cast<int>(r.below(6)); i < n; ++i) text += r.pick(kCjk);
        text += "\n";
        break;
      }
      case 7: {  // emoji
        for (int i = 0, n = 1 + static_cast<int>(r.below(8)); i < n; ++i) text += r.pick(kEmoji);
        text += " ok\n";
        break;
      }
      case 8:
        // Between 0 and 199 spaces before a letter make the split pattern back off by one: five
        // spaces and "x" become a piece of four spaces, then " x".
        text += std::string(r.below(200), ' ') + "x\n\n";
        break;
      default:
        text += std::to_string(r.next()) + " " + std::to_string(r.below(1000)) + "\t\n";
        break;
    }
  }
  return text;
}

// The first call builds both corpora, whichever is asked for. Later calls return references to the
// same strings.
const std::string& text(std::int64_t which) {
  static const std::string mixed = corpus();
  static const std::string headers = [] {
    std::string t;
    for (const auto& [path, contents] : ravlin::secrets::testing::c_headers(kTextBytes)) t += contents;
    return t;
  }();
  return which == 0 ? mixed : headers;
}

// Indexed by the benchmark argument, so the order must match text(). A third argument would read
// past the end here, while text() would return the headers.
const char* const kCorpusNames[] = {"mixed", "c_headers"};

void BM_Cl100kCount(benchmark::State& state) {
  const auto* encoder = ravlin::summarize::cl100k::shared();
  if (encoder == nullptr) {
    state.SkipWithError("no encoder");
    return;
  }
  std::size_t tokens = 0;
  for (auto _ : state) {
    tokens = encoder->count(text(state.range(0)));
    benchmark::DoNotOptimize(tokens);
  }
  // The library expects the total over the whole run: 200 passes over 10 MB count as 2 GB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text(state.range(0)).size()));
  state.SetLabel(kCorpusNames[state.range(0)]);
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_Cl100kCount)->ArgName("corpus")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Cl100kEncode(benchmark::State& state) {
  const auto* encoder = ravlin::summarize::cl100k::shared();
  if (encoder == nullptr) {
    state.SkipWithError("no encoder");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(encoder->encode(text(state.range(0))));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text(state.range(0)).size()));
}
BENCHMARK(BM_Cl100kEncode)->ArgName("corpus")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Times the splitting step without counting tokens, on the same strings as the PCRE2 case below,
// so their byte rates compare directly.
void BM_Cl100kSplitOnly(benchmark::State& state) {
  const auto* encoder = ravlin::summarize::cl100k::shared();
  if (encoder == nullptr) {
    state.SkipWithError("no encoder");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(encoder->split(text(state.range(0))).size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text(state.range(0)).size()));
}
BENCHMARK(BM_Cl100kSplitOnly)->ArgName("corpus")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Compiling and allocating happen before the timed loop. Each pass then walks the corpus from its
// start, one match after another.
void BM_Pcre2SplitReference(benchmark::State& state) {
  // Alternatives are tried from left to right, so the order matters: "'restart" splits into "'re"
  // and "start", because the contractions come before the letter run. No alternative matches empty
  // text, so every match moves the position forward.
  const char* pattern =
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                                   &error, &offset, nullptr);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(context, 100'000'000);
  const std::string& t = text(state.range(0));
  std::size_t pieces = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports the pieces of one pass, not a sum.
    pieces = 0;
    PCRE2_SIZE pos = 0;
    while (pos < t.size()) {
      const int rc = pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(t.data()), t.size(), pos, PCRE2_NO_UTF_CHECK,
                                     data, context);
      if (rc < 0) {
        state.SkipWithError("pcre2 match failed");
        break;
      }
      // The second offset is the end of the match, where the next search starts: "12345" gives 0
      // to 3, then 3 to 5, two pieces.
      pos = pcre2_get_ovector_pointer(data)[1];
      ++pieces;
    }
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
  state.counters["pieces"] = static_cast<double>(pieces);
  // A failed match does not return early, so these calls are reached on that path too.
  pcre2_match_context_free(context);
  pcre2_match_data_free(data);
  pcre2_code_free(code);
}
BENCHMARK(BM_Pcre2SplitReference)->ArgName("corpus")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
