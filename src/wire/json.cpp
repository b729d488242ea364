/*
 * Turns generic values into JSON text and back, and lays out JSON text that already exists. dump
 * and write_value go through one recursive writer, which hands texts to write_string and numbers
 * with a fraction to write_float, so escaping and number layout are settled in one place. Parsing
 * is left to TextReader, which supplies the value, the place of a failure and the check on what
 * follows the value. The functions share no state; each writer appends to the string it is given.
 */
#include "wire/json.hpp"

#include <charconv>
#include <cmath>

#include "utils/json_string.hpp"
#include "utils/text.hpp"
#include "wire/reader.hpp"

namespace ravlin::wire {
bool is_valid_utf8(std::string_view s) { return utils::is_valid_utf8(s); }

namespace {

// Starts a line indented by two blanks per level. The depth must not be negative, since the cast
// would turn it into an enormous count.
void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// The depth is the level of the value itself: its members go one level deeper and its closing
// bracket returns to depth. The caller has already placed the first character, so nothing is
// indented before it.
void write_value_at(std::string& out, const Value& v, Style style, int depth) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      write_float(out, v.get<double>());
      return;
    case Value::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::binary: {
      // Never produced by the program; written as the byte list it holds.
      Value bytes = Value::array();
      for (auto b : v.get_binary()) bytes.push_back(static_cast<std::uint64_t>(b));
      write_value_at(out, bytes, style, depth);
      return;
    }
    case Value::value_t::array: {
      // An empty list stays "[]" in both styles; without this case Pretty would put a line break
      // between the brackets.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (style == Style::Pretty) newline(out, depth + 1);
        write_value_at(out, e, style, depth + 1);
      }
      if (style == Style::Pretty) newline(out, depth);
      out += ']';
      return;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (style == Style::Pretty) newline(out, depth + 1);
        write_string(out, it.key());
        out += style == Style::Pretty ? ": " : ":";
        write_value_at(out, it.value(), style, depth + 1);
      }
      if (style == Style::Pretty) newline(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  return utils::to_valid_utf8(text);
}

void write_string(std::string& out, std::string_view text) {
  // Valid text is escaped straight from the view; only invalid text costs a repaired copy.
  if (is_valid_utf8(text)) {
    utils::append_json_string(out, text);
  } else {
    utils::append_json_string(out, utils::to_valid_utf8(text));
  }
}

void write_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits, then laid out as plain decimals for
  // moderate exponents and in scientific form beyond them.
  char buf[64];
  // Gives a form such as "1.25e-05": one digit, an optional fraction, then a signed exponent of at
  // least two digits. The shortest form of a double fits well within the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus sign, so a plus is stepped over first.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  // For 1.25e-05 the digits are "125" and exp10 is -5, so k is -7 and kk is -4: the text becomes
  // "0." with four zeros and "125", that is 0.0000125.
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // place of the decimal point
  if (negative) out += '-';
  // Whole numbers: 100 has digits "1", k 2 and kk 3, and gives "100.0". The ".0" makes the number
  // read back as a float and not as an integer. 1e16 has kk 17 and falls through to "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    // kk - 1 is exp10 again, now written without a plus sign or leading zeros: 1e-06 becomes
    // "1e-6".
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void write_value(std::string& out, const Value& value, Style style) { write_value_at(out, value, style, 0); }

std::string dump(const Value& value, Style style) {
  std::string out;
  write_value(out, value, style);
  return out;
}

std::string indented(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  int depth = 0;
  // Looks ahead past blanks without moving the caller's position; '\0' means the text has ended.
  auto next_token = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i < text.size() ? text[i] : '\0';
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"': {
        const std::size_t start = i;
        // A string is copied whole, so brackets, commas and blanks inside it do not affect the
        // layout. The character after a backslash is stepped over, so an escaped quotation mark
        // does not end the string.
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        out.append(text.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        out += c;
        if (next_token(i + 1) == close) {
          out += close;
          // Needs no bounds check, because next_token has just found the closing bracket behind
          // nothing but blanks. It leaves i on that bracket, and the outer loop steps past it.
          while (text[++i] != close) {
          }
          break;
        }
        newline(out, ++depth);
        break;
      }
      case '}':
      case ']':
        // A stray closing bracket lays out at the left margin rather than
        // asking for a negative indent.
        if (depth > 0) --depth;
        newline(out, depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<Value> parse(std::string_view text, Keys keys) {
  TextReader reader(text, keys);
  auto value = reader.any_value();
  // Failures that carry no place yet get one here; those of finish already have theirs.
  if (!value) return fail(reader.locate(std::move(value).error()).message);
  if (auto end = reader.finish(); !end) return fail(std::move(end).error().message);
  return std::move(*value);
}

double shortest_double(float value) {
  char text[32];
  // The float overload picks the digits that are enough to tell this float from its neighbours;
  // reading them as a double then gives the double nearest to that short decimal, which
  // write_float prints just as short.
  const auto written = std::to_chars(text, text + sizeof text, value);
  double out = value;
  std::from_chars(text, written.ptr, out);
  return out;
}

}  // namespace ravlin::wire
