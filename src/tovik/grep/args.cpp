/*
 * Turns an argument list into Matches, or into the first ParseError met, and renders the help and
 * usage text from the same ArgSpec list. parse walks argv once from left to right, sorting each
 * argument into free argument, long option or cluster of short letters. Options with a value go
 * through record_value, which checks and converts it before record_presence creates the entry.
 * Entries are keyed by ArgSpec::id, so options and their overrides meet in one map. Parsing keeps
 * its state in locals and leaves the Command unchanged, so the options have to be added before
 * parse is called.
 */
#include "tovik/grep/args.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace ravlin::tovik::grep::args {
namespace {

bool takes_value(const ArgSpec& arg_spec) {
  return arg_spec.action == Action::Set || arg_spec.action == Action::Append;
}

// Text shown in the help page's left column for an option.
std::string help_left_column(const ArgSpec& arg_spec) {
  // Four spaces stand in for "-x, ", so long names line up whether or not there is a short one.
  std::string out = arg_spec.short_name ? fmt::format("-{}, ", arg_spec.short_name) : std::string("    ");
  out += "--" + arg_spec.long_name;
  if (takes_value(arg_spec)) out += fmt::format(" <{}>", arg_spec.value_name);
  return out;
}

}  // namespace

// Moves the values out but keeps the entry, so contains still answers true afterwards while a
// second call returns an empty list.
std::vector<Value> Matches::take_values(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  std::vector<Value> out = std::move(it->second.values);
  it->second.values.clear();
  return out;
}

// A Flag entry holds 1 however often it was given. An option that takes values leaves 0 here, so
// its presence has to be asked of contains.
std::uint8_t Matches::count(const std::string& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? 0 : it->second.count;
}

std::string display_option(const ArgSpec& arg_spec) {
  if (arg_spec.action == Action::Positional) return fmt::format("[{}]...", arg_spec.value_name);
  if (takes_value(arg_spec)) return fmt::format("--{} <{}>", arg_spec.long_name, arg_spec.value_name);
  return "--" + arg_spec.long_name;
}

// The first problem from the left decides the reason: "+" alone and "-1" both fail as an invalid
// digit, while "+5" gives 5.
std::variant<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::string("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Testing before the multiplication avoids wrap-around: value * 10 + d fits exactly when value
    // <= (UINT64_MAX - d) / 10. With value 1844674407370955161, a next digit of 5 gives the
    // largest 64-bit number and passes; for 6 the limit drops to 1844674407370955160 and the digit
    // is refused.
    if (value > (UINT64_MAX - d) / 10) return std::string("number too large to fit in target type");
    value = value * 10 + d;
  }
  return value;
}

Command& Command::arg(ArgSpec arg_spec) {
  args_.push_back(std::move(arg_spec));
  return *this;
}

Command& Command::group(std::string name, std::vector<std::string> members) {
  group_name_ = std::move(name);
  group_members_ = std::move(members);
  return *this;
}

const ArgSpec* Command::find_long(std::string_view name) const {
  for (const auto& a : args_) {
    // The positional has an empty long name, which "--=x" would otherwise match.
    if (a.action == Action::Positional) continue;
    if (a.long_name == name) return &a;
    if (std::find(a.hidden_aliases.begin(), a.hidden_aliases.end(), name) != a.hidden_aliases.end()) return &a;
  }
  return nullptr;
}

const ArgSpec* Command::find_short(char c) const {
  for (const auto& a : args_)
    if (a.short_name == c && a.action != Action::Positional) return &a;
  return nullptr;
}

const ArgSpec* Command::positional() const {
  for (const auto& a : args_)
    if (a.action == Action::Positional) return &a;
  return nullptr;
}

std::string Command::usage_line() const {
  std::string line = fmt::format("Usage: {} [OPTIONS]", name_);
  if (const ArgSpec* p = positional()) line += fmt::format(" [{}]...", p->value_name);
  return line;
}

ParseError Command::usage_error(ParseError::Kind kind, const std::string& message) const {
  return ParseError{kind,
                    fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line())};
}

std::string Command::render_version() const { return fmt::format("{} {}\n", name_, version_); }

std::string Command::render_help() const {
  struct Row {
    std::string left, right;
  };
  std::vector<Row> options;
  for (const auto& a : args_) {
    if (a.hidden || a.action == Action::Positional) continue;
    std::string right = a.help;
    if (a.kind == ValueKind::Choice) {
      std::string values;
      for (const auto& c : a.choices) values += (values.empty() ? "" : ", ") + c;
      right += fmt::format(" [possible values: {}]", values);
    }
    options.push_back({help_left_column(a), std::move(right)});
  }
  // Added by hand because parse handles these two itself, without an ArgSpec.
  options.push_back({"-h, --help", "Print help"});
  options.push_back({"-V, --version", "Print version"});

  std::vector<Row> positionals;
  if (const ArgSpec* p = positional()) positionals.push_back({fmt::format("[{}]...", p->value_name), p->help});

  // One width serves both sections, so it is taken over all rows before any is printed. With a
  // longest left column of 12 characters, the help texts start after 2 + 12 + 2 = 16.
  std::size_t width = 0;
  for (const auto& r : options) width = std::max(width, r.left.size());
  for (const auto& r : positionals) width = std::max(width, r.left.size());

  std::string out;
  if (!about_.empty()) out += about_ + "\n\n";
  out += usage_line() + "\n";
  auto section = [&](const char* title, const std::vector<Row>& rows) {
    if (rows.empty()) return;
    out += fmt::format("\n{}:\n", title);
    for (const auto& r : rows) out += fmt::format("  {:<{}}  {}\n", r.left, width, r.right);
  };
  section("Arguments", positionals);
  section("Options", options);
  return out;
}

std::variant<Matches, ParseError> Command::parse(const std::vector<std::string>& argv) const {
  Matches matches;

  auto reset_overridden = [&](const ArgSpec& arg_spec) {
    // Erasing comes before the lookup of the option's own entry: an option that lists its own id
    // starts afresh, and of two that override each other the later one on the command line
    // remains.
    for (const auto& other : arg_spec.overrides) matches.entries_.erase(other);
  };
  auto record_presence = [&](const ArgSpec& arg_spec) -> Matches::Entry& {
    reset_overridden(arg_spec);
    auto& entry = matches.entries_[arg_spec.id];
    if (arg_spec.action == Action::Count) {
      // The counter is 8 bits wide, so a 256th occurrence would wrap it to 0.
      if (entry.count < 255) ++entry.count;
    } else if (arg_spec.action == Action::Flag) {
      entry.count = 1;
    }
    return entry;
  };
  // Converts and records one value of an option; returns an error when the
  // value does not fit the option's kind.
  auto record_value = [&](const ArgSpec& arg_spec, const std::string& raw) -> std::optional<ParseError> {
    Value value;
    switch (arg_spec.kind) {
      case ValueKind::Text:
        if (!utils::is_valid_utf8(raw))
          return usage_error(ParseError::Kind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments");
        value = raw;
        break;
      case ValueKind::Bytes:
      case ValueKind::None:
        value = raw;
        break;
      case ValueKind::Usize:
      case ValueKind::U64: {
        if (!utils::is_valid_utf8(raw))
          return usage_error(ParseError::Kind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments");
        auto parsed = parse_unsigned(raw);
        if (auto* reason = std::get_if<std::string>(&parsed))
          return usage_error(ParseError::Kind::InvalidValue,
                             fmt::format("invalid value '{}' for '{}': {}", raw, display_option(arg_spec), *reason));
        value = std::get<std::uint64_t>(parsed);
        break;
      }
      case ValueKind::Choice: {
        auto it = std::find(arg_spec.choices.begin(), arg_spec.choices.end(), raw);
        if (it == arg_spec.choices.end()) {
          std::string values;
          for (const auto& c : arg_spec.choices) values += (values.empty() ? "" : ", ") + c;
          return usage_error(ParseError::Kind::InvalidValue,
                             fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]",
                                         utils::to_valid_utf8(raw), display_option(arg_spec), values));
        }
        // The index is stored, not the word: with choices a, b, c the value "b" is recorded as 1.
        // Reordering the choices therefore changes the recorded numbers.
        value = static_cast<std::uint64_t>(it - arg_spec.choices.begin());
        break;
      }
    }
    // Reached only after the value has passed its checks. Set drops the earlier values, so "--n 1
    // --n 2" leaves 2, while Append keeps both in order.
    auto& entry = record_presence(arg_spec);
    if (arg_spec.action == Action::Set) entry.values.clear();
    entry.values.push_back(std::move(value));
    return std::nullopt;
  };

  const ArgSpec* pos_spec = positional();
  auto record_positional = [&](const std::string& raw) -> std::optional<ParseError> {
    if (!pos_spec)
      return usage_error(ParseError::Kind::UnknownArgument,
                         fmt::format("unexpected argument '{}' found", utils::to_valid_utf8(raw)));
    // Goes straight to the entry: free arguments get no UTF-8 check and apply no overrides.
    matches.entries_[pos_spec->id].values.push_back(raw);
    return std::nullopt;
  };

  // A value for an option that takes one, taken from the next argument: only
  // when that argument exists and does not begin with a dash (a lone dash is
  // an ordinary value).
  auto next_value = [&](std::size_t& i) -> std::optional<std::string> {
    if (i + 1 >= argv.size()) return std::nullopt;
    const std::string& next = argv[i + 1];
    if (!next.empty() && next[0] == '-' && next != "-") return std::nullopt;
    // i is the main loop's own index, so this step keeps the value from being parsed again as an
    // argument.
    ++i;
    return next;
  };

  bool options_ended = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // A lone "-" and an empty string are shorter than 2 and so count as free arguments, as does a
    // second "--" once the options have ended. The size test also guards the look at arg[1] below.
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      if (auto err = record_positional(arg)) return *err;
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg[1] == '-') {
      std::string_view body = std::string_view(arg).substr(2);
      std::optional<std::string> attached;
      // Only the first "=" splits: "--name=a=b" gives the value "a=b". "--name=" attaches an empty
      // string, which still counts as a value, so the next argument is not consulted.
      if (auto eq = body.find('='); eq != std::string_view::npos) {
        attached = std::string(body.substr(eq + 1));
        body = body.substr(0, eq);
      }
      // Help and version end the parsing at once, so what follows them is not checked; a mistake
      // before them is reported instead.
      if (body == "help") return ParseError{ParseError::Kind::DisplayHelp, render_help()};
      if (body == "version") return ParseError{ParseError::Kind::DisplayVersion, render_version()};
      const ArgSpec* arg_spec = find_long(body);
      if (!arg_spec)
        return usage_error(ParseError::Kind::UnknownArgument,
                           fmt::format("unexpected argument '--{}' found", utils::to_valid_utf8(body)));
      if (!takes_value(*arg_spec)) {
        if (attached)
          return usage_error(ParseError::Kind::UnexpectedValue,
                             fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                         utils::to_valid_utf8(*attached), display_option(*arg_spec)));
        record_presence(*arg_spec);
        continue;
      }
      std::optional<std::string> value = attached ? attached : next_value(i);
      if (!value)
        return usage_error(ParseError::Kind::NoValue, fmt::format("a value is required for '{}' but none was supplied",
                                                                  display_option(*arg_spec)));
      if (auto err = record_value(*arg_spec, *value)) return *err;
      continue;
    }
    // A cluster of short letters.
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const char c = arg[j];
      if (c == 'h') return ParseError{ParseError::Kind::DisplayHelp, render_help()};
      if (c == 'V') return ParseError{ParseError::Kind::DisplayVersion, render_version()};
      const ArgSpec* arg_spec = find_short(c);
      if (!arg_spec) {
        // A multi-byte character is shown whole.
        std::size_t len = 1;
        while (j + len < arg.size() && (static_cast<unsigned char>(arg[j + len]) & 0xC0) == 0x80) ++len;
        return usage_error(ParseError::Kind::UnknownArgument,
                           fmt::format("unexpected argument '-{}' found", utils::to_valid_utf8(arg.substr(j, len))));
      }
      if (!takes_value(*arg_spec)) {
        // A letter without a value may be followed by more letters but not by "=": "-i=x" is
        // refused with "x" as the unexpected value.
        if (j + 1 < arg.size() && arg[j + 1] == '=')
          return usage_error(ParseError::Kind::UnexpectedValue,
                             fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                         utils::to_valid_utf8(arg.substr(j + 2)), display_option(*arg_spec)));
        record_presence(*arg_spec);
        continue;
      }
      std::optional<std::string> value;
      if (j + 1 < arg.size()) {
        // For "-C3", j is 1 and the value starts at 2; for "-e=x" the "=" moves the start to 3.
        // "-e=" gives an empty value, since substr accepts a start equal to the length.
        std::size_t start = j + 1;
        if (arg[start] == '=') ++start;
        value = arg.substr(start);
      } else {
        value = next_value(i);
      }
      if (!value)
        return usage_error(ParseError::Kind::NoValue, fmt::format("a value is required for '{}' but none was supplied",
                                                                  display_option(*arg_spec)));
      if (auto err = record_value(*arg_spec, *value)) return *err;
      // Either the value took the rest of the cluster or the option was its last letter, so no
      // letters are left to look at.
      break;
    }
  }
  return matches;
}

}  // namespace ravlin::tovik::grep::args
