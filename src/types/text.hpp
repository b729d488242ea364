#pragma once
// The text helpers of the progress events: short file names, first
// sentences, the error line and tail of build output.

#include <optional>
#include <string>
#include <string_view>

namespace ravlin::types {

// The part after the last "/", or the whole text when it has none.
std::string shorten_path(std::string_view path);

// The trimmed text up to its first line feed (exclusive) or up to and
// including the first ".", "!" or "?" that ends the text or is followed by
// white space, with trailing white space removed; the whole trimmed text
// when there is no such stop. A period inside "1.2" is no stop.
std::string first_sentence(std::string_view text);

// Over the trimmed, non-empty lines: the first whose lower-case form holds
// "error:", else the first that holds "error", else the first line; none
// when every line is blank.
std::optional<std::string> first_error_line(std::string_view output);

// The whole output when it is at most `limit` bytes. Otherwise the text from
// the start of the last line whose lower-case form holds "error:" to the end
// (whatever its length), or, when no line does, the last `limit` bytes with
// the start moved back to a character boundary.
std::string build_output_tail(std::string_view output, std::size_t limit);

}  // namespace ravlin::types
