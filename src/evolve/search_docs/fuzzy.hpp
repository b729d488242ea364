#pragma once
// The fuzzy matcher of the documentation search: how well the characters of
// a term appear, in order, inside a text (a subsequence match).
//
// Scoring: 16 points per matched character; a gap costs 3 to open and 1 per
// further skipped character (characters before the first and after the last
// match cost nothing); a match at the start of the text earns 8, after a
// separator (any ASCII character that is not a letter or digit) 7, at a
// lower-to-upper-case step 6; a match that continues the previous one earns
// 4; the first character's bonus counts double. Matching ignores ASCII case
// when the term has no upper-case letter, and then a match whose case
// differs costs 2.
//
// The best alignment is searched when the whole term must fall within
// kMaxAlignedSpan bytes of its first possible start (option names, short
// descriptions); otherwise the alignment is the tightest one ending where the
// term first appears whole, which keeps the scan of long descriptions
// linear.

#include <cstddef>
#include <optional>
#include <string_view>

namespace ravlin::evolve::search_docs::fuzzy {

inline constexpr int kScoreMatch = 16;
inline constexpr int kGapStart = -3;
inline constexpr int kGapExtension = -1;
inline constexpr int kBonusHead = 8;
inline constexpr int kBonusBreak = 7;
inline constexpr int kBonusCamel = 6;
inline constexpr int kBonusConsecutive = 4;
inline constexpr int kFirstCharMultiplier = 2;
inline constexpr int kPenaltyCaseMismatch = 2;

// Longest stretch of text searched for the best alignment.
inline constexpr std::size_t kMaxAlignedSpan = 64;

// A term ready to be scored against many texts.
class Pattern {
 public:
  explicit Pattern(std::string_view term);

  // The score of the term in the text, or nothing when some character of
  // the term does not occur in order.
  std::optional<int> score(std::string_view text) const;

  // The same, for a caller that already holds the text with its ASCII
  // letters lowered (`text_lower`, as long as `text`): matching then scans
  // the lowered copy and only scoring looks at the original.
  std::optional<int> score(std::string_view text, std::string_view text_lower) const;

  // No text scores the term higher: the first character with the bonus of
  // the text's start, every other one with a separator bonus and the
  // continuation bonus.
  int max_score() const;

 private:
  std::string_view term_;
  bool ignore_case_;
};

}  // namespace ravlin::evolve::search_docs::fuzzy
