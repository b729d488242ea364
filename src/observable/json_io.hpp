#pragma once
// The two JSON file functions every state file goes through.

#include <filesystem>
#include <optional>

#include "utils/error.hpp"
#include "wire/json.hpp"

namespace ravlin::observable::json_io {

// Nothing when the file does not exist; the parsed value otherwise. Errors:
// "failed to read JSON at {path}" (cause: the system's error, or text that is
// not UTF-8) and "failed to parse JSON at {path}" (cause: the parser's error).
Result<std::optional<wire::Value>> read_json_file(const std::filesystem::path& path);

// Writes the value pretty-printed (two-space indentation, keys in ascending
// byte order, no final line break). Missing parent folders are created first
// ("failed to create directory {folder}"); the file is replaced atomically
// (temporary file in the same folder, then rename) and ends with `mode`
// ("failed to write JSON at {path}").
Result<void> write_json_file(const std::filesystem::path& path, const wire::Value& value, int mode = 0600);

// The payload of a read_json_file error whose file is there but whose
// contents cannot be used (not UTF-8, or not JSON), as opposed to a failure
// to read it.
struct UnusableContents {};

// Whether a read_json_file error carries UnusableContents.
bool is_unusable_contents(const Error& error);

// Moves an unusable state file out of the way, to "<name>.unreadable-<unix
// seconds>" beside it (a number is added when that name is taken), so that
// the next write does not destroy what the user had. Answers the new path,
// or nothing when the file does not exist.
Result<std::optional<std::filesystem::path>> set_aside(const std::filesystem::path& path);

}  // namespace ravlin::observable::json_io
