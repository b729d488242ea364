/*
 * Text helpers built around one strict UTF-8 decoder: trimming, validation and repair walk the
 * text through decode_utf8 and take a length of 0 as invalid bytes, while the cutting functions
 * only look for continuation bytes and so also accept text that is not valid. The rest hashes,
 * escapes, splits and shortens text, and resolves typed paths and the home directory. Between
 * calls only the fetched SHA-256 implementation is kept. Results of type string_view point into
 * the caller's text, which must outlive them.
 */
#include "utils/text.hpp"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "os/environment.hpp"
#include "os/files.hpp"
#include "os/processes.hpp"
#include "os/users.hpp"

namespace ravlin::utils {

std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  // lo and hi bound the second byte only. Narrowing them rejects overlong forms (E0 below A0, F0
  // below 90), surrogates (ED above 9F) and values past U+10FFFF (F4 above 8F); later bytes may
  // take all of 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid too. `out` is written only on success, so
  // callers must test the length before they read it.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return len;
}

namespace {

// Length of the maximal prefix of an invalid sequence at text[i] (at least 1),
// so that each such prefix becomes one replacement character.
std::size_t invalid_prefix_len(std::string_view text, std::size_t i) {
  // The lead and second-byte ranges repeat those of decode_utf8 and must change together with
  // them, or a sequence refused there would be measured by other rules here.
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  // E2 82 before an "A" stops at k = 2: one replacement, and the "A" survives. ED A0 80 stops at k
  // = 1, and its two other bytes are then invalid on their own: three replacements.
  for (; k < len && i + k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  return k;
}

// Decodes the character that ends at text[end-1]; returns its length or 0.
std::size_t decode_utf8_backwards(std::string_view text, std::size_t end, char32_t& out) {
  std::size_t start = end;
  // No character is longer than four bytes, so the search for a lead byte gives up after four.
  for (std::size_t n = 0; n < 4 && start > 0; ++n) {
    --start;
    const auto b = static_cast<unsigned char>(text[start]);
    if ((b & 0xC0) != 0x80) {
      const std::size_t len = decode_utf8(text, start, out);
      // The sequence must end exactly at `end`. For "a" followed by a stray 80 the walk finds "a",
      // whose length 1 is not the 2 bytes covered, so the answer is 0.
      return len == end - start ? len : 0;
    }
  }
  return 0;
}

}  // namespace

// Zero-width characters such as U+200B and U+FEFF do not have the property and are not matched.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const std::size_t len = decode_utf8(text, begin, c);
    // The length is tested first because c holds nothing after a failed decode.
    if (len == 0 || !is_unicode_whitespace(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  // Stopping at `begin` makes a text of nothing but white space an empty view.
  while (end > begin) {
    char32_t c;
    const std::size_t len = decode_utf8_backwards(text, end, c);
    if (len == 0 || !is_unicode_whitespace(c)) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_end_unicode(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    char32_t c;
    const std::size_t len = decode_utf8_backwards(text, end, c);
    if (len == 0 || !is_unicode_whitespace(c)) break;
    end -= len;
  }
  return text.substr(0, end);
}

namespace {

// The SHA-256 implementation, fetched once: a fetch for every digest costs
// more than hashing a short text.
const EVP_MD* sha256_md() {
  // A static local is initialised once even when several threads arrive together. The fetched
  // object stays for the life of the process, and a failed fetch is remembered as well: each later
  // call then uses EVP_sha256().
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

}  // namespace

// Piece boundaries leave no trace in the digest: {"ab", "c"} and {"a", "bc"} hash alike. A caller
// to whom they matter must put separators in the pieces.
std::string sha256_hex(std::initializer_list<std::string_view> pieces) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, sha256_md(), nullptr);
  for (const std::string_view piece : pieces) EVP_DigestUpdate(ctx, piece.data(), piece.size());
  EVP_DigestFinal_ex(ctx, digest.data(), &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

// The braces select the initializer_list overload; without them this function would call itself
// endlessly.
std::string sha256_hex(std::string_view text) { return sha256_hex({text}); }

// Eight digits are 32 bits: enough for a label, too few to rule out that two texts share one.
std::string short_hash(std::string_view text) { return sha256_hex(text).substr(0, 8); }

std::optional<std::filesystem::path> home_dir() {
  if (auto home = os::environment_variable("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  const auto account = os::user_by_id(os::user_id());
  // Three conditions: the lookup worked, it found an account, and that account names a home.
  if (account && *account && !(*account)->home.empty()) return std::filesystem::path((*account)->home);
  return std::nullopt;
}

// The result is absolute but not normalised further: "..", "." and symbolic links stay, and
// nothing checks that the directory exists. "~name" is not expanded; it counts as a relative path.
Result<std::filesystem::path> normalize_path_input(std::string_view input) {
  const std::string_view trimmed = trim_unicode(input);
  if (trimmed.empty()) return fail("Directory path is required");

  std::filesystem::path path;
  if (trimmed == "~" || trimmed.starts_with("~/")) {
    auto home = home_dir();
    if (!home) return fail("Unable to resolve home directory");
    if (trimmed == "~") {
      path = *home;
    } else {
      // Path join: an absolute rest replaces home; an empty rest leaves a
      // trailing separator.
      path = *home / std::filesystem::path(std::string(trimmed.substr(2)));
    }
  } else {
    path = std::filesystem::path(std::string(trimmed));
  }

  // Tested after the expansion, so a relative HOME is also joined to the working directory.
  if (path.is_absolute()) return path;

  return std::filesystem::path(TRY(os::current_directory())) / path;
}

// The limit covers the kept text, not the dots: "abcdefgh" with max_bytes 5 gives "abcde...", 8
// bytes.
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(text.substr(0, floor_char_boundary(text, max_bytes)));
  out += "...";
  return out;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
  // Also keeps the loop below from reading past the end. In "a" followed by E2 82 AC, index 2 or 3
  // steps back to 1, where the character begins.
  if (index >= text.size()) return text.size();
  while (index > 0 && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) --index;
  return index;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < count; ++chars) {
    // The first byte is taken whatever it is, so a stray continuation byte at the start of the
    // text counts as a character and the loop always advances.
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

std::optional<std::string> non_empty_trimmed_string(std::string text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  // The view points into the parameter, which ends with this call, so the text is copied out.
  return std::string(trimmed);
}

std::uint64_t unix_now(const Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  // A negative count would become a huge number in the unsigned result.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Plain ASCII, eight bytes at a time.
    std::uint64_t word = 0;
    while (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // A top bit set in any of the eight bytes means non-ASCII, whatever the machine's byte
      // order. i stays at the start of the word, and the code below finds the byte.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += sizeof word;
    }
    if (i == bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    const std::size_t len = decode_utf8(bytes, i, c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The code point is not checked: a surrogate would be written as bytes that decode_utf8 refuses.
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::uint64_t big_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  // Without the cast to unsigned char, a byte from 0x80 up could be sign-extended and set all
  // higher bits. Bytes 01 02 give 1, then 258.
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string to_valid_utf8(std::string_view bytes) {
  // Mostly the bytes are valid already: copied whole.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t c;
    const std::size_t len = decode_utf8(bytes, i, c);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // At least 1, so the loop ends on any input.
      i += invalid_prefix_len(bytes, i);
    }
  }
  return out;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Independent of the locale, and bytes of multi-byte UTF-8 characters lie outside A-Z, so they
    // pass unharmed.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string with_sentence(std::string_view message, std::string_view sentence) {
  // Only "." counts as an ending: a message that ends in "?" gets a full stop as well.
  return fmt::format("{}{} {}", message, message.ends_with('.') ? "" : ".", sentence);
}

std::string truncate_error(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::string_view head = text.substr(0, floor_char_boundary(text, limit / 2));
  // Bytes the head lost to its character boundary go to the tail. For 100 ASCII bytes and limit
  // 40, the head is 20 bytes, the tail starts at 80 and the marker reports 60.
  const std::size_t tail_budget = limit - head.size();
  const std::string_view tail = text.substr(floor_char_boundary(text, text.size() - tail_budget));
  return fmt::format("{}\n\n... [truncated {} bytes] ...\n\n{}", head, text.size() - limit, tail);
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(sep);
    // Pushed before the test for the end, so the last piece is kept even when empty: "a/" gives
    // "a" and "".
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

bool append_backslash_escape(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      return false;
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    if (append_backslash_escape(out, ch)) continue;
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\0') {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string escape_xml(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input: the "&" of an entity just written is never escaped again.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quotes ? "&quot;" : "\"";
        break;
      case '\'':
        out += quotes ? "&apos;" : "'";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string last_lines(std::string_view text, std::size_t max_lines, CarriageReturn rule) {
  const std::vector<std::string_view> lines = split_lines(text, rule);
  // Compared before subtracting, since the unsigned difference would wrap for a short text. With
  // max_lines 0 nothing is kept.
  const std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace ravlin::utils
