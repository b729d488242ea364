#include "evolve/file_ops/validate.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "logging/log.hpp"

namespace ravlin::evolve::file_ops {

namespace {

constexpr std::string_view kLogTarget = "ravlin::evolve::file_ops";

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
    if (top != nullptr && *top == Open::String) {
      if (c == '"') {
        stack.pop_back();
        ++i;
      } else if (c == '\\') {
        i += 2;
      } else if (c == '$' && next == '{') {
        stack.push_back(Open::Brace);
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    if (top != nullptr && *top == Open::IndentedString) {
      if (c == '\'' && next == '\'') {
        const char after = i + 2 < n ? text[i + 2] : '\0';
        if (after == '$' || after == '\'' || after == '\\') {
          i += 3;
        } else {
          stack.pop_back();
          i += 2;
        }
      } else if (c == '$' && next == '{') {
        stack.push_back(Open::Brace);
        i += 2;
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

Result<void> parse_yaml(std::string_view content) {
  try {
    const std::vector<YAML::Node> documents = YAML::LoadAll(std::string(content));
    if (documents.size() > 1) {
      return fail("deserializing from YAML containing more than one document is not supported");
    }
  } catch (const YAML::Exception& e) {
    return fail(std::string(e.what()));
  }
  return {};
}

Result<void> validate_file_content(std::string_view path, std::string_view content) {
  if (path.size() < 4) return {};
  if (path.ends_with(".nix")) {
    if (auto scanned = scan_nix_syntax(content); !scanned) {
      logging::debug(kLogTarget, "Nix syntax validation failed for {}: {}", path, scanned.error().message());
      return fail("Syntax error in {}: {}", path, scanned.error().message());
    }
    logging::debug(kLogTarget, "Nix syntax validation succeeded for {}", path);
    return {};
  }
  if (path.ends_with(".yaml") || path.ends_with(".yml")) {
    if (auto parsed = parse_yaml(content); !parsed) {
      logging::debug(kLogTarget, "YAML syntax validation failed for {}: {}", path, parsed.error().message());
      return fail("Syntax error in {}: {}", path, parsed.error().message());
    }
    logging::debug(kLogTarget, "YAML syntax validation succeeded for {}", path);
  }
  return {};
}

}  // namespace ravlin::evolve::file_ops
