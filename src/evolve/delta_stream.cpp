#include "evolve/delta_stream.hpp"

#include "utils/text.hpp"

namespace ravlin::evolve {

namespace {

// The code unit of the four hexadecimal digits at text[at], or nothing.
std::optional<char32_t> hex4(std::string_view text, std::size_t at) {
  char32_t value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int digit = utils::hex_digit_value(text[at + k]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// Whether the bytes at text[at..] (fewer than six) may still grow into a
// "\uXXXX" escape.
bool may_become_escape(std::string_view text, std::size_t at) {
  for (std::size_t k = 0; at + k < text.size(); ++k) {
    const char c = text[at + k];
    if (k == 0 && c != '\\') return false;
    if (k == 1 && c != 'u') return false;
    if (k >= 2 && utils::hex_digit_value(c) < 0) return false;
  }
  return true;
}

// The end of the six characters of a malformed "\u" escape at text[at] (the
// backslash, the "u" and four characters of any kind), or nothing while the
// text does not hold all six yet.
std::optional<std::size_t> malformed_escape_end(std::string_view text, std::size_t at) {
  const std::string_view escape = utils::first_chars(text.substr(at), 6);
  std::size_t chars = 0;
  for (const char c : escape) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  if (chars < 6) return std::nullopt;
  return at + escape.size();
}

bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

void announce_tool_call(const DeltaSink& sink, ToolLabel label, std::string_view tool_name) {
  if (auto text = label(tool_name)) sink("\n\u2192 " + *text + "\n");
}

std::string ThoughtExtractor::push(std::string_view fragment) {
  static constexpr std::string_view kKey = "\"thought\"";
  buffer_.append(fragment);
  std::string result;
  for (;;) {
    switch (state_) {
      case State::SeekingKey: {
        if (const std::size_t at = buffer_.find(kKey); at != std::string::npos) {
          buffer_.erase(0, at + kKey.size());
          state_ = State::AfterKey;
          continue;
        }
        // Keep enough for a key split across pieces.
        if (buffer_.size() > 8) buffer_.erase(0, utils::floor_char_boundary(buffer_, buffer_.size() - 8));
        return result;
      }
      case State::AfterKey: {
        std::size_t i = 0;
        while (i < buffer_.size()) {
          char32_t c = 0;
          const std::size_t n = utils::decode_utf8(buffer_, i, c);
          if (n == 0 || !utils::is_unicode_whitespace(c)) break;
          i += n;
        }
        if (i == buffer_.size()) {
          buffer_.clear();
          return result;
        }
        if (buffer_[i] == ':') {
          buffer_.erase(0, i + 1);
          continue;
        }
        if (buffer_[i] == '"') {
          buffer_.erase(0, i + 1);
          state_ = State::InValue;
          continue;
        }
        state_ = State::SeekingKey;  // not the key after all: search on
        continue;
      }
      case State::InValue: {
        std::size_t i = 0;
        while (i < buffer_.size()) {
          const char c = buffer_[i];
          if (c == '"') {
            ++i;
            state_ = State::Done;
            break;
          }
          if (c != '\\') {
            result.push_back(c);
            ++i;
            continue;
          }
          if (i + 1 >= buffer_.size()) break;  // the escape completes in a later piece
          const char e = buffer_[i + 1];
          if (e == 'n' || e == 'r' || e == 't') {
            result.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : '\t');
            i += 2;
            continue;
          }
          if (e == 'b' || e == 'f') {
            i += 2;
            continue;
          }
          if (e != 'u') {
            char32_t ch = 0;
            std::size_t n = utils::decode_utf8(buffer_, i + 1, ch);
            if (n == 0) n = 1;
            result.append(buffer_, i + 1, n);
            i += 1 + n;
            continue;
          }
          if (buffer_.size() - (i + 2) < 4) break;  // wait for the four digits
          const auto unit = hex4(buffer_, i + 2);
          if (!unit) {
            // Its four characters may be wider than a byte each.
            const auto end = malformed_escape_end(buffer_, i);
            if (!end) break;  // the rest of the escape comes in a later piece
            i = *end;
            continue;
          }
          if (is_low_surrogate(*unit)) {
            i += 6;
            continue;
          }
          if (!is_high_surrogate(*unit)) {
            utils::append_utf8(result, *unit);
            i += 6;
            continue;
          }
          const std::size_t next = i + 6;
          if (buffer_.size() - next < 6) {
            if (may_become_escape(buffer_, next)) break;  // the low half may still come
            i += 6;
            continue;
          }
          if (buffer_[next] == '\\' && buffer_[next + 1] == 'u') {
            if (const auto low = hex4(buffer_, next + 2); low && is_low_surrogate(*low)) {
              utils::append_utf8(result, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
              i = next + 6;
              continue;
            }
          }
          i += 6;  // a high half without its low half
        }
        buffer_.erase(0, i);
        return result;
      }
      case State::Done:
        buffer_.clear();
        return result;
    }
  }
}

void DeltaStream::text(std::string_view piece) { sink_(std::string(piece)); }

void DeltaStream::restart() {
  thoughts_.clear();
  sink_(std::nullopt);
}

void DeltaStream::tool_call(std::string_view name, const wire::Value* arguments) {
  announce_tool_call(sink_, label_, name);
  if (name != "think" || arguments == nullptr || !arguments->is_object()) return;
  if (auto thought = arguments->find("thought"); thought != arguments->end() && thought->is_string()) {
    sink_(thought->get<std::string>());
  }
}

void DeltaStream::arguments(std::size_t index, std::string_view name, std::string_view piece) {
  if (name != "think") return;
  std::string thought = thoughts_[index].push(piece);
  if (!thought.empty()) sink_(std::move(thought));
}

}  // namespace ravlin::evolve
