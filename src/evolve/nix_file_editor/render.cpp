#include "evolve/nix_file_editor/render.hpp"

#include <array>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace ravlin::evolve::nix_file_editor {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

// Bytes of non-ASCII characters are never letters, so testing bytes is the
// same as testing whole code points here.
bool is_path_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '_'; }
bool is_expression_char(char c) { return is_ascii_alnum(c) || c == '"' || c == '-' || c == '.' || c == '_'; }

bool is_bare_name(std::string_view name) {
  if (name.empty()) return false;
  if (name[0] != '_' && !is_ascii_letter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-' && c != '\'') return false;
  }
  return true;
}

bool is_keyword(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kKeywords = {"assert", "else", "if",  "in",   "inherit",
                                                                 "let",    "or",   "rec", "then", "with"};
  for (auto k : kKeywords) {
    if (k == name) return true;
  }
  return false;
}

// A float as Nix reads it: the shortest round-trip form, with ".0" put into
// a mantissa that has no point ("1e20" is not a Nix number, "1.0e20" is).
std::string render_float(double value) {
  std::string text;
  wire::write_float(text, value);
  std::size_t e = text.find('e');
  if (e != std::string::npos && text.substr(0, e).find('.') == std::string::npos) text.insert(e, ".0");
  return text;
}

// The body of a double-quoted string: quote, backslash, line feed, carriage
// return (which Nix would read as a line feed) and tab escaped; every dollar
// sign, or only one that would begin an interpolation.
std::string escape_string_body(std::string_view text, bool every_dollar) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (utils::append_backslash_escape(out, c)) continue;
    switch (c) {
      case '$':
        if (every_dollar) {
          out += "\\$";
        } else if (i + 1 < text.size() && text[i + 1] == '{') {
          out += "\\${";
          ++i;
        } else {
          out += '$';
        }
        break;
      default:
        out += c;
    }
  }
  return out;
}

// What a marker object must hold: its key as the only entry, a non-empty
// string of allowed characters (and, for some, not an absolute path).
struct MarkerRule {
  std::string_view key;
  std::string_view only_message;
  bool (*allowed)(char);
  std::string_view invalid_message;
  bool relative = false;
};

constexpr MarkerRule kPathMarker{kNixPathKey, "Nix path marker object must only contain '{}'", is_path_char,
                                 "'{}' contains invalid characters for a Nix path literal"};
constexpr MarkerRule kBuiltinsPathMarker{kNixBuiltinsPathKey, "Nix builtins.path marker object must only contain '{}'",
                                         is_path_char, "'{}' contains invalid characters for a builtins.path literal",
                                         true};
constexpr MarkerRule kExprMarker{kNixExprKey, "Nix expression marker object must only contain '{}'", is_expression_char,
                                 "'{}' contains invalid characters for a Nix expression"};

// Absent when the object does not hold the rule's key; otherwise the
// marker's text after the rule's checks, in order, or the first failure.
std::optional<Result<std::string_view>> marker_text(const wire::Value& object, const MarkerRule& rule) {
  if (!object.is_object() || !object.contains(std::string(rule.key))) return std::nullopt;
  if (object.size() != 1) return fail(fmt::format(fmt::runtime(rule.only_message), rule.key));
  const wire::Value& v = object.at(std::string(rule.key));
  if (!v.is_string()) return fail("'{}' must be a string", rule.key);
  const std::string& text = v.get_ref<const std::string&>();
  if (text.empty()) return fail("'{}' must not be empty", rule.key);
  if (rule.relative && text.front() == '/') return fail("'{}' must be a relative Nix path literal", rule.key);
  for (char c : text) {
    if (!rule.allowed(c)) return fail(fmt::format(fmt::runtime(rule.invalid_message), rule.key));
  }
  return std::string_view(text);
}

}  // namespace

std::optional<Result<std::string>> render_nix_path_literal(const wire::Value& object) {
  auto text = marker_text(object, kPathMarker);
  if (!text) return std::nullopt;
  if (!*text) return Result<std::string>(std::unexpected(text->error()));
  return std::string(**text);
}

std::optional<Result<std::string>> render_nix_builtins_path_literal(const wire::Value& object) {
  auto text = marker_text(object, kBuiltinsPathMarker);
  if (!text) return std::nullopt;
  if (!*text) return Result<std::string>(std::unexpected(text->error()));
  return fmt::format("builtins.path {{ path = {}; }}", **text);
}

std::optional<Result<std::string>> render_nix_expression_literal(const wire::Value& object) {
  auto text = marker_text(object, kExprMarker);
  if (!text) return std::nullopt;
  if (!*text) return Result<std::string>(std::unexpected(text->error()));
  return std::string(**text);
}

Result<std::string> render_nix_value(const wire::Value& value) {
  switch (value.type()) {
    case wire::Value::value_t::null:
      return std::string("null");
    case wire::Value::value_t::boolean:
      return std::string(value.get<bool>() ? "true" : "false");
    case wire::Value::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case wire::Value::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case wire::Value::value_t::number_float:
      return render_float(value.get<double>());
    case wire::Value::value_t::string:
      return render_nix_string(value.get_ref<const std::string&>());
    case wire::Value::value_t::array: {
      if (value.empty()) return std::string("[ ]");
      std::string out = "[";
      for (const auto& element : value) {
        Result<std::string> item = render_nix_value(element);
        if (!item) return item;
        // A list item is a single term: a negation or a call would be read
        // as two items (or not at all) without parentheses.
        bool compound = item->starts_with('-') || item->starts_with("builtins.path ");
        out += compound ? " (" + *item + ")" : " " + *item;
      }
      out += " ]";
      return out;
    }
    case wire::Value::value_t::object: {
      for (auto marker : {render_nix_path_literal, render_nix_builtins_path_literal, render_nix_expression_literal}) {
        if (auto rendered = marker(value)) return std::move(*rendered);
      }
      if (value.empty()) return std::string("{ }");
      std::string out = "{";
      for (const auto& [key, member] : value.items()) {
        out += ' ';
        out += render_nix_attr_key(key);
        out += " = ";
        out += TRY(render_nix_value(member));
        out += ';';
      }
      out += " }";
      return out;
    }
    default:
      // Binary values and the discarded marker never come out of the JSON
      // layer's readers.
      return std::string("null");
  }
}

std::string render_nix_string(std::string_view text) { return '"' + escape_string_body(text, true) + '"'; }

std::string escape_nix_string(std::string_view text) { return escape_string_body(text, false); }

std::vector<std::string> nix_quote_values(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const std::string& value : values) {
    std::string quoted;
    for (char c : value) {
      if (c == '\r') {
        // Nix reads a raw carriage return in a string as a line feed.
        quoted += "\\r";
        continue;
      }
      if (c == '\\' || c == '"' || c == '$') quoted += '\\';
      quoted += c;
    }
    out.push_back('"' + quoted + '"');
  }
  return out;
}

std::string render_nix_attr_key(std::string_view name) {
  std::string unquoted;
  if (name.size() > 1 && name.front() == '"' && name.back() == '"') {
    std::string_view inner = name.substr(1, name.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] != '\\' || i + 1 == inner.size()) {
        unquoted += inner[i];
        continue;
      }
      char next = inner[++i];
      switch (next) {
        case 'n':
          unquoted += '\n';
          break;
        case 'r':
          unquoted += '\r';
          break;
        case 't':
          unquoted += '\t';
          break;
        case '"':
        case '$':
        case '\\':
          unquoted += next;
          break;
        default:
          unquoted += '\\';
          unquoted += next;
      }
    }
    name = unquoted;
  }
  if (is_bare_name(name) && !is_keyword(name)) return std::string(name);
  return render_nix_string(name);
}

wire::Value nix_expr_meta_value(std::string_view expression) {
  return wire::Value::object({{std::string(kNixExprKey), std::string(expression)}});
}

wire::Value nix_builtins_path_meta_value(std::string_view relative_path) {
  return wire::Value::object({{std::string(kNixBuiltinsPathKey), std::string(relative_path)}});
}

}  // namespace ravlin::evolve::nix_file_editor
