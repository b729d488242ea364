#pragma once
// What the search command needs to know about a pattern's text before an
// engine compiles it: whether a match may depend on bytes beyond the line it
// is found on, and the pattern in the Unicode terms of the PCRE2 engine
// written for RE2.

#include <optional>
#include <string>
#include <string_view>

namespace ravlin::tovik::grep {

// Whether a match of the pattern on a line may depend on what lies outside
// that line: look-ahead and look-behind assertions (and PCRE2's verbs, which
// may hide them), and the anchors \A \z \Z \G that mean the edges of the
// subject rather than of a line. A pattern for which this holds must be
// confirmed on each line by itself, never over a buffer of many lines. The
// test errs on the side of yes (a "(?=" inside a class counts too).
bool looks_beyond_line(std::string_view pattern);

// The pattern rewritten for RE2 so that it means what it means to PCRE2 with
// Unicode properties on (UTF and UCP): \w, \d, \s, their negations and the
// POSIX classes alnum, alpha, blank, cntrl, digit, lower, space, upper and
// word follow Unicode; ".", negated classes and \P never match an invalid
// UTF-8 sequence (an encoded surrogate included). `dotall` says whether "."
// also matches a line break.
//
// Nothing when RE2 cannot say it: the Unicode word boundaries \b and \B
// (unless `ascii_boundaries` keeps them as RE2's ASCII ones), \W \S \D and
// negated Unicode classes inside a bracket class, negated POSIX classes,
// graph, print and punct, and an inline "s" flag (which would change the
// rewritten "."). The caller then runs the pattern on PCRE2.
std::optional<std::string> unicode_for_re2(std::string_view pattern, bool dotall, bool ascii_boundaries = false);

// The class a Unicode word character belongs to, and its complement, in RE2
// syntax (the complement without invalid UTF-8).
inline constexpr std::string_view kRe2WordClass = "[\\p{L}\\p{N}_]";
inline constexpr std::string_view kRe2NonWordClass = "[^\\p{L}\\p{N}_\\x{D800}-\\x{DFFF}]";

}  // namespace ravlin::tovik::grep
