#include "secrets/regex_syntax.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <toml++/toml.h>

#include <random>

#include "reference.hpp"
#include "secrets/secret_scanner.hpp"

namespace ravlin::secrets::regex_syntax {
namespace {

bool re2_accepts(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return RE2(pattern, options).ok();
}

// The parser decides validity as RE2 does; a disagreement would let the
// rewrite or the analysis work on a pattern the engine reads differently.
TEST(RegexSyntax, AcceptsWhatRe2Accepts) {
  const char* patterns[] = {
      "a",           "",
      "a|",          "|",
      "(|a)",        "()",
      "(?:)",        "a*?",
      "a{2}?",       "a{2,}",
      "a{2,5}",      "a{,2}",
      "x{",          "x{1",
      "x{a}",        "\\Qa.b",
      "\\Qa\\Eb*",   "[]a]",
      "[^]a]",       "[a-]",
      "[-a]",        "[a-b-c]",
      "[\\d-z]",     "[\\-]",
      "[\\pL]",      "[\\p{Greek}-z]",
      "[[:alpha:]]", "[[:^space:]x]",
      "[[]",         "\\pN",
      "\\p{^L}",     "\\P{^L}",
      "\\p{Greek}",  "\\x41",
      "\\x{10FFFF}", "\\0",
      "\\012",       "\\12",
      "\\_",         "\\-",
      "\\ ",         "\\#",
      "\\C",         "(?i)a(?-i:b)",
      "(?i-s:a.)",   "(?)",
      "(?U)a*",      "(?P<n1>x)",
      "^*",          "$+",
      "\\b*",        "a**",
      "a{2}{3}",     "a{2}*",
      "{2}",         "a|*",
      "(?i)*",       "a{1001}",
      "a{1000}",     "(a{100}){20}",
      "x{2,1}",      "[[:foo:]]",
      "[[:alpha:]",  "[a-\\d]",
      "[z-a]",       "\\pX",
      "\\8",         "\\1",
      "\\é",         "[\\b]",
      "(?=a)",       "(?<=a)",
      "(?!a)",       "(?<!a)",
      "(?<n>a)",     "(?P=n)",
      "(?i-)a",      "(?x)a",
      "\\Z",         "[\\Q]",
      "\\x{110000}", "\\x4",
      "\\",          "a)",
      "(a",          "[a",
      "\\cA",        "\\e",
      "\\G",         "\\h",
      "\\K",         "\\R",
      "\\N",         "\\k",
      "\\o{12}",     "a\xff",
  };
  for (const char* p : patterns) {
    EXPECT_EQ(parse(p).has_value(), re2_accepts(p)) << "pattern: " << p;
  }
}

TEST(RegexSyntax, ParsesEveryCompiledInRule) {
  auto doc = toml::parse(secret_scanner::compiled_in_rules());
  int checked = 0;
  for (const auto& node : *doc["rules"].as_array()) {
    auto regex = (*node.as_table())["regex"].value<std::string>();
    if (!regex) continue;
    EXPECT_TRUE(parse(*regex)) << *regex;
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

TEST(RegexSyntax, NodesCarryTheirByteSpans) {
  auto tree = parse("a\\d[x\\wy]{2,3}(?P<k>\\b)");
  ASSERT_TRUE(tree) << tree.error().message();
  ASSERT_EQ(tree->kind, Node::Kind::Concat);
  const auto& items = tree->children;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].span, (Span{0, 1}));
  EXPECT_EQ(items[1].kind, Node::Kind::Perl);
  EXPECT_EQ(items[1].span, (Span{1, 3}));
  ASSERT_EQ(items[2].kind, Node::Kind::Repeat);
  EXPECT_EQ(items[2].span, (Span{3, 14}));
  EXPECT_EQ(items[2].min, 2);
  EXPECT_EQ(items[2].max, 3);
  const Node& cls = items[2].children.front();
  ASSERT_EQ(cls.kind, Node::Kind::Class);
  ASSERT_EQ(cls.items.size(), 3u);
  EXPECT_EQ(cls.items[1].kind, ClassItem::Kind::Perl);
  EXPECT_EQ(cls.items[1].span, (Span{5, 7}));
  ASSERT_EQ(items[3].kind, Node::Kind::Group);
  EXPECT_EQ(items[3].capture, 1);
  EXPECT_EQ(items[3].name, "k");
  EXPECT_EQ(items[3].children.front().span, (Span{20, 22}));
}

TEST(RegexSyntax, FlagsHoldToTheEndOfTheirGroup) {
  auto tree = parse("a(?i)b|c(?s:.)(d).");
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->kind, Node::Kind::Alternation);
  const auto& first = tree->children[0].children;
  EXPECT_FALSE(first[0].fold_case);
  EXPECT_TRUE(first[1].fold_case);
  const auto& second = tree->children[1].children;
  EXPECT_TRUE(second[0].fold_case);  // (?i) reaches across the alternation
  EXPECT_TRUE(second[1].children.front().dot_newline);
  EXPECT_FALSE(second[3].dot_newline);
}

// "?" after a repetition makes it lazy, and (?U) swaps the two meanings.
TEST(RegexSyntax, RepetitionsKnowWhetherTheyAreGreedy) {
  const struct {
    const char* pattern;
    bool greedy;
  } cases[] = {
      {"a*", true},
      {"a*?", false},
      {"a+?", false},
      {"a??", false},
      {"a{0,5}", true},
      {"a{0,5}?", false},
      {"(?U)a*", false},
      {"(?U)a*?", true},
      {"(?U)a{2,}", false},
      {"(?U:a{2}?)", true},
      {"[\\w.-]{0,50}?", false},
  };
  for (const auto& c : cases) {
    auto tree = parse(c.pattern);
    ASSERT_TRUE(tree) << c.pattern;
    const Node* n = &*tree;
    while (n->kind == Node::Kind::Group) n = &n->children.front();
    ASSERT_EQ(n->kind, Node::Kind::Repeat) << c.pattern;
    EXPECT_EQ(n->greedy, c.greedy) << c.pattern;
  }
}

TEST(RegexSyntax, LookAroundOnlyOnRequest) {
  EXPECT_FALSE(parse("(?<=a)b"));
  auto tree = parse("(?<=a)b(?!c)", {.allow_lookaround = true});
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->children.size(), 3u);
  EXPECT_EQ(tree->children[0].kind, Node::Kind::LookAround);
  EXPECT_EQ(tree->children[0].look, LookKind::Behind);
  EXPECT_EQ(tree->children[2].look, LookKind::NegativeAhead);
}

bool full_match(const std::string& text, const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  EXPECT_TRUE(re.ok()) << pattern << ": " << re.error();
  return RE2::FullMatch(text, re);
}

TEST(PrefixPattern, MatchesThePrefixesOfMatchesAndNothingElse) {
  struct Case {
    const char* pattern;
    std::vector<std::string> prefixes;
    std::vector<std::string> others;
  } cases[] = {
      {"abc", {"", "a", "ab", "abc"}, {"b", "abcd", "ac", "A"}},
      {"a{2,3}b", {"a", "aa", "aaa", "aab", "aaab"}, {"aaaa", "b", "ab"}},
      {"(?i)k\\d+", {"K", "k1", "K123"}, {"x", "k1x", "1"}},
      {"\\bfoo\\b|bar$", {"fo", "foo", "ba", "bar"}, {"o", "foox"}},
      {"x(?:ab|cd)*y", {"x", "xa", "xab", "xabc", "xabcdy"}, {"xb", "xaby y"}},
      {"[^\"]{3,}z", {"", "ab", "abcd", "abcz"}, {"a\"", "\""}},
      {"(?s:.){0,2}!", {"", "\n", "\n\n", "ab!"}, {"abc"}},
  };
  for (const auto& c : cases) {
    auto tree = parse(c.pattern);
    ASSERT_TRUE(tree) << c.pattern;
    auto prefixes = prefix_pattern(*tree, c.pattern);
    ASSERT_TRUE(prefixes) << c.pattern;
    for (const auto& p : c.prefixes) EXPECT_TRUE(full_match(p, *prefixes)) << c.pattern << " / " << p;
    for (const auto& o : c.others) EXPECT_FALSE(full_match(o, *prefixes)) << c.pattern << " / " << o;
  }
  auto look = parse("a(?=b)", {.allow_lookaround = true});
  ASSERT_TRUE(look);
  EXPECT_FALSE(prefix_pattern(*look, "a(?=b)"));
}

// For every rule of the default set: each prefix of a text the rule matches
// whole, cut between characters, is matched by its prefix pattern.
TEST(PrefixPattern, HoldsForEveryCompiledInRule) {
  auto doc = toml::parse(secret_scanner::compiled_in_rules());
  std::mt19937_64 rng(99);
  int checked = 0;
  for (const auto& node : *doc["rules"].as_array()) {
    auto regex = (*node.as_table())["regex"].value<std::string>();
    if (!regex) continue;
    auto tree = parse(*regex);
    ASSERT_TRUE(tree) << *regex;
    auto prefixes = prefix_pattern(*tree, *regex);
    ASSERT_TRUE(prefixes) << *regex;
    RE2::Options options;
    options.set_log_errors(false);
    RE2 whole(*regex, options), part(*prefixes, options);
    ASSERT_TRUE(part.ok()) << *regex << ": " << part.error();
    for (int round = 0; round < 20; ++round) {
      const std::string text = testing::sample(*tree, rng);
      if (!RE2::FullMatch(text, whole)) continue;
      ++checked;
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        if (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
          continue;  // inside a character
        ASSERT_TRUE(RE2::FullMatch(text.substr(0, cut), part)) << *regex << " / " << text.substr(0, cut);
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

}  // namespace
}  // namespace ravlin::secrets::regex_syntax
