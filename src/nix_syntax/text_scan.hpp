#pragma once
// Scans of Nix source text that need no parse: the left-hand side of the
// binding that owns an "=", and the canonical form in which attribute paths
// are compared. They approximate Nix's syntax with fixed rules (an "=" or a
// brace inside a string or comment counts like any other), so they work on
// any text, well-formed or not.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ravlin::nix_syntax {

// The left-hand side of the binding that owns the "=" at `equals`: the last
// line that is neither blank nor a "#" comment between the nearest ";", "{"
// or "}" before it and the "=", trimmed. Absent when there is no such line or
// the offset is not on a character boundary.
std::optional<std::string> assignment_lhs_at_equals(std::string_view text, std::size_t equals);

// How far out binding_path_before names the attribute sets around a binding.
enum class EnclosingSets {
  Nearest,  // the innermost set only (nothing more when it has no name)
  All,      // every set out to the start of the text
};

// The dotted path of the binding whose value starts at `value_start`: the
// left-hand side of the last "=" before it, behind the names of the attribute
// sets that stand open around that "=" (outermost first; a set's name is the
// left-hand side of the last "=" before its "{", and a set without one adds
// nothing). The sets are found by walking back from the "=": a "}" closes the
// "{" before it; strings, comments, brackets and parentheses are not
// considered. Absent when the offset is not on a character boundary, or no
// "=" with a left-hand side stands before it.
std::optional<std::string> binding_path_before(std::string_view text, std::size_t value_start, EnclosingSets sets);

// The text without Unicode white space and double quotes: the form in which
// attribute paths compare ("foo-bar" . enable equals foo-bar.enable).
std::string canonical_form(std::string_view text);

// The length of the white-space character at text[i] (i < size), 0 when
// there is none there.
std::size_t whitespace_at(std::string_view text, std::size_t i);

// The last line of the text, lines taken from the end, for which `keep`
// answers true; a carriage return before a line feed is not part of a line.
std::optional<std::string_view> last_line_where(std::string_view text, bool (*keep)(std::string_view line));

// The white space at the start of a line.
std::string_view leading_whitespace(std::string_view line);

// Whether a byte offset falls on a UTF-8 character boundary of the text (the
// end of the text counts).
bool is_char_boundary(std::string_view text, std::size_t offset);

}  // namespace ravlin::nix_syntax
