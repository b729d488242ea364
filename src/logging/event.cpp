/*
 * Turns a message and named fields into one log line and hands it to the logging facade. The
 * filter is asked before the line is built, so an event that does not pass costs no formatting.
 */
#include "logging/event.hpp"

#include <fmt/format.h>

namespace ravlin::logging {

std::string event_line(std::string_view message, std::span<const EventField> fields) {
  std::string line(message);
  for (const EventField& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    if (const auto* text = std::get_if<std::string_view>(&field.value)) {
      line += '"';
      for (char c : *text) {
        // A backslash goes before a quote or backslash inside the text, so a"b is written as
        // "a\"b" and the closing quote stays recognisable.
        if (c == '"' || c == '\\') line += '\\';
        line += c;
      }
      line += '"';
    } else if (const auto* i = std::get_if<std::int64_t>(&field.value)) {
      line += fmt::to_string(*i);
    } else if (const auto* b = std::get_if<bool>(&field.value)) {
      line += *b ? "true" : "false";
    } else {
      line += fmt::to_string(std::get<std::uint64_t>(field.value));
    }
  }
  return line;
}

void event(Level level, std::string_view target, std::string_view message, std::span<const EventField> fields) {
  if (!enabled(level, target)) return;
  write(level, target, event_line(message, fields));
}

}  // namespace ravlin::logging
