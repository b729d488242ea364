#include "secrets/regex_engine.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

#include "reference.hpp"
#include "secrets/regex_syntax.hpp"
#include "secrets/secret_scanner.hpp"

namespace ravlin::secrets::regex_engine {
namespace {

Regex compiled(std::string_view pattern) {
  auto re = Regex::compile(pattern);
  EXPECT_TRUE(re) << pattern << ": " << (re ? "" : re.error().message());
  return std::move(*re);
}

std::optional<Match> first(const Regex& re, std::string_view text, std::size_t from, std::size_t to) {
  auto m = re.find(text, from, to);
  EXPECT_TRUE(m);
  return *m;
}

TEST(RegexEngine, Re2SyntaxRunsOnRe2AndLookAroundOnPcre2) {
  EXPECT_EQ(compiled("(?i)key=(\\w+)").backend(), Backend::Re2);
  EXPECT_EQ(compiled("(?<=k)ey").backend(), Backend::Pcre2);
  auto bad = Regex::compile("a{2}{3}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad repetition operator: {2}{3}");
  auto bad_look = Regex::compile("(?<=a+)b");  // PCRE2 has no variable-length look-behind
  ASSERT_FALSE(bad_look);
  EXPECT_NE(bad_look.error().message().find("lookbehind"), std::string::npos) << bad_look.error().message();
}

TEST(RegexEngine, GroupOneOnlyWhenItTookPart) {
  for (const char* pattern : {"a(b)?c|(x)", "(?<=-)a(b)?c|(?<=-)(x)"}) {
    Regex re = compiled(pattern);
    auto m = first(re, "-ac", 0, 3);
    ASSERT_TRUE(m) << pattern;
    EXPECT_EQ(m->whole, (Range{1, 3}));
    EXPECT_FALSE(m->group1) << pattern;
    m = first(re, "-abc", 0, 4);
    ASSERT_TRUE(m && m->group1);
    EXPECT_EQ(*m->group1, (Range{2, 3}));
  }
  EXPECT_FALSE(compiled("ab").has_group1());
}

// Anchors, word boundaries and look-around see the whole text, not the window.
TEST(RegexEngine, WindowsKeepTheWholeTextAsContext) {
  for (const char* pattern : {"\\bab\\b", "(?<![a-z])ab(?![a-z])"}) {
    Regex re = compiled(pattern);
    EXPECT_FALSE(first(re, "xab", 1, 3)) << pattern;
    EXPECT_FALSE(first(re, "abx", 0, 2)) << pattern;
    EXPECT_TRUE(first(re, "x ab y", 2, 4)) << pattern;
  }
  Regex end = compiled("a$");
  EXPECT_FALSE(first(end, "ab", 0, 1));
  EXPECT_TRUE(first(end, "ba", 0, 2));
}

TEST(RegexEngine, InvalidUtf8InTheTextMatchesNothingButDoesNotFail) {
  for (const char* pattern : {"k.y", "(?<=\\s)k.y"}) {
    Regex re = compiled(pattern);
    std::string text = " k\xffy k\xc3\xa9y";
    auto m = first(re, text, 0, text.size());
    ASSERT_TRUE(m) << pattern;
    EXPECT_EQ(m->whole.begin, 5u);
  }
}

TEST(RegexEngine, GivingUpIsAnError) {
  Regex re = compiled("(?=a)(a+)+$");
  std::string text(40, 'a');
  text += "!";
  auto m = re.find(text, 0, text.size());
  EXPECT_FALSE(m);
}

// A probe says no only when no match can start in its range, whatever
// follows the part of the text it looks at.
TEST(RegexEngine, ProbeSaysNoOnlyWhenNoMatchCanStart) {
  Regex re = compiled("k[a-z]*(\\d+)");
  ASSERT_TRUE(re.prepare_probe(3));
  const std::string text = "xx kkeeeeeeeee12 =k9 zzzzzz";
  struct Case {
    std::size_t from, end;
    bool may;
  } cases[] = {
      {0, text.size(), true},    // starts at 3
      {4, 9, true},              // cut off inside "keeee": a match may run on
      {5, text.size(), false},   // [5, 8] holds no k
      {19, text.size(), false},  // "9 zz"
      {17, 19, true},            // "=k", cut off after the k
      {17, text.size(), true},   // "k9"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(re.may_start_in(text, c.from, c.end), c.may) << c.from << " " << c.end;
    // A search of the whole text agrees where the probe says no.
    auto m = re.find(text, c.from);
    ASSERT_TRUE(m);
    if (!c.may) {
      EXPECT_TRUE(!*m || (*m)->whole.begin > c.from + 3) << c.from;
    }
  }
  // A multi-byte character cut in two still counts as the text going on.
  Regex fold = compiled("(?i)x[a-z]+!");
  ASSERT_TRUE(fold.prepare_probe(0));
  const std::string kelvin = "x\u212A\u212A!";
  for (std::size_t end = 1; end <= kelvin.size(); ++end) EXPECT_TRUE(fold.may_start_in(kelvin, 0, end)) << end;
  EXPECT_FALSE(fold.may_start_in("xy?", 0, 3));
  // A pattern whose prefixes would make a huge program is not probed; its
  // searches are then never skipped.
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "(";
  deep += "a";
  for (int i = 0; i < 400; ++i) deep += ")b";
  Regex nested = compiled(deep);
  EXPECT_FALSE(nested.prepare_probe(3));
  EXPECT_TRUE(nested.may_start_in("zzzz", 0, 4));
  // Look-around runs on PCRE2, which is not probed.
  Regex look = compiled("(?<=a)b+");
  EXPECT_FALSE(look.prepare_probe(3));
  EXPECT_FALSE(look.has_probe());
}

// The anchor test says no only where no match has its anchor within its
// reach: checked at every point of texts against anchored searches of the
// anchor pattern itself, for a plain pattern and one with a leading lazy
// run, whose anchor is where the rest of it starts.
TEST(RegexEngine, AnchorTestSaysNoOnlyWhereNoMatchIsAnchored) {
  struct Case {
    std::string pattern;
    std::string anchor_pattern;
    std::size_t reach;
  } cases[] = {
      {"\\bab[0-9]{3}\\b", "\\bab[0-9]{3}\\b", 0},
      {"\\bab[0-9]{3}\\b", "\\bab[0-9]{3}\\b", 2},
      {"(?i)[a-z_]{0,6}?key\\s*=\\s*([0-9]{4,})", "(?i)key\\s*=\\s*([0-9]{4,})", 0},
  };
  const std::string texts[] = {
      "ab123 xab123 ab12 ab1234 ab999", "my_key = 12345, KEY=1, the_key= 9876 keykey=00000",
      "\u212Aey=123456 and \u212Aey=1",  // KELVIN SIGN folds to k
  };
  for (const Case& c : cases) {
    Regex re = compiled(c.pattern);
    EXPECT_EQ(re.anchor_pattern(), c.anchor_pattern);
    EXPECT_FALSE(re.has_anchor_test());
    ASSERT_TRUE(re.prepare_anchor_test(c.reach));
    ASSERT_TRUE(re.has_anchor_test());
    // RE2 itself, anchored at each start with the whole text as context.
    const RE2 anchor(c.anchor_pattern);
    ASSERT_TRUE(anchor.ok());
    for (const std::string& text : texts) {
      for (std::size_t at = 0; at <= text.size(); ++at) {
        bool anchored = false;  // a match of the anchor pattern starts in [at - reach, at]
        for (std::size_t s = at - std::min(at, c.reach); s <= at && !anchored; ++s)
          anchored = anchor.Match(text, s, text.size(), RE2::ANCHOR_START, nullptr, 0);
        EXPECT_EQ(re.may_anchor_near(text, at), anchored) << c.pattern << " at " << at << " in " << text;
      }
    }
  }
  // Where no keyword goes on as the pattern wants, the test says no.
  Regex lead = compiled("(?i)[a-z_]{0,6}?key\\s*=\\s*([0-9]{4,})");
  ASSERT_TRUE(lead.prepare_anchor_test(0));
  const std::string text = "the_key = 12345 and key = 12";
  EXPECT_TRUE(lead.may_anchor_near(text, 4));
  EXPECT_FALSE(lead.may_anchor_near(text, 20));
  EXPECT_FALSE(lead.may_anchor_near(text, 0));
  EXPECT_TRUE(lead.may_anchor_near("\u212Aey=123456", 0));
  // Look-around runs on PCRE2, which has no anchor test: it never says no.
  Regex look = compiled("(?<=a)b+");
  EXPECT_FALSE(look.prepare_anchor_test(0));
  EXPECT_TRUE(look.may_anchor_near("zzz", 1));
}

// A pattern that begins with a lazy run of optional characters is searched
// by the rest after the run first: every window of every text gives the
// match, and the group, that RE2 gives for the whole pattern. The texts put
// keywords after runs of the run's characters shorter and longer than its
// bound, with letters of two and three bytes that fold to s and k inside
// the runs, and windows that start inside runs and end inside matches.
TEST(RegexEngine, PatternsWithALeadingLazyRunFindWhatRe2Finds) {
  std::vector<std::string> patterns = {
      "(?i)[\\w.-]{0,5}?(?:key|token)[ =:]{1,3}(\\w{3,8})",
      "[\\w.-]{0,4}?(?i:[\\w.-]{0,4}?(?:tok))(x|$)",
      "[a-z]{0,3}?b",
      "x{0,4}?x+",
      // Greedy runs and runs of required characters, which keep the plain
      // search.
      "[a-z]{0,3}(b|ab)",
      "(?U)[a-z]{0,3}?(b|ab)",
      "[a-z]{1,3}?(b|kb)",
      "(?i)[\\w]{2,4}?(?:key|s)",
      "(?i)[a-z]{0,6}?s{2}(k*)",
      "\\C{0,4}?ab",
      "(?s:.{0,3}?)$",
      ".{0,6}?\\bkey\\b(.?)",
      "(?i)[\\w.-]{0,50}?(?:access|auth|(?-i:[Aa]pi|API)|key|secret|token)(?:[ \\t\\w.-]{0,20})[\\s'\"]{0,3}"
      "(?:=|>|:{1,3}=|\\|\\||:|=>|\\?=|,)[\\x60'\"\\s=]{0,5}([\\w.=-]{10,150}|[a-z0-9][a-z0-9+/]{11,}={0,3})"
      "(?:[\\x60'\"\\s;]|\\\\[nr]|$)",
  };
  const char* pieces[] = {"a",          "b",      "x",
                          "k",          "s",      "S",
                          "K",          "key",    "KEY",
                          "token",      "tok",    "api",
                          "Api",        "=",      ": ",
                          "\"",         " ",      "\n",
                          "_",          ".",      "-",
                          "\u212A",     "\u017F", "abcdefghij",
                          "0123456789", "ss",     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
  std::mt19937_64 rng(11);
  int matches = 0;
  for (const std::string& pattern : patterns) {
    const Regex re = compiled(pattern);
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(16 << 20);
    const RE2 plain(pattern, options);
    ASSERT_TRUE(plain.ok()) << pattern;
    for (int round = 0; round < 3000; ++round) {
      // Every tenth text long enough to hold dozens of places where what
      // follows the run may start.
      std::string text;
      const int n = static_cast<int>(round % 10 == 0 ? 40 + rng() % 200 : rng() % 14);
      for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
      const std::size_t from = text.empty() ? 0 : rng() % (text.size() + 1);
      const std::size_t to = from + (text.size() == from ? 0 : rng() % (text.size() - from + 1));
      auto got = re.find(text, from, to);
      ASSERT_TRUE(got) << pattern;
      re2::StringPiece sub[2];
      const bool want = plain.Match(text, from, to, RE2::UNANCHORED, sub, 2);
      ASSERT_EQ(got->has_value(), want) << pattern << " in " << text << " [" << from << ", " << to << ")";
      if (!want) continue;
      const auto at = [&](const re2::StringPiece& p) { return static_cast<std::size_t>(p.data() - text.data()); };
      const Match& m = **got;
      EXPECT_EQ(m.whole, (Range{at(sub[0]), at(sub[0]) + sub[0].size()}))
          << pattern << " in " << text << " [" << from << ", " << to << ")";
      if (sub[1].data() == nullptr) {
        EXPECT_FALSE(m.group1.has_value()) << pattern << " in " << text;
      } else {
        ASSERT_TRUE(m.group1.has_value()) << pattern << " in " << text;
        EXPECT_EQ(*m.group1, (Range{at(sub[1]), at(sub[1]) + sub[1].size()})) << pattern << " in " << text;
      }
      ++matches;
    }
  }
  EXPECT_GT(matches, 1800);
}

// Group 1 of a match is what RE2 itself gives for it, for every rule of the
// default set that RE2 runs, on texts its pattern describes placed in
// surroundings of every kind (line ends, word characters, the text's edges,
// letters that fold to k and s): the faster way to the group never changes a
// secret's bounds.
TEST(RegexEngine, GroupOneIsRe2sOwnForEveryDefaultRule) {
  const auto scanner = secret_scanner::SecretScanner::from_toml(secret_scanner::compiled_in_rules());
  const char* around[] = {"", " ", "\n", "x", "=", "\"", "_", "\u212A", "API_KEY: ", "token=", "\t\t"};
  std::mt19937_64 rng(7);
  int checked = 0;
  for (const auto& rule : scanner.rules()) {
    const Regex& re = rule.regex;
    if (re.backend() != Backend::Re2 || !re.has_group1()) continue;
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(16 << 20);
    const RE2 plain(re.pattern(), options);
    ASSERT_TRUE(plain.ok()) << rule.id;
    auto tree = regex_syntax::parse(re.pattern(), {.allow_lookaround = true});
    ASSERT_TRUE(tree) << rule.id;
    for (int round = 0; round < 40; ++round) {
      std::string text = around[rng() % std::size(around)];
      for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) {
        text += testing::sample(*tree, rng);
        text += around[rng() % std::size(around)];
      }
      std::size_t from = 0;
      while (from <= text.size()) {
        auto got = re.find(text, from);
        ASSERT_TRUE(got) << rule.id;
        re2::StringPiece sub[2];
        const bool want = plain.Match(text, from, text.size(), RE2::UNANCHORED, sub, 2);
        ASSERT_EQ(got->has_value(), want) << rule.id << " in " << text;
        if (!want) break;
        const auto at = [&](const re2::StringPiece& p) { return static_cast<std::size_t>(p.data() - text.data()); };
        const Match& m = **got;
        ASSERT_EQ(m.whole, (Range{at(sub[0]), at(sub[0]) + sub[0].size()})) << rule.id << " in " << text;
        if (sub[1].data() == nullptr) {
          EXPECT_FALSE(m.group1.has_value()) << rule.id << " in " << text;
        } else {
          ASSERT_TRUE(m.group1.has_value()) << rule.id << " in " << text;
          EXPECT_EQ(*m.group1, (Range{at(sub[1]), at(sub[1]) + sub[1].size()})) << rule.id << " in " << text;
        }
        ++checked;
        from = m.whole.end > m.whole.begin ? m.whole.end : m.whole.end + 1;
      }
    }
  }
  EXPECT_GT(checked, 3000);
}

}  // namespace
}  // namespace ravlin::secrets::regex_engine
