#pragma once
// Small text, path and time helpers shared across the program.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/lines.hpp"

namespace ravlin::utils {

// The unsigned number held by bytes[at, at + width) (width at most 8), most
// significant byte first, as binary file formats store it. The bytes must
// be there.
std::uint64_t big_endian(std::string_view bytes, std::size_t at, std::size_t width);

// True for the code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Removes Unicode white space from both ends (invalid UTF-8 is never trimmed).
std::string_view trim_unicode(std::string_view text);

// Removes Unicode white space from the end only.
std::string_view trim_end_unicode(std::string_view text);

// The first 8 lowercase hex digits of the SHA-256 digest of the text.
std::string short_hash(std::string_view text);

// Lowercase hex SHA-256 digest of the text (64 digits).
std::string sha256_hex(std::string_view text);
// The digest of the pieces one after the other, as if joined.
std::string sha256_hex(std::initializer_list<std::string_view> pieces);

// Turns a directory path typed by a user into an absolute path: trims, expands
// a leading "~" or "~/", joins relative paths to the working directory.
Result<std::filesystem::path> normalize_path_input(std::string_view input);

// The user's home directory: HOME when set and non-empty, otherwise the
// account database entry of the current user.
std::optional<std::filesystem::path> home_dir();

// Cuts the text to at most max_bytes on a character boundary and appends
// "..." when anything was cut.
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_bytes);

// The largest index at or before `index` (capped at the text's length) where
// a character begins: continuation bytes of UTF-8 are stepped over.
std::size_t floor_char_boundary(std::string_view text, std::size_t index);

// The first `count` characters of a UTF-8 text (all of a shorter one): a
// character is a byte that does not continue a sequence, with the
// continuation bytes after it, so no sequence is ever cut.
std::string_view first_chars(std::string_view text, std::size_t count);

// Decodes the UTF-8 character that begins at text[i] (i < size): its length
// in bytes, or 0 when the bytes there are not a valid sequence.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& out);

// Keeps both ends of a long text: the text unchanged when it is at most
// `limit` bytes, otherwise the first limit/2 bytes, then
// "\n\n... [truncated N bytes] ...\n\n" (N = length - limit), then the last
// bytes of the remaining budget, both ends moved to character boundaries
// (so the tail may be a little longer).
std::string truncate_error(std::string_view text, std::size_t limit);

// The message followed by one more sentence, with a full stop between them
// when the message does not end in one: "Failed to apply. The repository ...".
std::string with_sentence(std::string_view message, std::string_view sentence);

// The trimmed text, or nothing when it is blank.
std::optional<std::string> non_empty_trimmed_string(std::string text);

// Whole seconds since the Unix epoch; 0 for a clock before 1970.
std::uint64_t unix_now(const Clock& clock = real_clock());

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The last `max_lines` lines of the text (split_lines with the rule) joined
// with "\n", without a final line feed.
std::string last_lines(std::string_view text, std::size_t max_lines, CarriageReturn rule);

// The text quoted for messages and log lines: in double quotes, with the
// quote, the backslash and control characters escaped ("a\"b\\c\n",
// "\u{1}"); everything else as it is.
std::string debug_quoted(std::string_view text);

// Appends the backslash escape of a quote, backslash, line feed, carriage
// return or tab (a quote becomes \", a line feed \n) and answers true; any
// other character appends nothing and answers false.
bool append_backslash_escape(std::string& out, char c);

// XML escaping, "&" first: "&", "<" and ">" as entities, and with `quotes`
// also '"' and "'" (as attribute values need); text between tags needs no
// quotes escaped.
std::string escape_xml(std::string_view text, bool quotes = true);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t code_point);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The text with the ASCII letters A-Z lower-cased; every other byte as it is.
std::string ascii_lowercase(std::string_view text);
// The pieces between the separators ("a//b" gives "a", "", "b"; "" gives one
// empty piece); they view the text.
std::vector<std::string_view> split(std::string_view text, char sep);

// The value of a hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

}  // namespace ravlin::utils
