#pragma once
// The one reader of trimmed process environment values.

#include <optional>
#include <string>
#include <string_view>

namespace ravlin::e2e_runtime {

// The variable's value trimmed of Unicode white space; nothing when it is
// unset, not valid UTF-8, or blank.
std::optional<std::string> value(std::string_view name);

}  // namespace ravlin::e2e_runtime
