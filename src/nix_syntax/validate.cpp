#include "nix_syntax/validate.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "nix_syntax/check.hpp"

namespace ravlin::nix_syntax {

namespace {

enum class Open : std::uint8_t { Brace, Bracket, Paren, String, IndentedString };

}  // namespace

Result<void> scan_nix_syntax(std::string_view text) {
  // Every character that matters is ASCII, and no byte of a multi-byte UTF-8
  // sequence is, so scanning bytes sees what a scan of characters sees.
  std::vector<Open> stack;
  bool line_comment = false;
  bool block_comment = false;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    const char next = i + 1 < n ? text[i + 1] : '\0';
    if (line_comment) {
      if (c == '\n') line_comment = false;
      ++i;
      continue;
    }
    if (block_comment) {
      // The first "*" that has a character after it.
      const std::size_t star = text.find('*', i);
      if (star == std::string_view::npos || star + 1 >= n) return fail("unclosed block comment /*...*/");
      if (text[star + 1] == '/') {
        block_comment = false;
        i = star + 2;
      } else {
        i = star + 1;
      }
      continue;
    }
    const Open* top = stack.empty() ? nullptr : &stack.back();
    if (top != nullptr && (*top == Open::String || *top == Open::IndentedString)) {
      if (c == '$' && next == '{') {
        stack.push_back(Open::Brace);  // an interpolation
        i += 2;
      } else if (*top == Open::String) {
        if (c == '"') stack.pop_back();
        i += c == '\\' ? 2 : 1;  // a backslash escapes the next character
      } else if (c == '\'' && next == '\'') {
        const char after = i + 2 < n ? text[i + 2] : '\0';
        if (after == '$' || after == '\'' || after == '\\') {
          i += 3;  // ''$, ''' and ''\ start escapes: the three are text
        } else {
          stack.pop_back();
          i += 2;
        }
      } else {
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        stack.push_back(Open::String);
        break;
      case '\'':
        if (next == '\'') {
          stack.push_back(Open::IndentedString);
          ++i;
        }
        break;
      case '#':
        line_comment = true;
        break;
      case '/':
        if (next == '*') {
          block_comment = true;
          ++i;
        }
        break;
      case '{':
        stack.push_back(Open::Brace);
        break;
      case '[':
        stack.push_back(Open::Bracket);
        break;
      case '(':
        stack.push_back(Open::Paren);
        break;
      case '}':
        if (top == nullptr || *top != Open::Brace) return fail("unmatched closing brace '}'");
        stack.pop_back();
        break;
      case ']':
        if (top == nullptr || *top != Open::Bracket) return fail("unmatched closing bracket ']'");
        stack.pop_back();
        break;
      case ')':
        if (top == nullptr || *top != Open::Paren) return fail("unmatched closing parenthesis ')'");
        stack.pop_back();
        break;
      default:
        break;
    }
    ++i;
  }
  if (block_comment) return fail("unclosed block comment /*...*/");
  auto count = [&](Open kind) { return std::count(stack.begin(), stack.end(), kind); };
  if (count(Open::String) > 0) return fail("unclosed string literal");
  if (count(Open::IndentedString) > 0) return fail("unclosed multiline string ''...''");
  if (auto braces = count(Open::Brace); braces > 0) return fail("{} unmatched opening brace(s)", braces);
  if (auto brackets = count(Open::Bracket); brackets > 0) return fail("{} unmatched opening bracket(s)", brackets);
  if (auto parens = count(Open::Paren); parens > 0) {
    return fail("{} unmatched opening parenthesis/parentheses", parens);
  }
  return {};
}

Result<void> validate_nix_edit(std::string_view after, std::optional<std::string_view> before) {
  // An emptied file counts as a new one, so emptying a file first does not
  // lift a rule from what is written next.
  if (before && before->empty()) before.reset();
  // The text before is judged only where it decides the verdict.
  if (auto scanned = scan_nix_syntax(after); !scanned && !(before && !scan_nix_syntax(*before))) return scanned;
  if (after.empty()) return {};
  return check_nix_file(after);
}

}  // namespace ravlin::nix_syntax
