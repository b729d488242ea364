#include "secrets/keyword_prefilter.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <random>

#include "reference.hpp"
#include "secrets/regex_syntax.hpp"
#include "secrets/secret_scanner.hpp"

namespace ravlin::secrets::keyword_prefilter {
namespace {

using secret_scanner::SecretScanner;

std::vector<std::string> texts(const std::vector<Keyword>& set) {
  std::vector<std::string> out;
  for (const Keyword& k : set) out.push_back(k.is_run() ? "<run " + std::to_string(k.min_run) + ">" : k.text);
  return out;
}

TEST(KeywordPrefilter, AnalysisFindsKeywordsAndReach) {
  struct Case {
    const char* pattern;
    std::vector<std::string> keywords;
    std::optional<std::size_t> max_bytes;
    std::optional<std::size_t> max_newlines;
  } cases[] = {
      {"abc", {"abc"}, 3, 0},
      {"(?i)AbC", {"abc"}, 3, 0},
      {"x{3}", {"xxx"}, 3, 0},
      {"foo|barbaz", {"barbaz", "foo"}, 6, 0},
      {"a|bc", {}, 2, 0},  // a one-letter keyword would match nearly everywhere
      {"(?i)secret\\s*=\\s*(\\w{8,})", {"secret"}, std::nullopt, std::nullopt},
      {"[0-9a-f]{40}", {"<run 40>"}, 40, 0},
      {"tok_[a-z]{4}\\n?", {"tok_"}, 9, 1},
      {"(?s)BEGIN.{0,3}END", {"begin"}, 20, 3},
      {"\\bkey\\b", {"key"}, 3, 0},
      {"x\u00e9{2}", {"x\u00e9\u00e9"}, 5, 0},
      {"(?=abc)abcd", {"abcd"}, 4, 0},
      {"\\1x", {}, std::nullopt, std::nullopt},  // not modelled
      {"(unclosed", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Footprint fp = analyze(c.pattern);
    EXPECT_EQ(texts(fp.keywords), c.keywords) << c.pattern;
    EXPECT_EQ(fp.max_bytes, c.max_bytes) << c.pattern;
    EXPECT_EQ(fp.max_newlines, c.max_newlines) << c.pattern;
  }
}

TEST(KeywordPrefilter, ReachCountsTheBytesBeforeTheKeyword) {
  Footprint fp = analyze("[\\w.-]{0,50}?(?:token|secret)(?:[ \\t\\w.-]{0,20})[=:]\\s*([a-z0-9]{10,})");
  EXPECT_EQ(texts(fp.keywords), (std::vector<std::string>{"secret", "token"}));
  EXPECT_EQ(fp.reach, 50u);
  EXPECT_FALSE(fp.max_bytes);
  // A keyword required by both sides of an alternation in different places.
  fp = analyze("kind:\\s*secret(?s:.){0,9}data:|data:\\s*x(?s:.){0,9}kind:");
  EXPECT_EQ(texts(fp.keywords), (std::vector<std::string>{"data:", "kind:"}));
  EXPECT_EQ(fp.reach, 0u);
}

TEST(KeywordPrefilter, ScanPlansSkipsAndWindows) {
  KeywordIndex index(
      {analyze("abc"), analyze("(?i)secret\\s*=\\s*(\\w{8,})"), analyze("[0-9a-f]{12}"), analyze("a|bc")});
  std::string text = std::string(1000, '.') + "xxABCxx" + std::string(1000, '.') + "0123456789fedcba";
  auto scan = index.scan(text);
  SearchPlan p = scan.plan(0);
  ASSERT_EQ(p.mode, SearchPlan::Mode::Windows);
  ASSERT_EQ(p.ranges.size(), 1u);
  EXPECT_LE(p.ranges[0].begin, 1002u);
  EXPECT_GE(p.ranges[0].end, 1005u);
  EXPECT_LT(p.ranges[0].end - p.ranges[0].begin, 10u);
  EXPECT_EQ(scan.plan(1).mode, SearchPlan::Mode::Skip);
  p = scan.plan(2);
  ASSERT_EQ(p.mode, SearchPlan::Mode::Windows);
  ASSERT_EQ(p.ranges.size(), 1u);
  EXPECT_LE(p.ranges[0].begin, 2007u);
  EXPECT_EQ(p.ranges[0].end, text.size());
  EXPECT_EQ(scan.plan(3).mode, SearchPlan::Mode::Everywhere);
}

// A long text is walked by the automaton in stretches on several threads.
// Wherever the cuts between them fall (the text is shifted over a whole
// period of its keywords, two bytes at a time, which puts a cut inside
// every keyword once), every occurrence, whether written in ASCII or
// through a letter that folds to k, lies inside a window of the plan.
TEST(KeywordPrefilter, KeywordsAcrossTheCutsOfALongTextAreFound) {
  KeywordIndex index({analyze("(?i)key=\\w{4}")});
  constexpr std::size_t kPeriod = 300;  // far enough apart that windows stay apart
  const std::string forms[] = {"key=abcd", "\u212Aey=abcd"};
  std::string unit;
  for (int k = 0; k < 2; ++k) unit += forms[k] + std::string(kPeriod - forms[k].size(), '.');
  std::string body;
  while (body.size() < 1100 * 1024) body += unit;
  for (std::size_t shift = 0; shift < 2 * kPeriod; shift += 2) {
    const std::string text = std::string(shift, '.') + body;
    const SearchPlan p = index.scan(text).plan(0);
    ASSERT_EQ(p.mode, SearchPlan::Mode::Windows);
    std::size_t r = 0, found = 0;
    for (std::size_t at = shift; at < text.size(); at += kPeriod) {
      const std::size_t length = forms[found++ % 2].size();
      while (r < p.ranges.size() && p.ranges[r].end < at + length) ++r;
      ASSERT_TRUE(r < p.ranges.size() && p.ranges[r].begin <= at) << "shift " << shift << ", occurrence at " << at;
    }
    EXPECT_EQ(p.ranges.size(), found) << "shift " << shift;
  }
}

// A short text is walked in a few parts side by side. Wherever a keyword
// lies in texts of several lengths (at every offset, so across each cut
// between parts, one of 32 bytes across two of them), written in ASCII or
// through a letter that folds to k, the plan holds a window around it.
TEST(KeywordPrefilter, KeywordsAcrossThePartsOfAShortTextAreFound) {
  struct Case {
    std::string pattern;
    std::string form;  // an occurrence that matches
  };
  const Case cases[] = {
      {"(?i)key=\\w{4}", "key=abcd"},
      {"(?i)key=\\w{4}", "\u212Aey=abcd"},
      {"abcdefghijklmnopqrstuvwxyz012345\\d", "abcdefghijklmnopqrstuvwxyz0123459"},
  };
  for (const Case& c : cases) {
    KeywordIndex index({analyze(c.pattern)});
    for (std::size_t length : {64, 65, 100, 131, 200, 257, 1500}) {
      for (std::size_t at = 0; at + c.form.size() <= length; ++at) {
        std::string text(length, '.');
        text.replace(at, c.form.size(), c.form);
        const SearchPlan p = index.scan(text).plan(0);
        ASSERT_EQ(p.mode, SearchPlan::Mode::Windows) << c.form << " at " << at << " of " << length;
        ASSERT_TRUE(std::any_of(p.ranges.begin(), p.ranges.end(),
                                [&](const auto& r) { return r.begin <= at && at + c.form.size() <= r.end; }))
            << c.form << " at " << at << " of " << length;
      }
    }
  }
}

// A keyword test leaves out the occurrences it turns down, one by one; an
// occurrence that may start at several places (keywords met again and again,
// runs) is kept whatever the test says.
TEST(KeywordPrefilter, AKeywordTestLeavesOutTheOccurrencesItTurnsDown) {
  KeywordIndex index({analyze("(?i)secret\\s*=\\s*(\\w{8,})"), analyze("[0-9a-f]{12}")});
  const std::string text = std::string(900, '.') + "secret=1" + std::string(900, '.') + "SECRET = abcdefgh" +
                           std::string(900, '.') + "0123456789ab" + std::string(900, '.');
  auto scan = index.scan(text);
  const std::size_t second = text.find("SECRET");
  std::vector<std::size_t> asked;
  SearchPlan p = scan.plan(0, [&](std::size_t start) {
    asked.push_back(start);
    return start == second;
  });
  EXPECT_EQ(asked, (std::vector<std::size_t>{900, second}));
  // The rule's matches start at its keyword.
  ASSERT_EQ(p.mode, SearchPlan::Mode::Starts);
  ASSERT_EQ(p.ranges.size(), 1u);
  EXPECT_LE(p.ranges[0].begin, second);
  EXPECT_GE(p.ranges[0].end, second);
  EXPECT_EQ(scan.plan(0).ranges.size(), 2u);
  EXPECT_EQ(scan.plan(0, [](std::size_t) { return false; }).mode, SearchPlan::Mode::Skip);
  // The run of twelve hex digits is one start, a longer run several.
  EXPECT_EQ(scan.plan(1, [](std::size_t) { return false; }).mode, SearchPlan::Mode::Skip);
  const std::string long_run = std::string(900, '.') + "0123456789abcdef" + std::string(900, '.');
  auto longer = index.scan(long_run);
  EXPECT_EQ(longer.plan(1, [](std::size_t) { return false; }).mode, SearchPlan::Mode::Windows);
  // Occurrences met over and over are joined into one, which is kept.
  std::string dense;
  for (int i = 0; i < 200; ++i) dense += "secret ";
  EXPECT_EQ(index.scan(dense).plan(0, [](std::size_t) { return false; }).mode, SearchPlan::Mode::Starts);
}

// KELVIN SIGN folds to k and LONG S to s: "\u212Aey" matches (?i)key. Text
// keywords are found through them as through the ASCII letters: a rule is
// searched around such an occurrence only, however many there are, and a
// keyword that does not occur even with them folded lets its rule go.
TEST(KeywordPrefilter, FoldedLettersOutsideAsciiAreSearchedAround) {
  KeywordIndex index({analyze("(?i)key=\\w+"), analyze("(?i)mon=\\w+"), analyze("(?i)secret=\\w{4}")});
  EXPECT_EQ(index.scan("nothing here").plan(0).mode, SearchPlan::Mode::Skip);
  const std::string text = std::string(3000, '.') + "\n\u212Aey=abc\n" + std::string(3000, '.') + "\nmon=x\n";
  auto scan = index.scan(text);
  SearchPlan p = scan.plan(0);
  ASSERT_EQ(p.mode, SearchPlan::Mode::Windows);
  ASSERT_EQ(p.ranges.size(), 1u);
  EXPECT_LE(p.ranges[0].begin, 3001u);
  EXPECT_GE(p.ranges[0].end, 3001u + 9);
  EXPECT_LT(p.ranges[0].end - p.ranges[0].begin, 100u);
  EXPECT_EQ(scan.plan(1).mode, SearchPlan::Mode::Windows);
  EXPECT_EQ(scan.plan(2).mode, SearchPlan::Mode::Skip);
  const auto candidates = scan.candidates();
  EXPECT_EQ(std::vector<std::size_t>(candidates.begin(), candidates.end()), (std::vector<std::size_t>{0, 1}));

  std::string many;
  for (int i = 0; i < 100; ++i) many += "\u017F ";
  many += "mon=x";
  auto crowded = index.scan(many);
  EXPECT_EQ(crowded.plan(0).mode, SearchPlan::Mode::Skip);
  EXPECT_EQ(crowded.plan(1).mode, SearchPlan::Mode::Windows);
  EXPECT_EQ(crowded.plan(2).mode, SearchPlan::Mode::Skip);

  // Many occurrences through folded letters, far apart: each is searched
  // around, and nothing else is.
  std::string dense;
  std::vector<std::size_t> kelvins, long_s;
  for (int i = 0; i < 200; ++i) {
    dense += std::string(300, '.');
    kelvins.push_back(dense.size());
    dense += "\u212Aey=x ";
    long_s.push_back(dense.size());
    dense += "\u017Fecret=abcd\n";
  }
  auto folded = index.scan(dense);
  for (const auto& [rule, starts] : {std::pair{0, kelvins}, std::pair{2, long_s}}) {
    SearchPlan q = folded.plan(static_cast<std::size_t>(rule));
    ASSERT_EQ(q.mode, SearchPlan::Mode::Windows) << rule;
    std::size_t covered = 0;
    for (const auto& r : q.ranges) covered += r.end - r.begin;
    EXPECT_LT(covered, dense.size() / 2) << rule;
    for (std::size_t at : starts) {
      EXPECT_TRUE(std::any_of(q.ranges.begin(), q.ranges.end(),
                              [&](const auto& r) { return r.begin <= at && at + 9 <= r.end; }))
          << rule << " at " << at;
    }
  }
}

// In a long text a letter that folds to k or s is looked at again with it
// folded, and only the bytes around it are: a text of megabytes holding
// three of them walks a few hundred bytes a second time, and finds the
// keywords through them as through the letters they fold to.
TEST(KeywordPrefilter, AroundFoldingLettersOnlyIsTheTextWalkedAgain) {
  KeywordIndex index({analyze("(?i)key=\\w{4}"), analyze("(?i)secret: \\w{4}")});
  std::string text;
  while (text.size() < 4 * 1024 * 1024) text += "key=abcd .......... other words, ";
  const std::size_t places[] = {1000, text.size() / 2, text.size() - 1000};
  const std::string forms[] = {"\u212Aey=wxyz", "\u017Fecret: wxyz", "\u017Fecret: \u212Aey=wxyz"};
  for (std::size_t k = 0; k < 3; ++k) text.insert(places[k], " " + forms[k] + " ");
  const auto scan = index.scan(text);
  EXPECT_GT(scan.refolded_bytes(), 0u);
  EXPECT_LT(scan.refolded_bytes(), 3 * 300u);
  const SearchPlan secret = scan.plan(1);
  ASSERT_EQ(secret.mode, SearchPlan::Mode::Windows);
  ASSERT_EQ(secret.ranges.size(), 2u);
  EXPECT_LE(secret.ranges[0].begin, places[1] + 1);
  EXPECT_GE(secret.ranges[0].end, places[1] + 1 + forms[1].size());
  EXPECT_LE(secret.ranges[1].begin, places[2] + 1);
  EXPECT_GE(secret.ranges[1].end, places[2] + 1 + forms[2].size());
  const SearchPlan key = scan.plan(0);
  ASSERT_EQ(key.mode, SearchPlan::Mode::Windows);
  for (std::size_t k : {0, 2}) {
    const std::size_t at = places[k] + 1 + (k == 2 ? std::string("\u017Fecret: ").size() : 0);
    EXPECT_TRUE(std::any_of(key.ranges.begin(), key.ranges.end(),
                            [&](const auto& r) { return r.begin <= at && at + 10 <= r.end; }))
        << "kelvin sign at " << at;
  }
}

// A long text's runs of bytes and line feeds are found by stretches on
// several threads. Runs that end, start or lie across the places where the
// stretches meet, and keywords on lines that end there, get the windows
// they would get anywhere else: a run's own bytes, the rest of a keyword's
// line; a rule whose only runs lie across such places is searched.
TEST(KeywordPrefilter, RunsAndLinesAcrossTheStretchesOfALongTextAreFound) {
  KeywordIndex index({analyze("[0-9a-f]{40}"), analyze("token=[^\\n]*")});
  constexpr std::size_t kBytes = 4 * 1024 * 1024 + 12345;
  constexpr std::size_t kStretches = 8;  // the most threads a text of 4 MiB is walked by
  const std::string run(48, 'c');
  for (const std::ptrdiff_t offset : {-48, -47, -24, -11, -10, -9, -1, 0, 1}) {
    std::string text(kBytes, '.');
    std::vector<std::size_t> runs, tokens;
    for (std::size_t j = 1; j < kStretches; ++j) {
      const auto at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(j * (kBytes / kStretches)) + offset);
      if (j % 2 == 0) {
        runs.push_back(at);
        text.replace(at, run.size(), run);
      } else {
        // The line ends 10 bytes after the keyword starts, and the one before
        // it a long way before.
        tokens.push_back(at);
        text.replace(at, 6, "token=");
        text[at + 10] = '\n';
        text[at - 5000] = '\n';
      }
    }
    const auto scan = index.scan(text);
    const auto candidates = scan.candidates();
    EXPECT_EQ(std::vector<std::size_t>(candidates.begin(), candidates.end()), (std::vector<std::size_t>{0, 1}));
    const SearchPlan by_runs = scan.plan(0);
    ASSERT_EQ(by_runs.mode, SearchPlan::Mode::Windows);
    ASSERT_EQ(by_runs.ranges.size(), runs.size()) << offset;
    for (std::size_t k = 0; k < runs.size(); ++k)
      EXPECT_EQ(by_runs.ranges[k], (regex_engine::Range{runs[k], runs[k] + run.size()})) << offset;
    const SearchPlan by_lines = scan.plan(1);
    ASSERT_EQ(by_lines.mode, SearchPlan::Mode::Windows);
    ASSERT_EQ(by_lines.ranges.size(), tokens.size()) << offset;
    for (std::size_t k = 0; k < tokens.size(); ++k)
      EXPECT_EQ(by_lines.ranges[k], (regex_engine::Range{tokens[k], tokens[k] + 10})) << offset;
  }
}

// The prefilter must never change a result: for text around samples of
// every rule (several per text, so that the secrets of several rules meet),
// the scanner agrees with a search of every rule everywhere.
TEST(KeywordPrefilter, NeverChangesWhatTheScannerFinds) {
  const SecretScanner scanner = SecretScanner::from_toml(secret_scanner::compiled_in_rules());
  std::vector<regex_syntax::Node> trees;
  for (const std::string& id : scanner.rule_ids()) {
    auto tree = regex_syntax::parse(scanner.rule_regex(id)->pattern(), {.allow_lookaround = true});
    ASSERT_TRUE(tree) << id;
    trees.push_back(std::move(*tree));
  }
  const char* glue[] = {" ", "\n", "=", "\"", "x", "", ": ", "\n\n  ", "token ", "-", "'", "\t", "API_KEY="};
  std::mt19937_64 rng(20240611);
  int redacted = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < trees.size(); ++i) {
      std::string text = glue[rng() % std::size(glue)];
      for (int part = 0; part < 3; ++part) {
        const auto& tree = part == 0 ? trees[i] : trees[rng() % trees.size()];
        text += testing::sample(tree, rng);
        text += glue[rng() % std::size(glue)];
      }
      auto [got, changed] = scanner.redact_string(text);
      auto [want, want_changed] = testing::reference_redact(scanner, text);
      ASSERT_EQ(got, want) << "rule " << scanner.rule_ids()[i] << ", text: " << text;
      ASSERT_EQ(changed, want_changed);
      redacted += changed;
    }
  }
  // Most samples are secrets; the comparison is only worth something if so.
  EXPECT_GT(redacted, static_cast<int>(trees.size()));
}

}  // namespace
}  // namespace ravlin::secrets::keyword_prefilter
