#include "tovik/grep/matcher.hpp"

#include <gtest/gtest.h>

#include "tovik/grep/replacement.hpp"

namespace ravlin::tovik::grep {
namespace {

enum class Engine { Default, Pcre2 };

std::unique_ptr<Matcher> build(Engine e, const std::vector<std::string>& patterns, const MatcherConfig& c) {
  auto m = e == Engine::Default ? build_default_matcher(patterns, c) : build_pcre2_matcher(patterns, c);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return m ? std::move(*m) : nullptr;
}

class BothEngines : public ::testing::TestWithParam<Engine> {};

struct FindCase {
  std::vector<std::string> patterns;
  MatcherConfig config;
  std::string haystack;
  std::optional<Match> want;
};

MatcherConfig cfg(std::function<void(MatcherConfig&)> f) {
  MatcherConfig c;
  f(c);
  return c;
}

TEST_P(BothEngines, FindsTheLeftmostMatchUnderEachSetting) {
  const auto ci = cfg([](auto& c) { c.case_mode = CaseMode::Insensitive; });
  const auto smart = cfg([](auto& c) { c.case_mode = CaseMode::Smart; });
  const auto word = cfg([](auto& c) { c.word = true; });
  const auto line = cfg([](auto& c) { c.line = true; });
  const auto fixed = cfg([](auto& c) { c.fixed_strings = true; });
  const auto bytes = cfg([](auto& c) { c.unicode = false; });
  const std::vector<FindCase> cases = {
      {{"b+"}, {}, "abbbc", Match{1, 4}},
      {{"x"}, {}, "abc", std::nullopt},
      {{"foo"}, ci, "a FoO b", Match{2, 5}},
      {{"foo"}, smart, "a FoO b", Match{2, 5}},
      {{"Foo"}, smart, "a foo b", std::nullopt},
      {{"\\W+foo"}, smart, "a FOO", Match{1, 5}},     // escapes are not upper-case letters
      {{"[A-Z]x"}, smart, "ax Bx", Match{3, 5}},      // class members are
      {{"(?P<Name>z)"}, smart, "Z", Match{0, 1}},     // group names are not
      {{"foo"}, word, "foobar foo", Match{7, 10}},
      {{"foo"}, word, "x-foo-y", Match{2, 5}},
      {{"foo"}, word, "foo_", std::nullopt},
      {{"-foo"}, word, "a -foo b", Match{2, 6}},
      {{"foo"}, line, "foo bar", std::nullopt},
      {{"foo.*"}, line, "foo bar", Match{0, 7}},
      {{"foo", "bar"}, line, "bar", Match{0, 3}},
      {{"foo"}, cfg([](auto& c) { c.word = true, c.line = true; }), "foo", Match{0, 3}},
      {{"a.c"}, fixed, "abc a.c", Match{4, 7}},
      {{"(x)*[y]{"}, fixed, "(x)*[y]{", Match{0, 8}},
      {{"b", "c"}, {}, "abc", Match{1, 2}},
      {{"zz", ""}, {}, "abc", Match{0, 0}},
      {{"\\w+"}, {}, "\xC3\xA9t\xC3\xA9 ok", Match{2, 3}},  // \w is ASCII in both engines
      {{"."}, {}, "\xC3\xA9", Match{0, 2}},                  // Unicode: one character
      {{"."}, bytes, "\xC3\xA9", Match{0, 1}},               // bytes: one byte
      {{"^b"}, {}, "a\nb", Match{2, 3}},                     // line anchors
      {{"a$"}, {}, "a\nb", Match{0, 1}},
      {{"park"}, ci, "PAR\xE2\x84\xAA", Match{0, 6}},        // Kelvin sign folds to k
      {{"\xC3\xA9t\xC3\xA9"}, ci, "\xC3\x89T\xC3\x89", Match{0, 5}},
  };
  for (const auto& tc : cases) {
    auto m = build(GetParam(), tc.patterns, tc.config);
    ASSERT_TRUE(m);
    auto got = m->find_at(tc.haystack, 0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, tc.want) << tc.patterns[0] << " in " << tc.haystack;
  }
}

TEST_P(BothEngines, WordMatchesFollowEachOtherFromAnyStart) {
  MatcherConfig c;
  c.word = true;
  auto m = build(GetParam(), {"foo"}, c);
  const std::string hay = "foo foo,foo";
  std::vector<Match> all;
  std::size_t at = 0;
  while (auto r = *m->find_at(hay, at)) {
    all.push_back(*r);
    at = r->end;
  }
  EXPECT_EQ(all, (std::vector<Match>{{0, 3}, {4, 7}, {8, 11}}));
  // A search starting inside a word does not see a word start there.
  EXPECT_EQ(*m->find_at("xfoo foo", 1), (Match{5, 8}));
}

TEST_P(BothEngines, CapturesAndNamesAgree) {
  MatcherConfig c;
  c.word = GetParam() == Engine::Default;  // the RE2 word wrapping shifts groups internally
  auto m = build(GetParam(), {"(?P<key>\\w+)=(\\d+)?"}, c);
  EXPECT_EQ(m->captures_len(), 3u);
  EXPECT_EQ(m->capture_index("key"), 1u);
  EXPECT_EQ(m->capture_index("nope"), std::nullopt);
  Captures caps = m->new_captures();
  ASSERT_TRUE(*m->captures_at("a b=", 0, caps));
  EXPECT_EQ(caps.get(0), (Match{2, 4}));
  EXPECT_EQ(caps.get(1), (Match{2, 3}));
  EXPECT_EQ(caps.get(2), std::nullopt);

  Replacement r("[$key|$2|${1}|$$|$|$9|$key2]", *m);
  std::string out;
  r.append_to(out, "a b=", caps);
  EXPECT_EQ(out, "[b||b|$|$||]");
}

INSTANTIATE_TEST_SUITE_P(Engines, BothEngines, ::testing::Values(Engine::Default, Engine::Pcre2),
                         [](const auto& info) { return info.param == Engine::Default ? "Re2" : "Pcre2"; });

TEST(Matchers, LookAroundNeedsPcre2) {
  auto re2 = build_default_matcher({"(?<=a)b"}, {});
  ASSERT_FALSE(re2.has_value());
  EXPECT_TRUE(re2.error().message().starts_with("regex parse error: ")) << re2.error().message();
  auto pcre = build_pcre2_matcher({"(?<=a)b"}, {});
  ASSERT_TRUE(pcre.has_value());
  EXPECT_EQ(*(*pcre)->find_at("bab", 0), (Match{2, 3}));
  auto bad = build_pcre2_matcher({"(a"}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "PCRE2: error compiling pattern at offset 2: missing closing parenthesis");
}

TEST(Matchers, SmartCaseRule) {
  EXPECT_FALSE(patterns_have_uppercase({"foo", "\\Sbar\\W\\p{Lu}\\x{41}"}, false));
  EXPECT_TRUE(patterns_have_uppercase({"foo", "Bar"}, false));
  EXPECT_TRUE(patterns_have_uppercase({"\\QA\\E"}, false));
  EXPECT_TRUE(patterns_have_uppercase({"\xC3\x89"}, false));  // É
  EXPECT_FALSE(patterns_have_uppercase({"(?P<Up>x)(?U)[[:upper:]]"}, false));
  EXPECT_TRUE(patterns_have_uppercase({"\\W"}, true));  // literal text
}

TEST(Matchers, EscapedLiteralsReadTheSameInBothEngines) {
  const std::string text = std::string("a.b*c(d)[e]{f}|g^h$i\\j?k+l#m n\0o", 32) + "\xC3\xA9";
  MatcherConfig c;
  for (auto engine : {Engine::Default, Engine::Pcre2}) {
    auto m = build(engine, {escape_literal(text)}, c);
    EXPECT_EQ(*m->find_at("xx" + text, 0), (Match{2, 2 + text.size()}));
  }
}

}  // namespace
}  // namespace ravlin::tovik::grep
