#pragma once
// The four structural edits of a Nix file's text. Each takes the whole text
// and returns the whole new text, splicing new source in at the positions the
// locators find and leaving every other byte as it was. A no-op returns the
// text unchanged. Pure: no I/O beyond log lines.
//
// Attribute paths are written into the text as passed; callers that take
// paths from outside check them first (check_attribute_path).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "wire/json.hpp"

namespace ravlin::evolve::nix_file_editor {

inline constexpr std::string_view kLogTarget = "ravlin::evolve::nix_file_editor";

// Appends the values (Nix source texts) to the list bound to the path, once
// each and skipping those already in it; creates the binding when the path
// is bound nowhere. Fails when the path holds something other than a list.
Result<std::string> add(std::string_view text, std::string_view path, const std::vector<std::string>& values);

// Takes the items equal to any of the values out of the list named by the
// path, writing the list again on one line. No list: no change.
Result<std::string> remove(std::string_view text, std::string_view path, const std::vector<std::string>& values);

// Binds the path to the value rendered as Nix: replaces a flat or nested
// binding's value, adds the rest of the path inside the nearest enclosing set
// literal, or appends a new binding to the main attribute set.
Result<std::string> set_value(std::string_view text, std::string_view path, const wire::Value& value);

// Sets each key of `attrs` (in key order) inside the attribute set bound to
// the path, creating that set when it is missing.
Result<std::string> set_attrs(std::string_view text, std::string_view path,
                              const std::map<std::string, wire::Value>& attrs);

// Whether the path can be written into a file as the left-hand side of a
// binding: names separated by "." (white space around them allowed), each an
// identifier or a double-quoted string without interpolation.
Result<void> check_attribute_path(std::string_view path);

}  // namespace ravlin::evolve::nix_file_editor
