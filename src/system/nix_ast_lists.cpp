#include "system/nix_ast_lists.hpp"

#include <optional>

#include "nix_syntax/syntax.hpp"
#include "nix_syntax/text_scan.hpp"
#include "utils/text.hpp"

namespace ravlin::system::nix_ast_lists {

namespace {

// The left-hand side of the last "=" before `offset`.
std::optional<std::string> name_before(std::string_view text, std::size_t offset) {
  const std::size_t equals = text.substr(0, offset).rfind('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return nix_syntax::assignment_lhs_at_equals(text, equals);
}

// The names of the attribute sets around the "=" at `equals`, outermost
// first: every "{" that stands open before it and has a name of its own.
std::vector<std::string> enclosing_names(std::string_view text, std::size_t equals) {
  std::vector<std::string> names;
  std::size_t depth = 0;
  for (std::size_t i = equals; i-- > 0;) {
    if (text[i] == '}') {
      ++depth;
    } else if (text[i] == '{') {
      if (depth > 0) {
        --depth;
      } else if (auto name = name_before(text, i)) {
        names.insert(names.begin(), std::move(*name));
      }
    }
  }
  return names;
}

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
      if (i + 1 == inner.size()) return std::nullopt;  // the closing quote was escaped
      const char next = inner[++i];
      switch (next) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default:
          out += '\\';
          out += next;
      }
    }
    return out;
  }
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
  const std::string_view source = tree.text();
  tree.root().preorder([&](const nix_syntax::Node& node) {
    if (!node.is_list()) return true;
    const std::size_t equals = source.substr(0, node.start()).rfind('=');
    if (equals == std::string_view::npos) return true;
    const auto own = nix_syntax::assignment_lhs_at_equals(source, equals);
    if (!own) return true;
    std::vector<std::string> names = enclosing_names(source, equals);
    names.push_back(*own);
    std::string joined;
    for (const auto& name : names) {
      if (!joined.empty()) joined += '.';
      joined += name;
    }
    std::vector<std::string> strings;
    for (const auto& item : node.list_items()) {
      if (auto s = string_of(item.text())) strings.push_back(std::move(*s));
    }
    if (!strings.empty()) lists[nix_syntax::canonical_form(joined)] = std::move(strings);
    return true;
  });
  return lists;
}

}  // namespace ravlin::system::nix_ast_lists
