/*
 * Pins down ascii_rewrite from two sides: the exact text it returns, and how that text behaves
 * once compiled and run on short inputs. The behaviour tests compile the rewritten pattern with
 * regex_engine and compare its hits with those of the original pattern or with a fixed table.
 */
#include "secrets/re2_ascii.hpp"

#include <gtest/gtest.h>

#include "secrets/regex_engine.hpp"

namespace ravlin::secrets::re2_ascii {
namespace {

// One side must be a word byte and the other not. A negative lookaround also succeeds at either
// end of the text, so an edge counts as a non-word byte.
const std::string kB = "(?:(?<![0-9A-Za-z_])(?=[0-9A-Za-z_])|(?<=[0-9A-Za-z_])(?![0-9A-Za-z_]))";
const std::string kNotB = "(?:(?<=[0-9A-Za-z_])(?=[0-9A-Za-z_])|(?<![0-9A-Za-z_])(?![0-9A-Za-z_]))";

// An empty result covers both a pattern with nothing to rewrite ("plain") and one that is declined
// whole, even when it contains \d, as the unclosed group does.
TEST(AsciiRewrite, RewritesPerlClassesAndWordBoundaries) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"a\\db", "a[0-9]b"},
      {"[\\w.-]", "[0-9A-Za-z_.-]"},
      {"\\d\\s", "[0-9][\\t\\n\\x0c\\r\\x20]"},
      {"[^\\s]+", "[^\\t\\n\\x0c\\r\\x20]+"},
      {"\\D\\S\\W",
       "[\\x00-\\x2f\\x3a-\\x{10FFFF}][\\x00-\\x08\\x0b\\x0e-\\x1f\\x21-\\x{10FFFF}]"
       "[\\x00-\\x2f\\x3a-\\x40\\x5b-\\x5e\\x60\\x7b-\\x{10FFFF}]"},
      {"\\bkey\\B", kB + "key" + kNotB},
      {"(?i)^(x|\\w{2,})$", "(?i)^(x|[0-9A-Za-z_]{2,})$"},
      {"\\p{Greek}+", std::nullopt},
      {"[\\pL[:alpha:]a-z]", std::nullopt},
      {"plain", std::nullopt},
      {"\\Qa\\d\\E", std::nullopt},
      {"(unclosed\\d", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_rewrite(c.in), c.out) << c.in;
}

// The range texts must mean what RE2's classes mean, byte for byte over
// ASCII: \s without vertical tab.
TEST(AsciiRewrite, RangeTextsMatchRe2Classes) {
  for (std::string cls : {"\\d", "\\D", "\\s", "\\S", "\\w", "\\W"}) {
    auto rewritten = ascii_rewrite("^" + cls + "$");
    ASSERT_TRUE(rewritten);
    auto re2 = regex_engine::Regex::compile("^" + cls + "$");
    auto ours = regex_engine::Regex::compile(*rewritten);
    ASSERT_TRUE(re2 && ours);
    for (int c = 0; c < 128; ++c) {
      // The count constructor keeps byte 0 as a one-byte string.
      std::string s(1, static_cast<char>(c));
      EXPECT_EQ((*re2->find(s)).has_value(), (*ours->find(s)).has_value()) << cls << " byte " << c;
    }
    // One code point, U+00E9, in two bytes: inside the negated ranges, which run to 10FFFF, and
    // outside the positive ones.
    std::string e = "\u00e9";
    EXPECT_EQ((*re2->find(e)).has_value(), (*ours->find(e)).has_value()) << cls;
  }
}

TEST(AsciiRewrite, WordBoundaryRewriteBehavesLikeRe2Boundary) {
  auto rewritten = ascii_rewrite("\\bab\\b");
  ASSERT_TRUE(rewritten);
  auto re = regex_engine::Regex::compile(*rewritten);
  ASSERT_TRUE(re);
  // RE2 has no lookaround, which the rewritten boundary relies on.
  EXPECT_EQ(re->backend(), regex_engine::Backend::Pcre2);
  // "ab_" misses because the underscore is a word byte; the accented letter is not, so a boundary
  // precedes the "a".
  for (auto [text, hit] : {std::pair{"ab", true}, {"xab", false}, {"ab_", false}, {"-ab.", true}, {"\u00e9ab", true}}) {
    EXPECT_EQ((*re->find(text)).has_value(), hit) << text;
  }
}

}  // namespace
}  // namespace ravlin::secrets::re2_ascii
