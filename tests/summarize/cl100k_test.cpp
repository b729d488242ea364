// The cl100k_base encoder against counts of the reference tokenizer: prose,
// code, Nix, diffs, CJK, emoji, runs and kinds of white space, special
// tokens, marks and long words. The expected numbers were computed once with
// the reference implementation of the encoding, outside the build.

#include "summarize/cl100k.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "summarize/token_budgets.hpp"

namespace ravlin::summarize::cl100k {
namespace {

// Gives the tests the shared encoder as a reference. ADD_FAILURE is used because the ASSERT macros
// return without a value, which does not compile in a function that returns one; the abort follows
// because there is no encoder to refer to.
const Encoder& encoder() {
  const Encoder* shared_encoder = shared();
  if (shared_encoder == nullptr) {
    ADD_FAILURE() << "the compiled-in ranks did not build an encoder";
    std::abort();
  }
  return *shared_encoder;
}

// One sample: the name only labels a failure, and tokens is the expected count for the whole text.
struct Known {
  const char* name;
  std::string text;
  std::size_t tokens;
};

// Three of these texts come back in TokenIdsMatchTheReferenceTokenizer with their full ids: the
// shouting contractions (21), the runs of spaces (10) and the special tokens (16). Whoever changes
// one of them here has to change its twin and both expectations together.
std::vector<Known> known_counts() {
  return {
      {"ascii prose",
       std::string("The quick brown fox jumps over the lazy dog. It's 2024, and we're counting tokens: don't we'll "
                   "they'd I'm you've?"),
       33},
      {"shouting contractions", std::string("IT'S WE'RE THEY'VE I'M YOU'LL SHE'D 'Sup 'tis ''s"), 21},
      {"cpp code",
       std::string("#include <vector>\n\nint main(int argc, char** argv) {\n  std::vector<int> v{1, 2, 3};\n  for "
                   "(auto& x : v) x *= 2;  // double\n  return v.size() > 2 ? 0 : 1;\n}\n"),
       64},
      {"python code",
       std::string("def fib(n: int) -> int:\n    \"\"\"Return the n-th Fibonacci number.\"\"\"\n    a, b = 0, 1\n    "
                   "for _ in range(n):\n") +
           std::string(8, ' ') + "a, b = b, a + b\n    return a\n\nprint([fib(i) for i in range(10)])\n",
       63},
      {"nix",
       std::string("{ config, pkgs, lib, ... }:\n\n{\n  services.nix-daemon.enable = true;\n  "
                   "environment.systemPackages = with pkgs; [ vim git ripgrep ];\n  system.defaults.dock.autohide = "
                   "true;\n  homebrew.casks = [ \"firefox\" \"iterm2\" ];\n  nix.settings.experimental-features = "
                   "\"nix-command flakes\";\n  users.users.\"alice\".home = /Users/alice;\n}\n"),
       91},
      {"diff",
       std::string(
           "diff --git a/flake.nix b/flake.nix\n@@ -1,4 +1,5 @@\n {\n-  inputs.nixpkgs.url = "
           "\"github:NixOS/nixpkgs/nixpkgs-unstable\";\n+  inputs.nixpkgs.url = "
           "\"github:NixOS/nixpkgs/nixpkgs-24.05-darwin\";\n+  inputs.darwin.url = \"github:LnL7/nix-darwin\";\n }\n"),
       101},
      {"chinese", std::string("中文文本的分词测试。我们今天在北京开会，讨论人工智能的发展！"), 30},
      {"japanese korean", std::string("日本語のテキストも含まれています。カタカナとひらがな。한국어 문장도 있습니다."),
       36},
      {"emoji",
       std::string("Emoji: 😀🎉👍🏽 👨\u200D👩\u200D👧\u200D👦 🇫🇷 ❤\uFE0F ✅ 🚀 done"), 43},
      {"runs of spaces",
       std::string("a") + std::string(100, ' ') + "b\n" + std::string(37, ' ') + "\n\n\n\t\t  \tc       ", 10},
      {"only spaces", std::string(1000, ' '), 9},
      {"unicode white space",
       std::string("nbsp\u00A0here\u3000ideographic\u2003em\u0085nel\u2028line\013vt\014ff end \r\n\r\n"), 20},
      {"numbers and symbols",
       std::string("Price: $1,234,567.89 (+3.5%) vs 0x1F2E — ½ ¾ ² Ⅻ ٣٤٥ 1234567890 === !== <=> ->> ..."), 51},
      {"special tokens",
       std::string(
           "before<|endoftext|>middle <|fim_prefix|>x<|fim_middle|>y<|fim_suffix|>z<|endofprompt|> <|not_special|>"),
       16},
      {"accents and marks",
       std::string("Crème brûlée, naïve café, São Paulo, Zürich, e\u0301te\u0301 (decomposed), Ελληνικά, русский "
                   "текст, עברית, العربية"),
       54},
      {"long word and base64",
       std::string("Supercalifragilisticexpialidocious pneumonoultramicroscopicsilicovolcanoconiosis "
                   "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0123456789+/=QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0123456789+/"
                   "=QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0123456789+/="),
       104},
  };
}

TEST(Cl100k, CountsMatchTheReferenceTokenizer) {
  for (const Known& k : known_counts()) {
    SCOPED_TRACE(k.name);
    // Counting and encoding are separate calls and must agree. The third check shows that
    // count_input_tokens adds nothing on top of the encoder's number.
    EXPECT_EQ(encoder().count(k.text), k.tokens);
    EXPECT_EQ(encoder().encode(k.text).size(), k.tokens);
    EXPECT_EQ(token_budgets::count_input_tokens(k.text), k.tokens);
  }
}

TEST(Cl100k, TokenIdsMatchTheReferenceTokenizer) {
  using Ids = std::vector<std::uint32_t>;
  // Of the three spaces, two form a token of their own (256) and the last one belongs to ` world`
  // (1917).
  EXPECT_EQ(encoder().encode("hello   world"), (Ids{15339, 256, 1917}));
  // The 100 spaces after `a` divide the same way: 5351 and 1961 together cover 99 of them, and the
  // last is part of ` b` (293).
  EXPECT_EQ(encoder().encode(std::string("a") + std::string(100, ' ') + "b\n" + std::string(37, ' ') +
                             "\n\n\n\t\t  \tc       "),
            (Ids{64, 5351, 1961, 293, 198, 8497, 1432, 13854, 1470, 286}));
  EXPECT_EQ(encoder().encode("IT'S WE'RE THEY'VE I'M YOU'LL SHE'D 'Sup 'tis ''s"),
            (Ids{964,  13575, 20255, 95253, 63593, 6,   4592, 358, 28703, 15334, 6,
                 4178, 54695, 28805, 364,   10254, 364, 83,   285, 3436,  82}));
  const std::string specials =
      "before<|endoftext|>middle <|fim_prefix|>x<|fim_middle|>y<|fim_suffix|>z<|endofprompt|> <|not_special|>";
  // Special tokens are cut out before the rest is split, which is why the space in front of
  // `<|fim_prefix|>` stands alone as 220. `<|not_special|>` is not in the special set and is spelt
  // out by the last five ids.
  EXPECT_EQ(encoder().encode(specials),
            (Ids{15145, 100257, 20231, 220, 100258, 87, 100259, 88, 100260, 89, 100276, 83739, 1962, 42729, 91, 29}));
  // Without special tokens the same texts are ordinary text.
  const Ids ordinary = encoder().encode_ordinary("<|endoftext|>");
  // Spelling the marker out takes several tokens, and its special id 100257 must not be among
  // them.
  EXPECT_GT(ordinary.size(), 1u);
  EXPECT_EQ(std::count(ordinary.begin(), ordinary.end(), 100257u), 0);
}

TEST(Cl100k, SplitPieces) {
  using Pieces = std::vector<std::string_view>;
  // The first of two spaces stands alone and the second joins `a`. Punctuation takes the line
  // breaks after it, as in `!!` with two newlines. Digits go in groups of at most three from the
  // left, so 42195 gives 421 and 95, and neither of the spaces before it is attached.
  EXPECT_EQ(encoder().split("It's  a test!!\n\n  42195 x"),
            (Pieces{"It", "'s", " ", " a", " test", "!!\n\n", " ", " ", "421", "95", " x"}));
  // White space at the end stays whole; before a word it leaves its last
  // character to the word; a single one before a number stands alone.
  EXPECT_EQ(encoder().split("a   "), (Pieces{"a", "   "}));
  EXPECT_EQ(encoder().split("a   b"), (Pieces{"a", "  ", " b"}));
  EXPECT_EQ(encoder().split(" 7"), (Pieces{" ", "7"}));
  // A run with a line break in it ends after that break; the single space left over goes to `y`.
  EXPECT_EQ(encoder().split("x \t\n y"), (Pieces{"x", " \t\n", " y"}));
}

TEST(Cl100k, AnyBytesAreCounted) {
  // Bytes that are not UTF-8 still give tokens, one piece of punctuation
  // each at most, and nothing is lost.
  const std::string broken = "ok \xff\xfe\xc3 done \xe4\xb8";
  const auto ids = encoder().encode(broken);
  // Four is the least possible: `ok`, the first broken run, ` done` and the cut-off sequence at
  // the end each need at least one token.
  EXPECT_GE(ids.size(), 4u);
  EXPECT_EQ(encoder().count(broken), ids.size());
  EXPECT_EQ(encoder().count(""), 0u);
}

TEST(Cl100k, LongRunsStayLinear) {
  // One piece of 400,000 spaces, and one of 100,000 letters: merged without
  // a quadratic pass (which would take minutes here) and without the limit
  // that makes a backtracking engine give up on such runs.
  const std::string spaces(400'000, ' ');
  // The closing `x` takes the last space, so 399,999 spaces are left as one piece to merge.
  const std::size_t n = encoder().count(spaces + "x");
  EXPECT_GT(n, 1u);
  // The bound is 50,000 tokens, which holds only if the spaces really merge into long tokens, on
  // average more than eight to a token.
  EXPECT_LT(n, 400'000u / 8);
  const std::string letters(100'000, 'a');
  EXPECT_GT(encoder().count(letters), 1u);
}

TEST(Cl100k, SharedAcrossThreads) {
  // Sized before the threads start, so each thread writes to its own element without a lock and
  // the vector never moves its storage.
  std::vector<std::size_t> counts(8);
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // If this test runs alone, several threads may also make the first call to shared() at the
    // same moment.
    threads.emplace_back([&counts, i] { counts[i] = encoder().count("The quick brown fox jumps over the lazy dog."); });
  }
  // Joins all the threads; only then may the counts be read.
  threads.clear();
  for (std::size_t c : counts) EXPECT_EQ(c, 10u);
}

TEST(Cl100k, RankDataErrors) {
  // Each input breaks one rule: this one holds no rank object, the next lists the same token
  // twice, and the third has a letter where the others have a number.
  EXPECT_FALSE(Encoder::from_rank_data("export default 42;"));
  EXPECT_FALSE(Encoder::from_rank_data(R"({"bpe_ranks":"! 0 QQ== QQ==","special_tokens":{}})"));
  EXPECT_FALSE(Encoder::from_rank_data(R"({"bpe_ranks":"! x QQ==","special_tokens":{}})"));
  // Every byte needs a rank.
  const auto missing = Encoder::from_rank_data(R"({"bpe_ranks":"! 0 QQ== Qg==","special_tokens":{}})");
  ASSERT_FALSE(missing);
  // Two entries cannot cover all 256 byte values; the message names byte 0, the first without a
  // rank. Full coverage is what lets any input be encoded, even bytes that are not UTF-8.
  EXPECT_EQ(missing.error().message(), "the cl100k_base rank data has no rank for byte 0");
}

}  // namespace
}  // namespace ravlin::summarize::cl100k
