/*
 * Recovers the attribute name or dotted path a value is bound to by searching backward from a byte
 * offset. binding_path_before finds an "=" and passes it to assignment_lhs_at_equals, which
 * narrows the text to one statement and lets last_line_where pick the line holding the name.
 * Nothing is kept between calls, and the returned views point into the caller's text, so they must
 * not outlive it.
 */
#include "nix_syntax/text_scan.hpp"

#include "utils/text.hpp"

namespace ravlin::nix_syntax {

std::size_t whitespace_at(std::string_view text, std::size_t i) {
  char32_t c = 0;
  std::size_t len = utils::decode_utf8(text, i, c);
  return len != 0 && utils::is_unicode_whitespace(c) ? len : 0;
}

bool is_char_boundary(std::string_view text, std::size_t offset) {
  if (offset > text.size()) return false;
  // UTF-8 continuation bytes look like 10xxxxxx, so the mask yields 0x80 only inside a character.
  // The size test comes first because text[size] lies outside the view.
  return offset == text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

std::string_view leading_whitespace(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t ws = whitespace_at(line, i);
    if (ws == 0) break;
    i += ws;
  }
  return line.substr(0, i);
}

std::string canonical_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t ws = whitespace_at(text, i)) {
      i += ws;
      continue;
    }
    if (text[i] != '"') out += text[i];
    ++i;
  }
  return out;
}

std::optional<std::string_view> last_line_where(std::string_view text, bool (*keep)(std::string_view line)) {
  std::size_t line_end = text.size();
  for (;;) {
    std::size_t line_start = text.substr(0, line_end).rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::string_view line = text.substr(line_start, line_end - line_start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (keep(line)) return line;
    if (line_start == 0) return std::nullopt;
    // Ends the next, earlier line just before the line feed. line_start is at least 1 here, so
    // this cannot wrap.
    line_end = line_start - 1;
  }
}

std::optional<std::string> assignment_lhs_at_equals(std::string_view text, std::size_t equals) {
  if (!is_char_boundary(text, equals)) return std::nullopt;
  // In "a = 1; b = 2" the second "=" gets the segment " b ", because the search stops at the ";".
  std::size_t begin = text.substr(0, equals).find_last_of(";{}");
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  auto line = last_line_where(text.substr(begin, equals - begin), [](std::string_view l) {
    std::string_view trimmed = utils::trim_unicode(l);
    return !trimmed.empty() && !trimmed.starts_with('#');
  });
  if (!line) return std::nullopt;
  return std::string(utils::trim_unicode(*line));
}

std::optional<std::string> binding_path_before(std::string_view text, std::size_t value_start, EnclosingSets sets) {
  if (!is_char_boundary(text, value_start)) return std::nullopt;
  // The left-hand side of the last "=" before `offset`.
  auto name_before = [&](std::size_t offset) -> std::optional<std::string> {
    std::size_t equals = text.substr(0, offset).rfind('=');
    if (equals == std::string_view::npos) return std::nullopt;
    return assignment_lhs_at_equals(text, equals);
  };
  std::optional<std::string> path = name_before(value_start);
  if (!path) return std::nullopt;
  std::size_t depth = 0;
  // Testing before decrementing skips the "=" itself and still visits index 0. In "a = { b = { c =
  // 1" the path grows from c to b.c to a.b.c, while Nearest stops at b.c.
  for (std::size_t i = text.substr(0, value_start).rfind('='); i-- > 0;) {
    if (text[i] == '}') {
      ++depth;
    } else if (text[i] == '{') {
      if (depth > 0) {
        --depth;
        continue;
      }
      if (auto name = name_before(i)) path = *name + "." + *path;
      if (sets == EnclosingSets::Nearest) break;
    }
  }
  return path;
}

}  // namespace ravlin::nix_syntax
