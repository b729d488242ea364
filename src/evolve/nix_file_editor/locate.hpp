#pragma once
// Finding where a dotted attribute path (environment.systemPackages,
// system.defaults.dock) lives in the text of a Nix file.
//
// Two independent means, which the edits combine: lookups over the syntax
// tree (the value bound to a path through nested sets, the main attribute
// set, the lists of the file), and scans over the raw text that need no parse
// (the left-hand side that owns an "=", the path under which a list stands,
// the value range of a flat binding). The text scans follow fixed rules, not
// Nix's grammar; the edits' results depend on their exact reach.
//
// Paths, keys and left-hand sides compare in canonical form: the text without
// white space and double quotes, so "foo-bar".enable equals foo-bar.enable
// and "a . b" equals "a.b". Positions are byte offsets into the text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nix_syntax/syntax.hpp"
#include "nix_syntax/text_scan.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::nix_file_editor {

using nix_syntax::assignment_lhs_at_equals;
using nix_syntax::canonical_form;
using nix_syntax::is_char_boundary;
using nix_syntax::leading_whitespace;
using nix_syntax::Node;
using nix_syntax::SyntaxTree;

struct TextRange {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  bool operator==(const TextRange&) const = default;
};

// The path split at every ".", each piece in canonical form, empty pieces
// dropped (a quoted segment holding a "." becomes two).
std::vector<std::string> canonical_segments(std::string_view path);

// The dotted path under which the list starting at `list_start` stands: the
// left-hand side of the last "=" before it, behind the left-hand side that
// binds the enclosing brace (one level only).
std::optional<std::string> list_full_attrpath(std::string_view text, std::size_t list_start);

// The first list node, in preorder, whose list_full_attrpath equals the path.
std::optional<Node> find_list_for_attrpath(const Node& root, std::string_view text, std::string_view path);

// The value bound to the segments inside the set, however the file splits the
// path between flat and nested bindings.
std::optional<Node> resolve_in_attrset(const Node& set, const std::vector<std::string>& segments);

// The value bound to the path, searched from `root` when it is a set,
// otherwise from the first set in preorder.
std::optional<Node> find_attrpath_value_node(const Node& root, std::string_view text, std::string_view path);

// The range of the value of the first binding written with the whole path as
// its left-hand side (text from the first non-blank after the "=" up to the
// ";" that ends it). Needs no parse.
std::optional<TextRange> find_assignment_value_range(std::string_view text, std::string_view path);

// The offset of the closing brace of the largest attribute set (the first of
// equal ones).
std::optional<std::size_t> find_top_level_attrset_end(const Node& root);

// The one list path of the file: the path of every list that has one, when
// they all agree; absent when they differ or there is none. Fails on a text
// that does not parse.
Result<std::optional<std::string>> infer_single_list_attrpath(std::string_view text);

// The items of a list as source texts, trimmed; comments are not items.
Result<std::vector<std::string>> extract_package_list(const Node& node);

// The text with [start, end) replaced.
std::string splice(std::string_view text, std::size_t start, std::size_t end, std::string_view replacement);

}  // namespace ravlin::evolve::nix_file_editor
