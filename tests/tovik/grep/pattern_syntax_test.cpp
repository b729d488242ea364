#include "tovik/grep/pattern_syntax.hpp"

#include <gtest/gtest.h>

#include "tovik/grep/matcher.hpp"

namespace ravlin::tovik::grep {
namespace {

TEST(PatternSyntax, WhatLooksBeyondTheLine) {
  const std::pair<const char*, bool> cases[] = {
      {"a(?=b)", true},      {"a(?!b)", true},     {"(?<=a)b", true},        {"(?<!a)b", true},  {"(*pla:a)b", true},
      {"\\Aab", true},       {"ab\\z", true},      {"ab\\Z", true},          {"\\Gab", true},    {"x|(?=y)", true},
      {"\\\\A", false},      {"\\Q(?=\\E", false}, {"(?:a)(?P<n>b)", false}, {"(?i)x", false},   {"^a$", false},
      {"\\bword\\b", false}, {"[A-Z]", false},     {"\\x{41}", false},       {"\\p{Lu}", false}, {"a\\sb", false},
  };
  for (const auto& [pattern, expected] : cases) EXPECT_EQ(looks_beyond_line(pattern), expected) << pattern;
}

TEST(PatternSyntax, RewritingForRe2) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"abc", "abc"},
      {"a.b", "a[^\\n\\x{D800}-\\x{DFFF}]b"},
      {"\\w+\\W", "[\\p{L}\\p{N}_]+[^\\p{L}\\p{N}_\\x{D800}-\\x{DFFF}]"},
      {"\\d\\D", "\\p{Nd}[^\\x{D800}-\\x{DFFF}\\p{Nd}]"},
      {"\\pL\\PL\\p{^Lu}\\P{^Nd}", "\\p{L}[^\\x{D800}-\\x{DFFF}\\p{L}][^\\x{D800}-\\x{DFFF}\\p{Lu}]\\p{Nd}"},
      {"[[:upper:]\\d_]", "[\\p{Lu}\\p{Nd}_]"},
      {"[^]x]", "[^\\x{D800}-\\x{DFFF}\\]x]"},
      {"[^-a]", "[^\\x{D800}-\\x{DFFF}\\-a]"},
      {"[a-]", "[a-]"},
      {"\\Q.\\w\\E.", "\\Q.\\w\\E[^\\n\\x{D800}-\\x{DFFF}]"},
      {"(?P<w>x)(?i:y)", "(?P<w>x)(?i:y)"},
      {"[[:bogus:]]", "[[:bogus:]]"},  // left for RE2 to refuse
      // What RE2 cannot say runs on PCRE2.
      {"\\bx", std::nullopt},
      {"x\\B", std::nullopt},
      {"[\\W]", std::nullopt},
      {"[\\S]", std::nullopt},
      {"[\\P{L}]", std::nullopt},
      {"[[:^alpha:]]", std::nullopt},
      {"[[:punct:]]", std::nullopt},
      {"(?s)a.b", std::nullopt},
      {"(?is:a)", std::nullopt},
  };
  for (const auto& [pattern, expected] : cases) EXPECT_EQ(unicode_for_re2(pattern, false), expected) << pattern;
  EXPECT_EQ(unicode_for_re2("a.b", true), "a[^\\x{D800}-\\x{DFFF}]b");
  EXPECT_EQ(unicode_for_re2("\\b\\w", false, true), "\\b[\\p{L}\\p{N}_]");
}

// A pattern RE2 cannot say in Unicode terms is still checked by RE2 first,
// so the error a user sees is the default engine's.
TEST(PatternSyntax, FallbackKeepsTheDefaultEnginesErrors) {
  auto bad = build_default_matcher({"\\b(x"}, MatcherConfig{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("regex parse error: ")) << bad.error().message();
  auto ok = build_default_matcher({"\\bcaf\\b"}, MatcherConfig{});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*(*ok)->find_at("caf\xC3\xA9 caf", 0), (Match{6, 9}));
  // PCRE2 refuses a repeated \b that RE2 takes: RE2 runs it then, with its
  // ASCII boundaries and every other class in Unicode terms.
  auto repeated = build_default_matcher({"\\w\\b*c"}, MatcherConfig{});
  ASSERT_TRUE(repeated.has_value()) << repeated.error().message();
  EXPECT_EQ(*(*repeated)->find_at("x \xC3\xA9"
                                  "c",
                                  0),
            (Match{2, 5}));
}

}  // namespace
}  // namespace ravlin::tovik::grep
