#pragma once
// The regular-expression engine of the secret scanner: RE2's syntax and
// meaning (the rule files are written for RE2), extended with look-ahead and
// look-behind. A pattern RE2 accepts runs on RE2; a pattern RE2 refuses (such
// as the look-around of a rewritten word boundary) is compiled by PCRE2 with
// its JIT, in UTF mode with ASCII classes as RE2 has them.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace ravlin::secrets::regex_engine {

struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Range&) const = default;
};

// Sorts `ranges` by their begin where each run of them, ranges[runs[k],
// runs[k + 1]) with runs[0] == 0 and the last run ending at the end, is in
// that order already (a rule's finds, a keyword's search ranges): the runs
// are merged pairwise, which costs far less than sorting them all.
void sort_runs_by_begin(std::span<Range> ranges, std::span<const std::size_t> runs);

struct Match {
  Range whole;
  std::optional<Range> group1;  // present when the pattern has a group 1 and it took part
};

enum class Backend { Re2, Pcre2 };

class Regex {
 public:
  // Compiles a pattern; the error is the engine's message.
  static Result<Regex> compile(std::string_view pattern);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // The leftmost match in `text` that starts at or after `from`, with `text`
  // as the context of anchors, word boundaries and look-around. The search may
  // be confined to a window [from, to): every match that lies inside the
  // window is found exactly as a search of the whole text from `from` would
  // find it; a match that does not fit may be missed. Errors come from the
  // engine giving up (for instance a backtracking limit).
  Result<std::optional<Match>> find(std::string_view text, std::size_t from, std::size_t to) const;
  Result<std::optional<Match>> find(std::string_view text, std::size_t from = 0) const {
    return find(text, from, text.size());
  }

  // Prepares may_start_in() for ranges of `reach` + 1 start positions (a
  // second program; RE2 patterns only). Call before sharing.
  Result<void> prepare_probe(std::size_t reach);
  bool has_probe() const;
  std::size_t probe_reach() const;

  // Whether a match may start in [from, from + probe_reach()]: false only
  // when text[0, end) already shows that none does, however the text goes on
  // after `end`. Looks at no byte at or after `end`.
  bool may_start_in(std::string_view text, std::size_t from, std::size_t end) const;

  // The part of the pattern that starts at a match's anchor: for a pattern
  // that begins with a lazy run of optional characters of one set
  // ("[\w.-]{0,50}?rest") the pattern without the run, else the pattern.
  // A match's anchor is where that part of it starts.
  const std::string& anchor_pattern() const;
  // Prepares may_anchor_near() for anchors up to `reach` bytes before the
  // point asked about (a third program; RE2 patterns only). Call before
  // sharing.
  Result<void> prepare_anchor_test(std::size_t reach);
  bool has_anchor_test() const;
  // Whether a match may have its anchor in [at - reach, at] (from 0 where
  // `at` is closer to the start): false only when the text shows that no
  // match does. Looks at the text from there on to its end, with the
  // text before as context.
  bool may_anchor_near(std::string_view text, std::size_t at) const;

  bool has_group1() const;
  Backend backend() const;
  const std::string& pattern() const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  // Group 1 of an RE2 match found by PCRE2 anchored at the match's start;
  // false when PCRE2 cannot say it (then RE2 works it out).
  bool group1_by_pcre(std::string_view text, Match& match) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravlin::secrets::regex_engine
