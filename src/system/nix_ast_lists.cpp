/*
 * Collects the string literals of each list in a Nix source text, keyed by the attribute path the
 * list is bound to. The text is only parsed, never evaluated, so variables and other expressions
 * inside a list are dropped: `[ "git" pkgs.vim ]` gives just "git". Text with a syntax error gives
 * an empty map.
 */
#include "system/nix_ast_lists.hpp"

#include <optional>

#include "nix_syntax/syntax.hpp"
#include "nix_syntax/text_scan.hpp"
#include "utils/text.hpp"

namespace ravlin::system::nix_ast_lists {

namespace {

// The string an element stands for, if it is a string literal.
std::optional<std::string> string_of(std::string_view element) {
  element = utils::trim_unicode(element);
  if (element.size() >= 2 && element.front() == '"' && element.back() == '"') {
    const std::string_view inner = element.substr(1, element.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] != '\\') {
        out += inner[i];
        continue;
      }
      // For `"ab\"` the inner text is `ab\`, whose last backslash has nothing left to escape.
      if (i + 1 == inner.size()) return std::nullopt;  // the closing quote was escaped
      const char next = inner[++i];
      switch (next) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          out += '\\';
          out += next;
      }
    }
    return out;
  }
  // Four characters is the least, the empty string `''''`. The text between the quotes is taken as
  // written, indentation included.
  if (element.size() >= 4 && element.starts_with("''") && element.ends_with("''")) {
    return std::string(element.substr(2, element.size() - 4));
  }
  return std::nullopt;
}

}  // namespace

std::unordered_map<std::string, std::vector<std::string>> parse_string_lists_by_attrpath(std::string_view text) {
  std::unordered_map<std::string, std::vector<std::string>> lists;
  const nix_syntax::SyntaxTree tree = nix_syntax::SyntaxTree::parse(text);
  if (tree.first_error()) return lists;
  // Node offsets are looked up in the tree's own text.
  const std::string_view source = tree.text();
  tree.root().preorder([&](const nix_syntax::Node& node) {
    if (!node.is_list()) return true;
    const auto path = nix_syntax::binding_path_before(source, node.start(), nix_syntax::EnclosingSets::All);
    if (!path) return true;
    std::vector<std::string> strings;
    for (const auto& item : node.list_items()) {
      if (auto s = string_of(item.text())) strings.push_back(std::move(*s));
    }
    // A path met again replaces the earlier list, but a list without string literals neither adds
    // an entry nor clears one.
    if (!strings.empty()) lists[nix_syntax::canonical_form(*path)] = std::move(strings);
    return true;
  });
  return lists;
}

}  // namespace ravlin::system::nix_ast_lists
