#pragma once
// Regular-expression matchers of the search command: the default engine
// (RE2) and the PCRE2 engine (with its just-in-time compiler). Both receive
// the whole pattern list and match when any pattern matches; both are built
// from the same settings with flags chosen so that the two agree: Unicode
// (UTF-8) mode unless turned off, where \w \d \s \b and the POSIX classes
// follow Unicode properties in both (RE2 gets the pattern rewritten into
// property classes, and runs a pattern it cannot say that way, such as one
// with \b, on PCRE2, which then looks only at the lines holding the
// literals RE2 finds every match to hold), "^" and "$" at line boundaries,
// "." never matching a line terminator outside multi-line dot-all mode nor
// an invalid UTF-8 sequence, and arbitrary (also invalid UTF-8) input
// accepted.
//
// A matcher is immutable after it is built and may be shared by threads.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace ravlin::tovik::grep {

struct Match {
  std::size_t start = 0;
  std::size_t end = 0;

  bool empty() const { return start == end; }
  bool operator==(const Match&) const = default;
};

enum class CaseMode { Sensitive, Insensitive, Smart };

struct MatcherConfig {
  CaseMode case_mode = CaseMode::Sensitive;
  bool word = false;           // whole words (ignored when `line` is set)
  bool line = false;           // whole lines
  bool fixed_strings = false;  // patterns are literals
  bool unicode = true;
  bool multiline = false;  // matches may span lines
  bool dotall = false;     // with multiline: "." matches line terminators
  bool crlf = false;       // "\r\n" ends a line
  bool null_data = false;  // NUL ends a line
};

// Capture groups of one match; group 0 is the whole match.
class Captures {
 public:
  std::size_t size() const { return groups_.size(); }
  std::optional<Match> get(std::size_t i) const { return i < groups_.size() ? groups_[i] : std::nullopt; }

  // Used by the matchers to fill in a match.
  std::vector<std::optional<Match>>& groups() { return groups_; }

 private:
  std::vector<std::optional<Match>> groups_;
};

// A place in a search buffer where a line may match. When `exact` is set,
// [start, end) is a real match of the pattern over the buffer; otherwise
// only the line holding `start` is worth checking with find_at.
struct Candidate {
  std::size_t start = 0;
  std::size_t end = 0;
  bool exact = false;
};

class Matcher {
 public:
  virtual ~Matcher() = default;

  // The leftmost match in haystack[at..]. The whole haystack is the context
  // of the search (it decides "^", "\b" and look-behind at `at`).
  virtual Result<std::optional<Match>> find_at(std::string_view haystack, std::size_t at) const = 0;
  // Whether the pattern matches anywhere in the haystack (which is the whole
  // context of the search). Cheaper than find_at: no match bounds are worked
  // out.
  virtual Result<bool> is_match(std::string_view haystack) const { return TRY(find_at(haystack, 0)).has_value(); }
  // Like find_at, also filling the capture groups (group 0 is the match).
  virtual Result<bool> captures_at(std::string_view haystack, std::size_t at, Captures& caps) const = 0;
  // Number of groups including group 0.
  virtual std::size_t captures_len() const = 0;
  virtual std::optional<std::size_t> capture_index(std::string_view name) const = 0;

  // Whether find_candidate may run over a buffer of many lines: true when
  // every line that matches on its own also yields a candidate on its line
  // (a pattern with look-around or \A-style anchors needs a literal every
  // match contains for that; its candidates are then never exact).
  virtual bool supports_buffer_search() const = 0;
  // The first candidate at or after `at` in a buffer of whole lines.
  virtual Result<std::optional<Candidate>> find_candidate(std::string_view buffer, std::size_t at) const = 0;

  Captures new_captures() const {
    Captures c;
    c.groups().resize(captures_len());
    return c;
  }
};

// The default matcher (RE2). Errors carry RE2's description of the pattern.
Result<std::unique_ptr<Matcher>> build_default_matcher(const std::vector<std::string>& patterns,
                                                       const MatcherConfig& config);
// The PCRE2 matcher; just-in-time compiled where possible.
Result<std::unique_ptr<Matcher>> build_pcre2_matcher(const std::vector<std::string>& patterns,
                                                     const MatcherConfig& config);

// Whether any pattern holds an upper-case letter outside escapes, class names
// and group names (the smart-case rule).
bool patterns_have_uppercase(const std::vector<std::string>& patterns, bool fixed_strings);

// The pattern with every ASCII character other than letters, digits and "_"
// escaped, so both engines read it literally.
std::string escape_literal(std::string_view text);

}  // namespace ravlin::tovik::grep
