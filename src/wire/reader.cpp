/*
 * Implements the two readers that codecs use: ValueReader walks a value already parsed, TextReader
 * scans JSON text as it goes. A codec asks scalar() what stands at the current place; for an array
 * or object it then calls begin, next_element or next_key before each member, and end, or abandon
 * when a member fails. ValueReader keeps a stack of frames with its place in each open container,
 * while TextReader keeps a position, a depth and per-container flags that begin and end must
 * change in pairs. repeated_keys scans a text for keys that a parsed value no longer shows, and
 * ValueReader can be given its result.
 */
#include "wire/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace ravlin::wire {
namespace {

// A float as the messages show it: the shortest digits that read back to
// the same value, in the layout that JSON output uses ("1.5", "100.0",
// "1e16", "1.23e-5").
std::string float_text(double v) {
  // write_float would write these values as null, so they are named before it is called.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  write_float(out, v);
  return out;
}

bool is_hex(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only for characters that is_hex accepted; the last line takes whatever is left for an upper-case
// digit.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

Value scalar_value(Scalar&& s) {
  switch (s.kind) {
    case Scalar::Kind::Bool:
      return Value(s.boolean);
    case Scalar::Kind::Unsigned:
      return Value(s.unsigned_value);
    case Scalar::Kind::Signed:
      return Value(s.signed_value);
    case Scalar::Kind::Float:
      return Value(s.float_value);
    case Scalar::Kind::String:
      return Value(std::move(s.text));
    // Covers null. Arrays and objects do not arrive here, since parse_any builds them itself.
    default:
      return Value();
  }
}

}  // namespace

void debug_string(std::string& out, std::string_view raw) {
  const std::string text = valid_utf8(raw);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
          // C1 control characters (U+0080..U+009F).
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Simple values are shown with their content, arrays and objects only by kind, so a message stays
// short however large the container is.
std::string found_text(const Scalar& s) {
  switch (s.kind) {
    case Scalar::Kind::Null:
      return "null";
    case Scalar::Kind::Bool:
      return s.boolean ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::Unsigned:
      return fmt::format("integer `{}`", s.unsigned_value);
    case Scalar::Kind::Signed:
      return fmt::format("integer `{}`", s.signed_value);
    case Scalar::Kind::Float:
      return fmt::format("floating point `{}`", float_text(s.float_value));
    case Scalar::Kind::String: {
      std::string out = "string ";
      debug_string(out, s.text);
      return out;
    }
    case Scalar::Kind::Array:
      return "sequence";
    case Scalar::Kind::Object:
      return "map";
  }
  return "null";
}

// For a value of the wrong kind, such as a string where a number belongs.
std::string invalid_type(const Scalar& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_text(found), expected);
}

// For a value of the right kind that does not fit: 300 read as u8 gives "invalid value: integer
// `300`, expected u8".
std::string invalid_value(const Scalar& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found_text(found), expected);
}

// ---------------------------------------------------------------------------
// ValueReader

ValueReader::ValueReader(const Value& root, std::span<const RepeatedKey> repeated) : current_(&root) {
  // Each path is resolved once to the address of its object in this tree, and next_key later
  // compares addresses. The pointers refer to the root value and to the entries of the span, so
  // both must outlive the reader, and the value must not change meanwhile.
  for (const RepeatedKey& repeat : repeated) {
    const Value* at = &root;
    for (const PathSegment& segment : repeat.object) {
      if (const auto* index = std::get_if<std::uint64_t>(&segment)) {
        at = at->is_array() && *index < at->size() ? &(*at)[static_cast<std::size_t>(*index)] : nullptr;
      } else {
        // On anything but an object the lookup yields end(), which the next line treats like a
        // missing member.
        const auto member = at->is_object() ? at->find(std::get<std::string>(segment)) : at->end();
        at = member != at->end() ? &*member : nullptr;
      }
      if (at == nullptr) break;
    }
    // A place that the changes to the value removed holds nothing.
    if (at != nullptr && at->is_object() && at->contains(repeat.key)) repeated_.emplace_back(at, &repeat);
  }
}

// Takes nothing: current_ stays on the null until the enclosing container moves on, so a later
// scalar() still sees it.
ReadResult<bool> ValueReader::take_null() { return current_->is_null(); }

// Describes the current value without moving, so it may be asked again. For an array or object
// only the kind is filled in; the members come through begin_array or begin_object.
ReadResult<Scalar> ValueReader::scalar() {
  Scalar s;
  const Value& v = *current_;
  switch (v.type()) {
    case Value::value_t::boolean:
      s.kind = Scalar::Kind::Bool;
      s.boolean = v.get<bool>();
      break;
    case Value::value_t::number_unsigned:
      s.kind = Scalar::Kind::Unsigned;
      s.unsigned_value = v.get<std::uint64_t>();
      break;
    case Value::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      // A signed integer that is not negative is reported as Unsigned, so Signed means below zero.
      // The integer codecs rely on this: they compare Signed only with the lower limit and refuse
      // it for unsigned types. TextReader keeps the same rule.
      if (i < 0) {
        s.kind = Scalar::Kind::Signed;
        s.signed_value = i;
      } else {
        s.kind = Scalar::Kind::Unsigned;
        s.unsigned_value = static_cast<std::uint64_t>(i);
      }
      break;
    }
    case Value::value_t::number_float:
      s.kind = Scalar::Kind::Float;
      s.float_value = v.get<double>();
      break;
    case Value::value_t::string:
      s.kind = Scalar::Kind::String;
      s.text = v.get_ref<const std::string&>();
      break;
    case Value::value_t::array:
    case Value::value_t::binary:
      s.kind = Scalar::Kind::Array;
      break;
    case Value::value_t::object:
      s.kind = Scalar::Kind::Object;
      break;
    default:
      s.kind = Scalar::Kind::Null;
  }
  return s;
}

ReadResult<void> ValueReader::begin_array() {
  frames_.push_back(Frame{current_, 0, {}});
  return {};
}

ReadResult<bool> ValueReader::next_element() {
  Frame& f = frames_.back();
  if (!f.container->is_array() || f.index >= f.container->size()) return false;
  // The index moves on as the element is handed out, so it counts the elements given so far;
  // end_array depends on that.
  current_ = &(*f.container)[f.index++];
  return true;
}

ReadResult<void> ValueReader::end_array() {
  const Frame f = frames_.back();
  frames_.pop_back();
  // Reached by a caller that stops before next_element returns false. After two of three elements
  // the message is "invalid length 3, expected fewer elements in array". The frame is copied above
  // because it is popped before this check.
  if (f.container->is_array() && f.index < f.container->size()) {
    return read_failure(fmt::format("invalid length {}, expected fewer elements in array", f.container->size()));
  }
  return {};
}

ReadResult<void> ValueReader::begin_object() {
  // The caller must have seen Kind::Object first, because next_key asks this iterator for member
  // keys.
  frames_.push_back(Frame{current_, 0, current_->cbegin()});
  return {};
}

ReadResult<std::optional<std::string>> ValueReader::next_key() {
  Frame& f = frames_.back();
  if (f.member == f.container->cend()) return std::optional<std::string>();
  std::optional<std::string> key = f.member.key();
  // Points at the member's value before the iterator moves on, so the next read works on the value
  // that belongs to the returned key.
  current_ = &f.member.value();
  ++f.member;
  // Cleared for each key, so it speaks only of the key just returned. If a key came three times,
  // two entries match and the later one stands, as the loop runs to the end.
  last_repeated_ = nullptr;
  for (const auto& [object, repeat] : repeated_) {
    if (object == f.container && repeat->key == *key) last_repeated_ = &repeat->error;
  }
  return key;
}

// Unlike end_array, this does not object to members that were not visited.
ReadResult<void> ValueReader::end_object() {
  frames_.pop_back();
  return {};
}

std::optional<std::size_t> ValueReader::object_size() const {
  if (current_->is_object()) return current_->size();
  return std::nullopt;
}

// Drops the frame that begin_array pushed, so the stack matches the containers still open. The
// error passes unchanged, since a parsed value has no line or column to add.
ReadError ValueReader::abandon_array(ReadError error) {
  frames_.pop_back();
  return error;
}

ReadError ValueReader::abandon_object(ReadError error) {
  frames_.pop_back();
  return error;
}

// ---------------------------------------------------------------------------
// TextReader
//
// Places: a failure found on a character that was not taken yet points at
// that character; a failure found after a value was taken points at the last
// character taken. Lines count from 1, columns count the bytes of the line
// up to the place.

int TextReader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++pos_;
  }
  // The next character, not taken, or a negative number at the end of the text.
  return peek();
}

ReadError TextReader::error_at(std::size_t index, std::string_view message) const {
  const std::string_view before = text_.substr(0, index);
  const std::size_t nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (text_[i] == '\n') ++line;
  }
  return ReadError{fmt::format("{} at line {} column {}", message, line, index - line_start), true};
}

ReadError TextReader::error_at_peek(std::string_view message) const {
  // The added one includes the character not yet taken; at the end of the text there is none, and
  // the place stays on the last character.
  return error_at(std::min(text_.size(), pos_ + 1), message);
}

ReadError TextReader::error_here(std::string message) { return error_at_position(message); }

ReadError TextReader::locate(ReadError error) {
  // The place found nearest to the failure is kept; only an error without one is given the current
  // position.
  if (error.located) return error;
  return error_at_position(error.message);
}

ReadResult<void> TextReader::parse_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c < 0) return std::unexpected(error_at_peek("EOF while parsing an object"));
  return std::unexpected(error_at_peek("expected `:`"));
}

// next_key leaves the colon to be taken here, when the value is asked for. Whatever starts reading
// a value must call this first. The flag is cleared at once, so take_null followed by scalar, as
// optional values do it, takes the colon a single time.
ReadResult<void> TextReader::before_value() {
  if (!pending_colon_) return {};
  pending_colon_ = false;
  return parse_colon();
}

// Takes the rest of a word whose first letter the caller has taken. A letter is taken before it is
// compared, so the error points at the wrong one. What follows the word is not looked at: in
// "nullx" the x is left for the next step to refuse.
ReadResult<void> TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error_at_position("EOF while parsing a value"));
    const char c = text_[pos_++];
    if (c != expected) return std::unexpected(error_at_position("expected ident"));
  }
  return {};
}

ReadResult<std::string> TextReader::parse_string() {
  // The opening quotation mark is taken.
  std::string out;
  while (true) {
    if (pos_ >= text_.size()) return std::unexpected(error_at_position("EOF while parsing a string"));
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      // Checked once over the finished string rather than byte by byte. Here invalid text fails
      // the read, whereas write_string replaces it.
      if (!is_valid_utf8(out)) {
        return std::unexpected(error_at_position("invalid unicode code point"));
      }
      return out;
    }
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(error_at_position("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error_at_position("EOF while parsing a string"));
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Reads exactly four hex digits: "00e9" gives 14 * 16 + 9 = 233, which is U+00E9.
        auto hex4 = [&]() -> ReadResult<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return std::unexpected(error_at_position("EOF while parsing a string"));
            const int h = static_cast<unsigned char>(text_[pos_++]);
            if (!is_hex(h)) return std::unexpected(error_at_position("invalid escape"));
            v = v * 16 + static_cast<std::uint32_t>(hex_value(h));
          }
          return v;
        };
        std::uint32_t cp = TRY(hex4());
        if (skipping_) {
          // A value nobody reads: only the form of the escape matters, not
          // whether it names a character.
          break;
        }
        // The second half of a surrogate pair cannot come first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(error_at_position("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (char expected : {'\\', 'u'}) {
            if (pos_ >= text_.size()) return std::unexpected(error_at_position("EOF while parsing a string"));
            if (text_[pos_++] != expected) {
              return std::unexpected(error_at_position("unexpected end of hex escape"));
            }
          }
          const std::uint32_t second = TRY(hex4());
          if (second < 0xDC00 || second > 0xDFFF) {
            return std::unexpected(error_at_position("lone leading surrogate in hex escape"));
          }
          // Each half carries ten bits. For D83D DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (second - 0xDC00);
        }
        utils::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return std::unexpected(error_at_position("invalid escape"));
    }
  }
}

// Expects a minus sign or a digit at the current place, which scalar() has checked. The literal is
// scanned by the JSON grammar first, and its form then decides between Unsigned, Signed and Float.
ReadResult<Scalar> TextReader::parse_number() {
  const std::size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) ++pos_;
  auto digit = [&](int c) { return c >= '0' && c <= '9'; };
  int c = peek();
  if (c < 0) return std::unexpected(error_at_position("EOF while parsing a value"));
  if (!digit(c)) {
    ++pos_;
    return std::unexpected(error_at_position("invalid number"));
  }
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (c == '0') {
    ++pos_;
    // A leading zero must stand alone, so "01" is refused.
    if (digit(peek())) return std::unexpected(error_at_peek("invalid number"));
  } else {
    while (digit(peek())) {
      const auto d = static_cast<std::uint64_t>(peek() - '0');
      // Tests before multiplying, so the sum cannot wrap. For 18446744073709551615 the last digit
      // 5 still passes, since the limit is (max - 5) / 10 = 1844674407370955161; a last digit of 6
      // lowers that limit by one and sets overflow. The remaining digits are still walked to find
      // the end of the literal.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) magnitude = magnitude * 10 + d;
      ++pos_;
    }
  }
  bool is_float = overflow;
  if (peek() == '.') {
    // A point or an exponent makes the number a float even when its value is whole, so integer
    // codecs refuse "1.0" and "1e2".
    is_float = true;
    ++pos_;
    if (peek() < 0) return std::unexpected(error_at_position("EOF while parsing a value"));
    if (!digit(peek())) return std::unexpected(error_at_peek("invalid number"));
    while (digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (peek() < 0) return std::unexpected(error_at_position("EOF while parsing a value"));
    if (!digit(peek())) return std::unexpected(error_at_peek("invalid number"));
    while (digit(peek())) ++pos_;
  }
  Scalar s;
  if (!is_float) {
    if (!negative) {
      s.kind = Scalar::Kind::Unsigned;
      s.unsigned_value = magnitude;
      return s;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (magnitude != 0 && magnitude <= kMinMagnitude) {
      s.kind = Scalar::Kind::Signed;
      // The magnitude 2^63 has no positive counterpart in a signed 64-bit integer, so the minimum
      // is given directly and not by negating.
      s.signed_value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(magnitude);
      return s;
    }
    // Minus zero and integers below the signed range read as floats.
  }
  const std::string_view literal = text_.substr(start, pos_ - start);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  (void)ptr;
  // from_chars reports too large and too small alike and leaves value untouched. With a negative
  // exponent the number becomes a zero that keeps its sign, so -1e-400 gives -0.0; otherwise the
  // read fails, as for 1e400.
  if (ec == std::errc::result_out_of_range) {
    const std::size_t e = literal.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < literal.size() && literal[e + 1] == '-';
    if (!tiny) return std::unexpected(error_at_position("number out of range"));
    value = negative ? -0.0 : 0.0;
  }
  s.kind = Scalar::Kind::Float;
  s.float_value = value;
  return s;
}

// When the answer is false, the value is still to be read, though blanks and a pending colon
// before it have been taken.
ReadResult<bool> TextReader::take_null() {
  TRY_VOID(before_value());
  if (skip_whitespace() != 'n') return false;
  ++pos_;
  TRY_VOID(parse_ident("ull"));
  return true;
}

// Takes a simple value from the text, so a second call reads what follows it. The opening bracket
// of an array or object is left standing for begin_array or begin_object.
ReadResult<Scalar> TextReader::scalar() {
  TRY_VOID(before_value());
  const int c = skip_whitespace();
  Scalar s;
  switch (c) {
    case -1:
      return std::unexpected(error_at_peek("EOF while parsing a value"));
    case 'n':
      ++pos_;
      TRY_VOID(parse_ident("ull"));
      s.kind = Scalar::Kind::Null;
      return s;
    case 't':
      ++pos_;
      TRY_VOID(parse_ident("rue"));
      s.kind = Scalar::Kind::Bool;
      s.boolean = true;
      return s;
    case 'f':
      ++pos_;
      TRY_VOID(parse_ident("alse"));
      s.kind = Scalar::Kind::Bool;
      return s;
    case '"': {
      ++pos_;
      auto text = TRY(parse_string());
      s.kind = Scalar::Kind::String;
      s.text = std::move(text);
      return s;
    }
    case '[':
      s.kind = Scalar::Kind::Array;
      return s;
    case '{':
      s.kind = Scalar::Kind::Object;
      return s;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
      return std::unexpected(error_at_peek("expected value"));
  }
}

// Both checks come before any state changes. If this fails, nothing was opened, and the caller
// must return without calling abandon.
ReadResult<void> TextReader::enter(char open) {
  TRY_VOID(before_value());
  if (skip_whitespace() != open) return std::unexpected(error_at_peek("expected value"));
  // Allows kMaxDepth open containers, so the 129th bracket fails. This also bounds the recursion
  // of parse_any.
  if (depth_ >= kMaxDepth) return std::unexpected(error_at_peek("recursion limit exceeded"));
  ++depth_;
  ++pos_;
  // Notes that the new container has had no member yet, so no comma is expected before the first
  // one.
  first_.push_back(true);
  return {};
}

ReadResult<void> TextReader::begin_array() { return enter('['); }
ReadResult<void> TextReader::begin_object() {
  TRY_VOID(enter('{'));
  if (keys_ == Keys::Unique) object_keys_.emplace_back();
  return {};
}

// Takes the comma between elements but leaves the closing bracket for close_array. A comma
// straight after '[' passes here as the start of the first element and then fails in scalar() with
// "expected value".
ReadResult<bool> TextReader::has_next_element(bool& first) {
  int c = skip_whitespace();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = skip_whitespace();
  } else if (c >= 0) {
    if (!first) return std::unexpected(error_at_peek("expected `,` or `]`"));
    first = false;
  } else {
    return std::unexpected(error_at_peek("EOF while parsing a list"));
  }
  if (c == ']') return std::unexpected(error_at_peek("trailing comma"));
  if (c < 0) return std::unexpected(error_at_peek("EOF while parsing a value"));
  return true;
}

ReadResult<bool> TextReader::has_next_key(bool& first) {
  int c = skip_whitespace();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = skip_whitespace();
  } else if (c >= 0) {
    if (!first) return std::unexpected(error_at_peek("expected `,` or `}`"));
    first = false;
  } else {
    return std::unexpected(error_at_peek("EOF while parsing an object"));
  }
  // The quotation mark is left in place; next_key takes it.
  if (c == '"') return true;
  if (c == '}') return std::unexpected(error_at_peek("trailing comma"));
  if (c < 0) return std::unexpected(error_at_peek("EOF while parsing a value"));
  return std::unexpected(error_at_peek("key must be a string"));
}

ReadResult<bool> TextReader::next_element() {
  bool first = first_.back();
  auto more = has_next_element(first);
  first_.back() = first;
  return more;
}

ReadResult<std::optional<std::string>> TextReader::next_key() {
  bool first = first_.back();
  auto more = has_next_key(first);
  first_.back() = first;
  if (!TRY(std::move(more))) return std::optional<std::string>();
  ++pos_;  // opening quotation mark
  auto key = TRY(parse_string());
  // Compares decoded keys, so differently escaped spellings of one key count as equal. The failure
  // comes before the colon is taken, so its place is the end of the repeated key.
  if (keys_ == Keys::Unique && !object_keys_.empty()) {
    if (!object_keys_.back().insert(key).second) {
      return std::unexpected(error_at_position(fmt::format("duplicate field `{}`", key)));
    }
  }
  pending_colon_ = true;
  return std::optional<std::string>(std::move(key));
}

ReadResult<void> TextReader::close_array() {
  const int c = skip_whitespace();
  if (c == ']') {
    ++pos_;
    return {};
  }
  // Met when a caller ends the array early: after two elements of [1,2,3] the comma is taken, and
  // the 3 behind it gives "trailing characters".
  if (c == ',') {
    ++pos_;
    if (skip_whitespace() == ']') return std::unexpected(error_at_peek("trailing comma"));
    return std::unexpected(error_at_peek("trailing characters"));
  }
  if (c < 0) return std::unexpected(error_at_peek("EOF while parsing a list"));
  return std::unexpected(error_at_peek("trailing characters"));
}

ReadResult<void> TextReader::close_object() {
  const int c = skip_whitespace();
  if (c == '}') {
    ++pos_;
    return {};
  }
  if (c == ',') return std::unexpected(error_at_peek("trailing comma"));
  if (c < 0) return std::unexpected(error_at_peek("EOF while parsing an object"));
  return std::unexpected(error_at_peek("trailing characters"));
}

ReadResult<void> TextReader::end_array() {
  // The state of this container is dropped before the bracket is checked, so it is balanced even
  // when closing fails, and abandon_array must not follow.
  first_.pop_back();
  --depth_;
  return close_array();
}

ReadResult<void> TextReader::end_object() {
  if (keys_ == Keys::Unique && !object_keys_.empty()) object_keys_.pop_back();
  first_.pop_back();
  --depth_;
  return close_object();
}

ReadError TextReader::abandon_array(ReadError error) {
  first_.pop_back();
  --depth_;
  // An error that already has a place goes straight back, leaving the position where reading
  // stopped.
  if (error.located) return error;
  // The error met first is the one reported; closing only places it.
  (void)close_array();
  return error_at_position(error.message);
}

ReadError TextReader::abandon_object(ReadError error) {
  if (keys_ == Keys::Unique && !object_keys_.empty()) object_keys_.pop_back();
  first_.pop_back();
  --depth_;
  // The failure may come after a key whose value was never asked for. Left set, the flag would
  // make the next value read demand a colon.
  pending_colon_ = false;
  if (error.located) return error;
  // The error met first is the one reported; closing only places it.
  (void)close_object();
  return error_at_position(error.message);
}

// Builds the whole value by calling itself for each member. Colons, commas, depth and repeated
// keys are handled by the same steps that codecs use.
ReadResult<Value> TextReader::parse_any() {
  auto s = TRY(scalar());
  if (s.kind == Scalar::Kind::Array) {
    TRY_VOID(begin_array());
    Value array = Value::array();
    while (true) {
      if (!TRY(next_element())) break;
      array.push_back(TRY(parse_any()));
    }
    TRY_VOID(end_array());
    return array;
  }
  if (s.kind == Scalar::Kind::Object) {
    TRY_VOID(begin_object());
    Value object = Value::object();
    while (true) {
      auto key = TRY(next_key());
      if (!key) break;
      // A repeated key overwrites its earlier value here; with Keys::Unique the read has already
      // failed in next_key.
      object[std::move(*key)] = TRY(parse_any());
    }
    TRY_VOID(end_object());
    return object;
  }
  return scalar_value(std::move(s));
}

namespace {

// Walks one value of the text, noting the keys its objects repeat.
ReadResult<void> note_repeated_keys(TextReader& in, Path& path, std::vector<RepeatedKey>& out) {
  // Simple values are taken by this call, so only arrays and objects need more work. The path
  // always names the value being walked and is restored after each member.
  const auto s = TRY(in.scalar());
  if (s.kind == Scalar::Kind::Array) {
    TRY_VOID(in.begin_array());
    std::uint64_t index = 0;
    while (TRY(in.next_element())) {
      path.emplace_back(index++);
      TRY_VOID(note_repeated_keys(in, path, out));
      path.pop_back();
    }
    return in.end_array();
  }
  if (s.kind != Scalar::Kind::Object) return {};
  TRY_VOID(in.begin_object());
  std::unordered_set<std::string> seen;
  while (true) {
    auto key = TRY(in.next_key());
    if (!key) break;
    path.emplace_back(*key);
    if (!seen.insert(*key).second) {
      // The earlier value gives way to this one, and with it what it repeated.
      std::erase_if(out, [&](const RepeatedKey& r) {
        // In {"a":{"b":1,"b":2},"a":3} the inner b is noted under path [a]. The second a has that
        // same path, so the note is erased, and only the repeat of a in the outermost object
        // remains.
        return r.object.size() >= path.size() && std::equal(path.begin(), path.end(), r.object.begin());
      });
      // The path without its last segment names the object holding the key. The error is made
      // before the value is read, so it points at the repeated key and not behind its value.
      out.push_back(RepeatedKey{Path(path.begin(), path.end() - 1), *key,
                                in.error_here(fmt::format("duplicate field `{}`", *key))});
    }
    TRY_VOID(note_repeated_keys(in, path, out));
    path.pop_back();
  }
  return in.end_object();
}

}  // namespace

std::vector<RepeatedKey> repeated_keys(std::string_view text) {
  TextReader in(text);
  Path path;
  std::vector<RepeatedKey> out;
  // A text that fails to read yields no notes at all, not those gathered up to the failure.
  if (!note_repeated_keys(in, path, out)) return {};
  return out;
}

ReadResult<void> TextReader::skip_value() {
  // The value is still scanned in full, so a malformed one fails. The flag is reset before the
  // result is examined, so a failure does not leave it set.
  skipping_ = true;
  auto v = parse_any();
  skipping_ = false;
  TRY_VOID(v);
  return {};
}

ReadResult<Value> TextReader::any_value() { return parse_any(); }

ReadResult<std::string_view> TextReader::raw_value() {
  TRY_VOID(before_value());
  // The colon and the blanks are passed first, so the view starts on the value itself. It keeps
  // the spelling of the text: a member written as 1.50 gives "1.50". It points into the text being
  // read and is valid only as long as that text is.
  skip_whitespace();
  const std::size_t start = pos_;
  TRY_VOID(skip_value());
  return text_.substr(start, pos_ - start);
}

ReadResult<void> TextReader::finish() {
  // Called after the outermost value; anything but blanks behind it fails, as in "1 2".
  if (skip_whitespace() >= 0) return std::unexpected(error_at_peek("trailing characters"));
  return {};
}

}  // namespace ravlin::wire
