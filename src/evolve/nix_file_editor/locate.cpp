/*
 * Turns an attribute path into the byte offsets or tree nodes at which an edit cuts the text, and
 * does the cutting in splice. Bound values are reached by walking down from a set, using up the
 * path binding by binding; lists are matched the other way round, by working out the path each one
 * stands under. No state is kept between calls: offsets and nodes belong to the text they were
 * found in, so after a splice the caller must search again in the new text.
 */
#include "evolve/nix_file_editor/locate.hpp"

#include <algorithm>

#include "utils/text.hpp"

namespace ravlin::evolve::nix_file_editor {

std::string splice(std::string_view text, std::size_t start, std::size_t end, std::string_view replacement) {
  std::string out;
  out.reserve(text.size() - (end - start) + replacement.size());
  out.append(text.substr(0, start));
  out.append(replacement);
  out.append(text.substr(end));
  return out;
}

std::vector<std::string> canonical_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    std::string segment = canonical_form(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!segment.empty()) segments.push_back(std::move(segment));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return segments;
}

std::optional<std::string> list_full_attrpath(std::string_view text, std::size_t list_start) {
  return nix_syntax::binding_path_before(text, list_start, nix_syntax::EnclosingSets::Nearest);
}

std::optional<Node> find_list_for_attrpath(const Node& root, std::string_view text, std::string_view path) {
  std::string wanted = canonical_form(path);
  std::optional<Node> found;
  // Returning false ends the walk, so the first match stays. An outer list comes before the lists
  // inside it, which can stand under the same path.
  root.preorder([&](const Node& node) {
    if (!node.is_list()) return true;
    auto list_path = list_full_attrpath(text, node.start());
    if (list_path && canonical_form(*list_path) == wanted) found = node;
    return !found;
  });
  return found;
}

std::optional<Node> resolve_in_attrset(const Node& set, const std::vector<std::string>& segments) {
  for (const Node& binding : set.bindings()) {
    if (!binding.is_binding()) continue;
    std::vector<Node> attrs = binding.attribute_path();
    // A binding longer than the path lies below it: when a.b is wanted, a.b.c = 1; gives no value
    // for a.b as a whole.
    if (attrs.empty() || attrs.size() > segments.size()) continue;
    bool prefix = true;
    for (std::size_t i = 0; i < attrs.size() && prefix; ++i) prefix = canonical_form(attrs[i].text()) == segments[i];
    if (!prefix) continue;
    auto value = binding.binding_value();
    if (!value) continue;
    if (attrs.size() == segments.size()) return value;
    // What the binding did not cover is looked up inside its set: for a.b.c and a.b = { c = 1; };
    // the rest is c. A miss does not end the loop, since a later binding may share the prefix.
    if (value->is_attrset()) {
      std::vector<std::string> rest(segments.begin() + static_cast<std::ptrdiff_t>(attrs.size()), segments.end());
      if (auto found = resolve_in_attrset(*value, rest)) return found;
    }
  }
  return std::nullopt;
}

std::optional<Node> find_attrpath_value_node(const Node& root, std::string_view /*text*/, std::string_view path) {
  std::vector<std::string> segments = canonical_segments(path);
  if (segments.empty()) return std::nullopt;
  std::optional<Node> start;
  root.preorder([&](const Node& node) {
    if (node.is_attrset()) start = node;
    return !start;
  });
  if (!start) return std::nullopt;
  return resolve_in_attrset(*start, segments);
}

std::optional<TextRange> find_assignment_value_range(std::string_view text, std::string_view path) {
  std::string wanted = canonical_form(path);
  std::size_t equals = std::string_view::npos;
  for (std::size_t i = text.find('='); i != std::string_view::npos; i = text.find('=', i + 1)) {
    auto lhs = assignment_lhs_at_equals(text, i);
    if (lhs && canonical_form(*lhs) == wanted) {
      equals = i;
      break;
    }
  }
  if (equals == std::string_view::npos || equals + 1 >= text.size()) return std::nullopt;
  std::size_t start = equals + 1;
  while (start < text.size()) {
    std::size_t ws = nix_syntax::whitespace_at(text, start);
    if (ws == 0) break;
    start += ws;
  }
  if (start >= text.size()) return std::nullopt;

  // From here the scan looks for a ';' at depth zero, outside strings and comments. In x = { a =
  // 1; }; the ';' at 11 lies inside a brace and is passed over; the one at 14 ends the value,
  // giving 4..14.
  bool in_string = false;
  bool in_comment = false;
  bool in_indented = false;
  int parens = 0;
  int brackets = 0;
  int braces = 0;
  // Stops at zero: a stray closing bracket would otherwise push the depth below it, and a later
  // ';' could fail the test for zero.
  auto close = [](int& depth) { depth = std::max(0, depth - 1); };
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    bool two_quotes = c == '\'' && i + 1 < text.size() && text[i + 1] == '\'';
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (in_comment) {
      if (c == '\n') in_comment = false;
      continue;
    }
    if (in_indented) {
      if (two_quotes) {
        in_indented = false;
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '#':
        in_comment = true;
        break;
      // A single quote can be part of a name, as in foldl', so only two in a row open a string.
      case '\'':
        if (two_quotes) {
          in_indented = true;
          ++i;
        }
        break;
      case '(':
        ++parens;
        break;
      case ')':
        close(parens);
        break;
      case '[':
        ++brackets;
        break;
      case ']':
        close(brackets);
        break;
      case '{':
        ++braces;
        break;
      case '}':
        close(braces);
        break;
      case ';':
        // The end is exclusive, so the ';' stays in place when the value is replaced.
        if (parens == 0 && brackets == 0 && braces == 0) return TextRange{start, i};
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> find_top_level_attrset_end(const Node& root) {
  std::optional<Node> largest;
  root.preorder([&](const Node& node) {
    if (node.is_attrset() && (!largest || node.end() - node.start() > largest->end() - largest->start())) {
      largest = node;
    }
    return true;
  });
  if (!largest) return std::nullopt;
  // The '}' is the last byte of the set, so text inserted at this offset lands inside it.
  return largest->end() - 1;
}

Result<std::optional<std::string>> infer_single_list_attrpath(std::string_view text) {
  SyntaxTree tree = SyntaxTree::parse(text);
  if (auto error = tree.first_error()) {
    return fail(Error(std::move(*error)).add_context("Failed to parse Nix content when inferring list attrpath"));
  }
  std::optional<std::string> found;
  bool ambiguous = false;
  tree.root().preorder([&](const Node& node) {
    if (!node.is_list()) return true;
    auto path = list_full_attrpath(tree.text(), node.start());
    // A list standing under no path does not count against the others.
    if (!path) return true;
    if (!found) {
      found = std::move(path);
    } else if (*found != *path) {
      ambiguous = true;
    }
    return !ambiguous;
  });
  if (ambiguous) return std::optional<std::string>{};
  return found;
}

Result<std::vector<std::string>> extract_package_list(const Node& node) {
  if (!node.is_list()) return fail("Expected a List node");
  std::vector<std::string> items;
  for (const Node& item : node.list_items()) items.emplace_back(utils::trim_unicode(item.text()));
  return items;
}

}  // namespace ravlin::evolve::nix_file_editor
