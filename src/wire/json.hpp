#pragma once
// JSON text of the wire: one writer for every JSON text the program sends
// (compact or pretty), and the parser for JSON text that comes from outside.
//
// The generic value is nlohmann::json: its objects keep their members ordered
// by key, byte by byte, so anything written through it comes out with sorted
// keys at every depth. Records written directly (wire::to_text) keep their
// declared field order instead.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/error.hpp"

namespace ravlin::wire {

using Value = nlohmann::json;

enum class Style {
  Compact,  // no blanks or line breaks between tokens
  Pretty,   // two-space indentation, no final line break
};

// Appends the text as a JSON string: quotation mark, backslash and control
// characters escaped, everything else as it is. Invalid UTF-8 is replaced
// with U+FFFD, never refused.
void write_string(std::string& out, std::string_view text);

// Appends a floating-point number in its shortest round-trip form ("1.0",
// "0.1", "1e20"); a value that is not finite is written as null.
void write_float(std::string& out, double value);

// A 32-bit floating-point value as the double that is written as its
// shortest decimal form (0.2f gives 0.2, not 0.20000000298023224).
double shortest_double(float value);

// Appends a generic value as JSON text.
void write_value(std::string& out, const Value& value, Style style = Style::Compact);

// A generic value as JSON text.
std::string dump(const Value& value, Style style = Style::Compact);

// Valid JSON text laid out as Style::Pretty lays out a value, with its
// members in the order they stand: a record's text (to_text) keeps its field
// order. Only the blanks between tokens change.
std::string indented(std::string_view json_text);

bool is_valid_utf8(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// What parsing does with a key that an object repeats.
enum class Keys {
  LaterWins,  // the later value replaces the earlier one
  Unique,     // the read fails: "duplicate field `x`"
};

// Parses JSON text from outside into a generic value. Nesting deeper than
// 128 arrays and objects fails, a repeated key keeps its later value (or
// fails with Keys::Unique), and anything but whitespace after the value
// fails. Messages end with " at line L column C".
Result<Value> parse(std::string_view text, Keys keys = Keys::LaterWins);

// Largest nesting of arrays and objects that JSON text from outside may have.
inline constexpr int kMaxDepth = 128;

}  // namespace ravlin::wire
