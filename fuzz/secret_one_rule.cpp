// Secret redaction with a rule file of one rule on any rule and text. With
// one rule, the redacted text is the original with some parts replaced by a
// marker: taking the markers out leaves a subsequence of the original, and
// text reported unchanged is unchanged.
//
// Input: the rule's regular expression, a line break, then the text.

#include <string>

#include "check.hpp"
#include "secrets/secret_scanner.hpp"

using ravlin::secrets::secret_scanner::SecretScanner;

namespace {

// The pattern as a TOML basic string.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string without_markers(std::string text) {
  for (const std::string_view marker : {SecretScanner::kRedactedHighEntropy, SecretScanner::kRedacted}) {
    std::string kept;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(marker, from)) != std::string::npos; from = at + marker.size())
      kept.append(text, from, at - from);
    kept.append(text, from);
    text = std::move(kept);
  }
  return text;
}

bool is_subsequence(std::string_view part, std::string_view whole) {
  std::size_t i = 0;
  for (const char c : whole)
    if (i < part.size() && part[i] == c) ++i;
  return i == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = ravlin::fuzz::text_of(data, size);
  const std::size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string_view pattern = input.substr(0, line_end);
  const std::string_view text = input.substr(line_end + 1);
  const SecretScanner scanner = SecretScanner::from_toml("[[rules]]\nid = \"one\"\nregex = " + toml_string(pattern) +
                                                         "\n");
  const auto [out, changed] = scanner.redact_string(text);
  if (!changed) ravlin::fuzz::check(out == text, "text reported unchanged was changed");
  ravlin::fuzz::check(is_subsequence(without_markers(out), text), "redaction changed text it did not replace");
  return 0;
}
