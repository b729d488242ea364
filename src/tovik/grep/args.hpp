#pragma once
// A small declarative command-line parser for the in-process commands.
//
// A Command holds option entries (identifier, long and short names, value
// name, action, value kind, help text, override relations, hidden aliases).
// Parsing yields Matches keyed by identifier, or a ParseError whose text is
// what the command prints. The parsing rules are those grep-style tools use:
// long names only in full, "--name=value" or "--name value", clustered short
// letters with attached values ("-C3", "-e=x"), "--" ending the options, a
// value beginning with "-" taken only when attached (a lone "-" is a value),
// every option overriding its own earlier occurrence, and override relations
// resetting the partner option.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ravlin::tovik::grep::args {

enum class Action {
  Flag,        // no value; true when present
  Set,         // one value per occurrence; the last occurrence wins
  Append,      // one value per occurrence; values accumulate
  Count,       // no value; counts occurrences (saturating at 255)
  Positional,  // the free arguments
};

enum class ValueKind {
  None,    // flags and counters
  Text,    // valid UTF-8
  Bytes,   // any bytes (paths, replacement text)
  Usize,   // machine-word unsigned integer
  U64,     // 64-bit unsigned integer
  Choice,  // one of ArgSpec::choices, case-sensitive
};

struct ArgSpec {
  std::string id;
  std::string long_name;  // empty for the positional
  char short_name = 0;    // 0 when there is none
  std::string value_name;
  Action action = Action::Flag;
  ValueKind kind = ValueKind::None;
  std::string help;
  std::vector<std::string> overrides;       // identifiers reset when this option occurs
  std::vector<std::string> hidden_aliases;  // alternative long names, not on the help page
  bool hidden = false;                      // not on the help page
  std::vector<std::string> choices;         // for ValueKind::Choice
};

// One parsed value: bytes/text as a string, numbers as unsigned integers,
// choices as the index into ArgSpec::choices.
using Value = std::variant<std::string, std::uint64_t>;

class Matches {
 public:
  bool contains(const std::string& id) const { return entries_.contains(id); }
  // Values of an option in command-line order (empty when absent).
  std::vector<Value> take_values(const std::string& id);
  std::uint8_t count(const std::string& id) const;

 private:
  friend class Command;
  struct Entry {
    std::vector<Value> values;
    std::uint8_t count = 0;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

struct ParseError {
  enum class Kind {
    DisplayHelp,
    DisplayVersion,
    UnknownArgument,
    NoValue,
    InvalidValue,
    UnexpectedValue,
    InvalidUtf8,
  };
  Kind kind;
  // The complete text to print: the help page, the version line, or the
  // error message with the usage line and the help hint.
  std::string text;

  bool is_help_or_version() const { return kind == Kind::DisplayHelp || kind == Kind::DisplayVersion; }
};

class Command {
 public:
  explicit Command(std::string name) : name_(std::move(name)) {}

  Command& about(std::string text) {
    about_ = std::move(text);
    return *this;
  }
  Command& version(std::string text) {
    version_ = std::move(text);
    return *this;
  }
  Command& arg(ArgSpec arg_spec);
  // The group of member identifiers; it allows several together and is not
  // required, so it constrains nothing and only documents membership.
  Command& group(std::string name, std::vector<std::string> members);

  const std::string& name() const { return name_; }
  const std::vector<ArgSpec>& args() const { return args_; }
  const std::vector<std::string>& group_members() const { return group_members_; }

  // Parses an argument list whose first element is the program name.
  std::variant<Matches, ParseError> parse(const std::vector<std::string>& argv) const;

  std::string render_help() const;
  std::string render_version() const;

 private:
  const ArgSpec* find_long(std::string_view name) const;
  const ArgSpec* find_short(char c) const;
  const ArgSpec* positional() const;
  std::string usage_line() const;
  ParseError usage_error(ParseError::Kind kind, const std::string& message) const;

  std::string name_;
  std::string about_;
  std::string version_;
  std::vector<ArgSpec> args_;
  std::string group_name_;
  std::vector<std::string> group_members_;
};

// "--long <VALUE>" as the parser's messages show an option.
std::string display_option(const ArgSpec& arg_spec);

// Parses an optional "+" and decimal digits into an unsigned 64-bit value,
// or returns the conversion's reason text ("cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in
// target type").
std::variant<std::uint64_t, std::string> parse_unsigned(std::string_view text);

}  // namespace ravlin::tovik::grep::args
