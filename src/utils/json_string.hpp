#pragma once
// The one JSON string escaper: every writer of JSON text appends its strings
// through it, so all of them escape alike.

#include <string>
#include <string_view>

namespace ravlin::utils {

// Appends `text` as a JSON string literal: quotation mark and backslash
// escaped, \b \f \n \r \t by name, other control characters as \u00XX with
// lower-case hex digits, every other byte as it is. Callers that may hold
// invalid UTF-8 decide themselves what to hand in.
void append_json_string(std::string& out, std::string_view text);

}  // namespace ravlin::utils
