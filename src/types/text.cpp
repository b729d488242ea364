/*
 * Cuts short, readable pieces out of longer text by scanning it once from the front. Results are
 * returned as new strings, so they stay valid after the input is gone.
 */
#include "types/text.hpp"

#include "utils/lines.hpp"
#include "utils/text.hpp"

namespace ravlin::types {

std::string shorten_path(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string first_sentence(std::string_view text) {
  const std::string_view trimmed = utils::trim_unicode(text);
  std::size_t i = 0;
  while (i < trimmed.size()) {
    const char c = trimmed[i];
    if (c == '\n') return std::string(utils::trim_end_unicode(trimmed.substr(0, i)));
    if (c == '.' || c == '!' || c == '?') {
      const std::size_t after = i + 1;
      // A stop at the very end counts without looking further. Otherwise the next character is
      // decoded whole, since white space can take several bytes: "Use 1.2. Then go" passes the
      // first period, followed by "2", and gives "Use 1.2.".
      bool stops = after == trimmed.size();
      if (!stops) {
        char32_t next = 0;
        stops = utils::decode_utf8(trimmed, after, next) != 0 && utils::is_unicode_whitespace(next);
      }
      if (stops) return std::string(utils::trim_end_unicode(trimmed.substr(0, after)));
    }
    char32_t ignored = 0;
    const std::size_t len = utils::decode_utf8(trimmed, i, ignored);
    // A length of 0 means the bytes could not be decoded; stepping one byte keeps the loop moving.
    i += len == 0 ? 1 : len;
  }
  return std::string(trimmed);
}

std::optional<std::string> first_error_line(std::string_view output) {
  std::optional<std::string> with_colon;
  std::optional<std::string> with_word;
  std::optional<std::string> first;
  for (const std::string_view line : utils::lines(output, utils::CarriageReturn::AtEveryLineEnd)) {
    const std::string_view trimmed = utils::trim_unicode(line);
    if (trimmed.empty()) continue;
    if (!first) first = std::string(trimmed);
    const std::string lower = utils::ascii_lowercase(trimmed);
    // Each candidate is set once, so the earliest line of its kind wins. The original spelling is
    // stored; the lower-case copy serves only the search.
    if (!with_colon && lower.find("error:") != std::string::npos) with_colon = std::string(trimmed);
    if (!with_word && lower.find("error") != std::string::npos) with_word = std::string(trimmed);
  }
  if (with_colon) return with_colon;
  if (with_word) return with_word;
  return first;
}

std::string build_output_tail(std::string_view output, std::size_t limit) {
  if (output.size() <= limit) return std::string(output);
  std::optional<std::size_t> last_error_start;
  for (const std::string_view line : utils::lines(output, utils::CarriageReturn::AtEveryLineEnd)) {
    // Overwritten on each match, so the last one remains. The pointer difference is a valid offset
    // only because the lines are views into output itself.
    if (utils::ascii_lowercase(line).find("error:") != std::string::npos)
      last_error_start = static_cast<std::size_t>(line.data() - output.data());
  }
  if (last_error_start) return std::string(output.substr(*last_error_start));
  // With 10000 bytes and a limit of 6000 the text starts at byte 4000, or slightly before it if
  // that byte is inside a character. The early return above keeps the subtraction from wrapping.
  return std::string(output.substr(utils::floor_char_boundary(output, output.size() - limit)));
}

}  // namespace ravlin::types
