#include "evolve/search_docs/fuzzy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <string_view>

namespace ravlin::evolve::search_docs::fuzzy {
namespace {

// The scoring rules, applied to every alignment of the term in the text:
// the best score, or nothing when there is no alignment.
std::optional<int> best_by_enumeration(std::string_view text, std::string_view term) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  const bool ignore_case = std::none_of(term.begin(), term.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  const auto bonus = [&](std::size_t i) {
    if (i == 0) return 8;
    if (!word(text[i - 1]) && word(text[i])) return 7;
    if (text[i - 1] >= 'a' && text[i - 1] <= 'z' && text[i] >= 'A' && text[i] <= 'Z') return 6;
    return 0;
  };
  std::optional<int> best;
  std::vector<std::size_t> at;
  std::function<void(std::size_t, std::size_t)> place = [&](std::size_t j, std::size_t from) {
    if (j == term.size()) {
      int score = 0;
      for (std::size_t k = 0; k < at.size(); ++k) {
        score += 16 + bonus(at[k]) * (k == 0 ? 2 : 1) - (ignore_case && text[at[k]] != term[k] ? 2 : 0);
        if (k > 0) score += at[k] == at[k - 1] + 1 ? 4 : -3 - static_cast<int>(at[k] - at[k - 1] - 2);
      }
      if (!best || score > *best) best = score;
      return;
    }
    for (std::size_t i = from; i < text.size(); ++i) {
      if ((ignore_case ? lower(text[i]) : text[i]) != term[j]) continue;
      at.push_back(i);
      place(j + 1, i + 1);
      at.pop_back();
    }
  };
  place(0, 0);
  return best;
}

// `min_size` to `min_size + spread - 1` bytes drawn from `letters`.
std::string random_text(std::mt19937& rng, std::string_view letters, std::size_t min_size, std::size_t spread) {
  std::string text(min_size + rng() % spread, ' ');
  for (char& c : text) c = letters[rng() % letters.size()];
  return text;
}

TEST(FuzzyMatcher, FindsTheBestAlignment) {
  std::mt19937 rng(20240611);
  const std::string alphabet = "aAbBc._- ";
  const std::string_view term_letters = "abcAB";
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_text(rng, alphabet, 0, 16);
    const std::string term = random_text(rng, round % 2 == 0 ? term_letters.substr(0, 3) : term_letters, 1, 4);
    EXPECT_EQ(Pattern(term).score(text), best_by_enumeration(text, term)) << "'" << term << "' in '" << text << "'";
  }
}

// The search skips fuzzy matching where even the best possible score could
// not change its answer: no text may score a term higher, and the bound is
// reached (a looser one would only make the search slower).
TEST(FuzzyMatcher, NoTextScoresATermAboveItsMaximum) {
  std::mt19937 rng(20261218);
  const std::string alphabet = "aAbBc._- 9";
  const std::string term_letters = "abcAB-.9";
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_text(rng, alphabet, 0, 16);
    const std::string term = random_text(rng, term_letters, 1, 5);
    const auto best = best_by_enumeration(text, term);
    if (best) {
      EXPECT_LE(*best, Pattern(term).max_score()) << "'" << term << "' in '" << text << "'";
    }
  }
  EXPECT_EQ(Pattern("").max_score(), 0);
  EXPECT_EQ(Pattern("a").score("a"), Pattern("a").max_score());
  EXPECT_EQ(Pattern("-a").score("-a"), Pattern("-a").max_score());
}

TEST(FuzzyMatcher, Examples) {
  // After a separator, at the start, at a case step; a case mismatch costs.
  EXPECT_EQ(Pattern("git").score("programs.git.enable"), 16 + 14 + 16 + 4 + 16 + 4);
  EXPECT_EQ(Pattern("git").score("git"), 16 + 16 + 16 + 4 + 16 + 4);
  EXPECT_EQ(Pattern("config").score("extraConfig"), *best_by_enumeration("extraConfig", "config"));
  EXPECT_EQ(Pattern("g").score("G"), 16 + 16 - 2);
  // An upper-case letter makes the term case-sensitive.
  EXPECT_EQ(Pattern("Git").score("programs.git"), std::nullopt);
  EXPECT_TRUE(Pattern("Git").score("GitHub"));
  EXPECT_EQ(Pattern("gitx").score("programs.git.enable"), std::nullopt);
  EXPECT_EQ(Pattern("").score("anything"), 0);
}

TEST(FuzzyMatcher, LongTextsScoreTheTightestAlignmentAroundTheFirstMatch) {
  // The term's last character recurs far beyond the first place the term
  // appears whole: the alignment is the tightest one ending there.
  const std::string text = "a-long-prelude g.i.t then a lot more text that goes on and on and on ... git";
  ASSERT_GT(text.size(), kMaxAlignedSpan);
  // g, i, t each after a separator, two one-character gaps.
  EXPECT_EQ(Pattern("git").score(text), (16 + 14) + (16 + 7 - 3) + (16 + 7 - 3));
  EXPECT_LE(*Pattern("git").score(text), *best_by_enumeration(text, "git"));
  // Matching against a lowered copy gives the same scores.
  const std::string mixed = "Whether to enable the GitHub CLI integration for the shell and more words after it";
  std::string lowered = mixed;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Pattern("github").score(mixed, lowered), Pattern("github").score(mixed));
  EXPECT_EQ(Pattern("zzz").score(mixed, lowered), std::nullopt);
}

}  // namespace
}  // namespace ravlin::evolve::search_docs::fuzzy
