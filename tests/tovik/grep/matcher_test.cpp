/*
 * Runs one set of expectations against both regex engines, so that a pattern gives the same match
 * whichever engine runs it. The parameterised tests take the engine from GetParam(), while the
 * plain tests build both engines themselves and compare or contrast them. Each search goes through
 * build() and then find_at, whose result has two layers: the outer one says whether the search
 * ran, the inner one whether it found a match. Match offsets are byte offsets into the whole
 * haystack, half open, also when the search starts later than 0.
 */
#include "tovik/grep/matcher.hpp"

#include <gtest/gtest.h>

#include "tovik/grep/replacement.hpp"
#include "utils/text.hpp"

namespace ravlin::tovik::grep {
namespace {

enum class Engine { Default, Pcre2 };

// Records a failure that does not stop the test and returns null when a pattern does not compile,
// so a caller has to check the pointer before it searches. The error is read only when there is
// one.
std::unique_ptr<Matcher> build(Engine e, const std::vector<std::string>& patterns, const MatcherConfig& c) {
  auto m = e == Engine::Default ? build_default_matcher(patterns, c) : build_pcre2_matcher(patterns, c);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return m ? std::move(*m) : nullptr;
}

class BothEngines : public ::testing::TestWithParam<Engine> {};

// One search from offset 0. An empty `want` means that nothing may match.
struct FindCase {
  std::vector<std::string> patterns;
  MatcherConfig config;
  std::string haystack;
  std::optional<Match> want;
};

// Starts from the default settings and lets the caller change only what a case is about, so a new
// config field needs no change in the table.
MatcherConfig cfg(std::function<void(MatcherConfig&)> f) {
  MatcherConfig c;
  f(c);
  return c;
}

// Each row is searched and also asked for is_match, so the two entry points cannot drift apart.
TEST_P(BothEngines, FindsTheLeftmostMatchUnderEachSetting) {
  const auto ci = cfg([](auto& c) { c.case_mode = CaseMode::Insensitive; });
  const auto smart = cfg([](auto& c) { c.case_mode = CaseMode::Smart; });
  const auto word = cfg([](auto& c) { c.word = true; });
  const auto line = cfg([](auto& c) { c.line = true; });
  const auto fixed = cfg([](auto& c) { c.fixed_strings = true; });
  const auto bytes = cfg([](auto& c) { c.unicode = false; });
  // Offsets count bytes: in the row with invalid UTF-8 the two broken candidates take bytes 0 to 5
  // and 7 to 11, so the valid "abc" is 13..16. Its literal is split because a hex escape would
  // swallow the following "c" as another digit. In the backtracking row \S+ first takes all of
  // "AbC_9" and must give back two characters before \D can match "_", hence 0..4.
  const std::vector<FindCase> cases = {
      {{"b+"}, {}, "abbbc", Match{1, 4}},
      {{"x"}, {}, "abc", std::nullopt},
      {{"foo"}, ci, "a FoO b", Match{2, 5}},
      {{"foo"}, smart, "a FoO b", Match{2, 5}},
      {{"Foo"}, smart, "a foo b", std::nullopt},
      {{"\\W+foo"}, smart, "a FOO", Match{1, 5}},  // escapes are not upper-case letters
      {{"[A-Z]x"}, smart, "ax Bx", Match{3, 5}},   // class members are
      {{"(?P<Name>z)"}, smart, "Z", Match{0, 1}},  // group names are not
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
      {{"\\w+"}, {}, "\xC3\xA9t\xC3\xA9 ok", Match{0, 5}},     // \w follows Unicode in both engines
      {{"\\w+"}, bytes, "\xC3\xA9t\xC3\xA9 ok", Match{2, 3}},  // and ASCII without it
      {{"caf"}, word, "caf\xC3\xA9 caf", Match{6, 9}},         // a word ends at a Unicode letter
      {{"\\bcaf\\b"}, {}, "caf\xC3\xA9 caf", Match{6, 9}},
      {{"[[:upper:]]+"}, {}, "ab\xD0\x9C\xD0\x98\xD0\xA0", Match{2, 8}},
      {{"a.c"},
       {},
       "a\xF4\xB2\x9E\xB4"
       "c a\xED\xA0\x80"
       "c abc",
       Match{13, 16}},
      {{"\\S+\\P{Lu}?\\D"}, {}, "AbC_9", Match{0, 4}},  // backtracks into the optional class
      {{"."}, {}, "\xC3\xA9", Match{0, 2}},             // Unicode: one character
      {{"."}, bytes, "\xC3\xA9", Match{0, 1}},          // bytes: one byte
      {{"^b"}, {}, "a\nb", Match{2, 3}},                // line anchors
      {{"a$"}, {}, "a\nb", Match{0, 1}},
      {{"park"}, ci, "PAR\xE2\x84\xAA", Match{0, 6}},  // Kelvin sign folds to k
      {{"\xC3\xA9t\xC3\xA9"}, ci, "\xC3\x89T\xC3\x89", Match{0, 5}},
  };
  for (const auto& tc : cases) {
    auto m = build(GetParam(), tc.patterns, tc.config);
    ASSERT_TRUE(m);
    auto got = m->find_at(tc.haystack, 0);
    // Checks the outer layer, that the search ran without error; the next line compares the inner
    // optional with the expected match.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, tc.want) << tc.patterns[0] << " in " << tc.haystack;
    EXPECT_EQ(*m->is_match(tc.haystack), tc.want.has_value()) << tc.patterns[0] << " in " << tc.haystack;
  }
}

TEST_P(BothEngines, WordMatchesFollowEachOtherFromAnyStart) {
  MatcherConfig c;
  c.word = true;
  auto m = build(GetParam(), {"foo"}, c);
  const std::string hay = "foo foo,foo";
  std::vector<Match> all;
  std::size_t at = 0;
  // Resuming at the end of the last match is enough to make progress, because "foo" is never
  // empty. From 3 the search passes the space and finds 4..7, then from 7 it passes the comma and
  // finds 8..11.
  while (auto r = *m->find_at(hay, at)) {
    all.push_back(*r);
    at = r->end;
  }
  EXPECT_EQ(all, (std::vector<Match>{{0, 3}, {4, 7}, {8, 11}}));
  // A search starting inside a word does not see a word start there.
  EXPECT_EQ(*m->find_at("xfoo foo", 1), (Match{5, 8}));
}

// In "a b=" the "a" is not followed by "=", so the match is "b=" at 2..4 with key at 2..3. The
// optional digits took no part, and that group must read as unset, not as an empty match.
TEST_P(BothEngines, CapturesAndNamesAgree) {
  MatcherConfig c;
  c.word = GetParam() == Engine::Default;  // the RE2 word wrapping shifts groups internally
  auto m = build(GetParam(), {"(?P<key>\\w+)=(\\d+)?"}, c);
  // The whole match counts as group 0, next to the two groups of the pattern.
  EXPECT_EQ(m->captures_len(), 3u);
  EXPECT_EQ(m->capture_index("key"), 1u);
  EXPECT_EQ(m->capture_index("nope"), std::nullopt);
  Captures caps = m->new_captures();
  ASSERT_TRUE(*m->captures_at("a b=", 0, caps));
  EXPECT_EQ(caps.get(0), (Match{2, 4}));
  EXPECT_EQ(caps.get(1), (Match{2, 3}));
  EXPECT_EQ(caps.get(2), std::nullopt);

  // An unset group ($2), an unknown number ($9) and an unknown name all expand to nothing. $key2
  // is read as the longest possible name, not as $key followed by "2". "$$" gives one dollar sign,
  // and a "$" that starts no reference stays as it is.
  Replacement r("[$key|$2|${1}|$$|$|$9|$key2]", *m);
  std::string out;
  r.append_to(out, "a b=", caps);
  EXPECT_EQ(out, "[b||b|$|$||]");
}

INSTANTIATE_TEST_SUITE_P(Engines, BothEngines, ::testing::Values(Engine::Default, Engine::Pcre2),
                         [](const auto& info) { return info.param == Engine::Default ? "Re2" : "Pcre2"; });

// UTF-8 of one code point.
std::string utf8(char32_t c) {
  std::string s;
  utils::append_utf8(s, c);
  return s;
}

// Every class that has a Unicode meaning matches the same code points in
// both engines. The engines' Unicode tables are of different versions, so a
// code point may differ only where PCRE2 does not know it yet (\p{Cn}).
TEST(Matchers, UnicodeClassesAgreeOnEveryCodePoint) {
  // One text holding the code points in ascending order, so a single pass per class tests them
  // all. Surrogates have no valid UTF-8 form, and without the newline the text stays one line.
  std::string hay;
  std::vector<char32_t> at_offset;  // code point starting at each byte offset
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c == '\n' || (c >= 0xD800 && c <= 0xDFFF)) continue;
    const std::string e = utf8(c);
    // Has to run before the text grows, since hay.size() is still the offset where this code point
    // starts. Offsets of continuation bytes keep 0.
    at_offset.resize(hay.size() + e.size(), 0);
    at_offset[hay.size()] = c;
    hay += e;
  }
  const MatcherConfig config;
  // Used on one character at a time: a match means PCRE2 holds that code point to be unassigned.
  auto unassigned = build(Engine::Pcre2, {"^\\p{Cn}$"}, config);
  const std::vector<std::string> classes = {
      "\\w",         "\\W",         "\\d",         "\\D",           "\\s",         "\\S",         ".",
      "[^a]",        "\\PL",        "\\p{^Lu}",    "\\P{^Nd}",      "[[:alpha:]]", "[[:alnum:]]", "[[:upper:]]",
      "[[:lower:]]", "[[:space:]]", "[[:blank:]]", "[[:cntrl:]]",   "[[:digit:]]", "[[:word:]]",  "[[:xdigit:]]",
      "[\\w-]",      "[^\\d\\s]",   "[^-\\pN]",    "[^][:upper:]x]"};
  for (const auto& cls : classes) {
    SCOPED_TRACE(cls);
    // Index 0 collects the starts found by the default engine, index 1 those found by PCRE2.
    std::vector<std::size_t> hits[2];
    for (int e = 0; e < 2; ++e) {
      auto m = build(e == 0 ? Engine::Default : Engine::Pcre2, {cls}, config);
      ASSERT_TRUE(m);
      for (std::size_t pos = 0;;) {
        auto r = m->find_at(hay, pos);
        ASSERT_TRUE(r.has_value());
        if (!*r) break;
        // The start later serves as an index into at_offset, so a match at the very end of the
        // text must stop the test here.
        ASSERT_EQ(at_offset.size() > (*r)->start, true);
        hits[e].push_back((*r)->start);
        // An empty match would be found again at the same place for ever, so the search then moves
        // on by one byte.
        pos = (*r)->end > (*r)->start ? (*r)->end : (*r)->end + 1;
      }
    }
    std::vector<std::size_t> differ;
    // Needs sorted input, which holds because each search begins where the previous match ended.
    std::set_symmetric_difference(hits[0].begin(), hits[0].end(), hits[1].begin(), hits[1].end(),
                                  std::back_inserter(differ));
    // Without this, two engines that both match nothing would count as agreeing.
    EXPECT_GT(hits[1].size(), 0u);
    std::size_t known = 0;
    for (std::size_t off : differ) {
      const std::string one = utf8(at_offset[off]);
      // Every difference on a code point PCRE2 knows is counted, but only the first ten are
      // printed, so that one broken table does not flood the log.
      if (!unassigned->find_at(one, 0)->has_value() && ++known <= 10)
        ADD_FAILURE() << "engines differ on U+" << std::hex << static_cast<std::uint32_t>(at_offset[off]);
    }
    EXPECT_EQ(known, 0u);
  }
}

// No class that could match any character matches an invalid UTF-8 sequence.
TEST(Matchers, InvalidUtf8MatchesNoClass) {
  // Values above U+10FFFF, encoded surrogates, a byte that UTF-8 never uses, overlong forms, a
  // five-byte form, a cut-off sequence and a lone continuation byte.
  const std::vector<std::string> invalid = {
      "\xF4\xB2\x9E\xB4", "\xED\xA0\x80",         "\xED\xBF\xBF", "\xFF", "\xC0\xAF",
      "\xE0\x80\xAF",     "\xF8\x88\x80\x80\x80", "\xC3",         "\xBF"};
  // The "a" and "c" around the class force it to account for the whole invalid sequence; a bare
  // class could match a neighbour instead.
  for (const char* cls : {".", "[^x]", "\\W", "\\S", "\\D", "\\PL", "\\P{Greek}", "[^\\w]"}) {
    for (auto engine : {Engine::Default, Engine::Pcre2}) {
      auto m = build(engine, {std::string("a") + cls + "c"}, MatcherConfig{});
      for (const auto& bad : invalid) {
        EXPECT_EQ(*m->find_at("a" + bad + "c", 0), std::nullopt)
            << cls << (engine == Engine::Default ? " RE2" : " PCRE2");
      }
      // The counter-check: the same pattern must match when a valid character stands in the gap,
      // so the misses above are not due to a pattern that matches nothing.
      EXPECT_NE(*m->find_at("a\xE2\x82\xAC"
                            "c",
                            0),
                std::nullopt)
          << cls;  // the euro sign, valid
    }
  }
}

// The default builder reports look-around as an error and does not switch to PCRE2 by itself. In
// "bab" only the second "b" has an "a" before it, hence 2..3.
TEST(Matchers, LookAroundNeedsPcre2) {
  auto re2 = build_default_matcher({"(?<=a)b"}, {});
  ASSERT_FALSE(re2.has_value());
  EXPECT_TRUE(re2.error().message().starts_with("regex parse error: ")) << re2.error().message();
  auto pcre = build_pcre2_matcher({"(?<=a)b"}, {});
  ASSERT_TRUE(pcre.has_value());
  EXPECT_EQ(*(*pcre)->find_at("bab", 0), (Match{2, 3}));
  auto bad = build_pcre2_matcher({"(a"}, {});
  ASSERT_FALSE(bad.has_value());
  // Offset 2 is the end of the two-byte pattern, where the parenthesis was still open.
  EXPECT_EQ(bad.error().message(), "PCRE2: error compiling pattern at offset 2: missing closing parenthesis");
}

// Only letters that stand for text count as upper case. Escapes, property names, group names,
// inline flags and POSIX class names do not, whereas letters between \Q and \E do.
TEST(Matchers, SmartCaseRule) {
  EXPECT_FALSE(patterns_have_uppercase({"foo", "\\Sbar\\W\\p{Lu}\\x{41}"}, false));
  EXPECT_TRUE(patterns_have_uppercase({"foo", "Bar"}, false));
  EXPECT_TRUE(patterns_have_uppercase({"\\QA\\E"}, false));
  EXPECT_TRUE(patterns_have_uppercase({"\xC3\x89"}, false));  // É
  EXPECT_FALSE(patterns_have_uppercase({"(?P<Up>x)(?U)[[:upper:]]"}, false));
  EXPECT_TRUE(patterns_have_uppercase({"\\W"}, true));  // literal text
}

TEST(Matchers, EscapedLiteralsReadTheSameInBothEngines) {
  // The length is given because the text holds a NUL byte, at which a string built from a bare
  // literal would end. With the two bytes of the last letter it is 34 bytes long, so the match
  // below is 2..36.
  const std::string text = std::string("a.b*c(d)[e]{f}|g^h$i\\j?k+l#m n\0o", 32) + "\xC3\xA9";
  MatcherConfig c;
  for (auto engine : {Engine::Default, Engine::Pcre2}) {
    auto m = build(engine, {escape_literal(text)}, c);
    EXPECT_EQ(*m->find_at("xx" + text, 0), (Match{2, 2 + text.size()}));
  }
}

}  // namespace
}  // namespace ravlin::tovik::grep
