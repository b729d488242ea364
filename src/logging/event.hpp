#pragma once
// A diagnostic event: one log line made of a message and named fields, for
// reports that diagnostics may read field by field (counts, codes, short
// hashes) instead of free text. The line reads
//   message name=value name="text" ...
// with the fields in the order given.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "logging/log.hpp"

namespace ravlin::logging {

struct EventField {
  std::string_view name;
  std::variant<std::string_view, std::int64_t, std::uint64_t, bool> value;
};

// The line of an event: texts in double quotes with `"` and `\` escaped,
// numbers and booleans (true, false) as they are.
std::string event_line(std::string_view message, std::span<const EventField> fields);
inline std::string event_line(std::string_view message, std::initializer_list<EventField> fields) {
  return event_line(message, std::span<const EventField>(fields.begin(), fields.size()));
}

// Writes the event's line at the level for the target.
void event(Level level, std::string_view target, std::string_view message, std::span<const EventField> fields);
inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<EventField> fields) {
  event(level, target, message, std::span<const EventField>(fields.begin(), fields.size()));
}

}  // namespace ravlin::logging
