#pragma once
// Replacement text with capture-group references, and the two ways the
// printers walk the matches of a line.
//
// Interpolation: "$$" is one "$"; "$" with a group reference is that group's
// text (nothing when the group did not take part); a reference is a number or
// a name (the longest run of letters, digits and "_"), or any name written in
// braces right after the "$"; a "$" that starts no valid reference stays.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/grep/matcher.hpp"
#include "utils/error.hpp"

namespace ravlin::tovik::grep {

class Replacement {
 public:
  Replacement(std::string_view text, const Matcher& matcher);

  // Appends the replacement for the match held in `caps` over `haystack`.
  void append_to(std::string& out, std::string_view haystack, const Captures& caps) const;

 private:
  struct Piece {
    std::string literal;
    std::optional<std::size_t> group;  // a reference; a name without a group refers to nothing
    bool reference = false;
  };
  std::vector<Piece> pieces_;
};

// Walks the non-overlapping matches of `hay` from its start, calling
// fn(caps) for each; an empty match that begins where the previous match
// ended is skipped by moving one byte on. fn returns Result<void>.
template <typename F>
Result<void> for_each_match(const Matcher& matcher, std::string_view hay, Captures& caps, F&& fn) {
  std::size_t at = 0;
  std::optional<std::size_t> last_end;
  while (at <= hay.size()) {
    if (!TRY(matcher.captures_at(hay, at, caps))) break;
    const Match m = *caps.get(0);
    if (m.empty() && last_end && m.start == *last_end) {
      at = m.start + 1;
      continue;
    }
    TRY_VOID(fn(caps));
    last_end = m.end;
    at = m.empty() ? m.end + 1 : m.end;
  }
  return {};
}

// Walks only the non-empty matches of `hay`; an empty match moves the search
// one byte on. fn(Match) returns Result<void>.
template <typename F>
Result<void> for_each_nonempty_match(const Matcher& matcher, std::string_view hay, F&& fn) {
  std::size_t at = 0;
  while (at <= hay.size()) {
    auto m = TRY(matcher.find_at(hay, at));
    if (!m) break;
    if (m->empty()) {
      at = m->start + 1;
      continue;
    }
    TRY_VOID(fn(*m));
    at = m->end;
  }
  return {};
}

}  // namespace ravlin::tovik::grep
