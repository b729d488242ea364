#pragma once
// The lossless syntax tree of a Nix file, as the structural editor sees it.
//
// The tree comes from the tree-sitter Nix grammar. Every node has a byte range
// into the text it was parsed from; nothing is ever re-printed, so an edit is
// a splice of new text between two offsets of the original. A SyntaxTree owns
// a copy of its text and the nodes it hands out point into it: a Node must not
// outlive its tree.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "utils/error.hpp"

namespace ravlin::nix_syntax {

class Node {
 public:
  Node(TSNode node, const std::string* text) : node_(node), text_(text) {}

  // The grammar's name of the node ("attrset_expression", "binding", ...).
  std::string_view kind() const;
  std::size_t start() const { return ts_node_start_byte(node_); }
  std::size_t end() const { return ts_node_end_byte(node_); }
  // The exact source slice of the node.
  std::string_view text() const;

  // A brace-delimited attribute set, recursive or not.
  bool is_attrset() const;
  bool is_list() const;
  // `attrpath = expression;`
  bool is_binding() const;
  bool is_comment() const;

  // The direct named children, comments included, in source order.
  std::vector<Node> children() const;
  std::optional<Node> field(const char* name) const;

  // The bindings and inherit clauses of an attribute set or a let
  // expression, in source order (the grammar keeps them one level down).
  std::vector<Node> bindings() const;
  // The attribute nodes of a binding's path (identifiers, strings,
  // interpolations), in order; empty for anything but a binding.
  std::vector<Node> attribute_path() const;
  // The value expression of a binding; absent in a damaged tree.
  std::optional<Node> binding_value() const;
  // The items of a list: its direct child expressions, comments left out.
  std::vector<Node> list_items() const;

  // Visits the node and then every named node below it, parents before
  // children, children in source order. The visitor answers false to stop.
  void preorder(const std::function<bool(const Node&)>& visit) const;

  bool operator==(const Node& other) const { return ts_node_eq(node_, other.node_); }

 private:
  TSNode node_;
  const std::string* text_;
};

class SyntaxTree {
 public:
  // Parses the text. Never fails: a text with syntax errors gives a tree
  // with error nodes, and first_error() describes the first of them.
  static SyntaxTree parse(std::string_view text);

  SyntaxTree(SyntaxTree&&) noexcept;
  SyntaxTree& operator=(SyntaxTree&&) noexcept;
  ~SyntaxTree();

  Node root() const;
  const std::string& text() const;

  // The parser's first complaint ("unexpected '}' at line 3, column 1"),
  // absent when the text is a well-formed Nix expression. A text without
  // any expression counts as an error, as it does for Nix.
  std::optional<std::string> first_error() const;

 private:
  struct State;
  explicit SyntaxTree(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Parses the text and fails, with the parser's first error as the message,
// when it is not a well-formed Nix expression.
Result<SyntaxTree> parse_nix(std::string_view text);

// "<what> at line L, column C" for a byte offset of the text.
std::string located(std::string_view text, std::size_t offset, std::string_view what);

}  // namespace ravlin::nix_syntax
