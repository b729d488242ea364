#pragma once
// A parser of RE2's regular-expression syntax into a syntax tree whose nodes
// carry their byte spans in the pattern. The secret scanner uses it to
// rewrite Perl classes and word boundaries in place, and to work out which
// literal texts and how many bytes a pattern's matches can hold.
//
// It follows RE2's Perl-like syntax as RE2 parses it with default options:
// flags i, m, s and U; groups (re), (?:re), (?P<name>re), (?flags) and
// (?flags:re); classes with ranges, Perl classes, POSIX names and Unicode
// classes (no nested classes); the escapes RE2 accepts. On request it also
// accepts the four look-around groups, which RE2 itself refuses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace ravlin::secrets::regex_syntax {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;  // exclusive
  bool operator==(const Span&) const = default;
};

enum class PerlClass { Digit, Space, Word };

enum class AssertionKind {
  BeginLine,        // ^ with (?m)
  EndLine,          // $ with (?m)
  BeginText,        // ^ without (?m), \A
  EndText,          // $ without (?m), \z
  WordBoundary,     // \b
  NotWordBoundary,  // \B
};

enum class LookKind { Ahead, NegativeAhead, Behind, NegativeBehind };

struct ClassItem {
  enum class Kind { Literal, Range, Perl, Posix, Unicode };
  Kind kind = Kind::Literal;
  Span span;
  char32_t lo = 0;  // Literal: the character; Range: its bounds
  char32_t hi = 0;
  PerlClass perl = PerlClass::Digit;
  bool negated = false;  // Perl (\D), Posix ([:^alpha:]) and Unicode (\P) items
  std::string name;      // Posix and Unicode items
};

struct Node {
  enum class Kind {
    Empty,       // nothing (an empty branch or group)
    Literal,     // one character
    AnyChar,     // .
    AnyByte,     // \C
    Class,       // [...]
    Perl,        // \d \D \s \S \w \W outside brackets
    Unicode,     // \pX \p{Name} \PX \P{Name} outside brackets
    Assertion,   // ^ $ \A \z \b \B
    LookAround,  // (?=re) (?!re) (?<=re) (?<!re), only when allowed
    Group,       // (re) (?P<name>re) (?:re) (?flags:re)
    Repeat,      // re* re+ re? re{n} re{n,} re{n,m}
    Concat,
    Alternation,
  };
  Kind kind = Kind::Empty;
  Span span;

  // Flags in force where the node stands.
  bool fold_case = false;    // (?i)
  bool dot_newline = false;  // (?s), for AnyChar

  char32_t literal = 0;               // Literal
  bool negated = false;               // Class, Perl, Unicode
  PerlClass perl = PerlClass::Digit;  // Perl
  std::string name;                   // Unicode class name, group name
  std::vector<ClassItem> items;       // Class
  AssertionKind assertion = AssertionKind::BeginText;
  LookKind look = LookKind::Ahead;
  int capture = 0;     // Group: capture index, 0 when not capturing
  int min = 0;         // Repeat
  int max = -1;        // Repeat: -1 for no upper bound
  bool greedy = true;  // Repeat

  std::vector<Node> children;  // Group/LookAround/Repeat: one; Concat/Alternation: several
};

struct ParseOptions {
  bool allow_lookaround = false;
};

// Parses a pattern. Errors carry RE2's wording where it has one.
Result<Node> parse(std::string_view pattern, ParseOptions options = {});

// Encodes a code point as UTF-8.
std::string utf8_encode(char32_t c);

// A pattern (RE2 syntax) that matches every prefix of every text that the
// pattern `root` (parsed from `pattern`) matches: what a match may look like
// when the text is cut off after it began. An assertion where the text is
// cut off counts as holding. Nothing for a pattern with look-around.
std::optional<std::string> prefix_pattern(const Node& root, std::string_view pattern);

}  // namespace ravlin::secrets::regex_syntax
