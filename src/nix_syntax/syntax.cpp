/*
 * Wraps the tree-sitter parser and presents a Nix tree as Node values, each a tree-sitter handle
 * plus a pointer to the source text. SyntaxTree::parse copies the text, parses the copy and keeps
 * both in State; first_error looks for damage, and parse_nix turns it into a failed Result.
 * children() gives named nodes only, while walk_all also visits punctuation, which the error
 * search depends on.
 */
#include "nix_syntax/syntax.hpp"

#include <fmt/format.h>

extern "C" const TSLanguage* tree_sitter_nix(void);

namespace ravlin::nix_syntax {

namespace {

// 1-based line and column (in bytes) of a byte offset.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  // In "a\nb", offset 2 lies past the newline at 1, so line and line_start both become 2 and the
  // column is 2 - 2 + 1 = 1.
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

// A short, single-line quotation of the source for a message.
std::string snippet(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 24)) {
    if (c == '\n') break;
    out.push_back(c);
  }
  if (out.size() < text.size()) out += "...";
  return out;
}

// Visits every node below `root` (named or not) in preorder until the
// visitor answers false.
template <typename Visit>
void walk_all(TSNode root, Visit&& visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (;;) {
    if (!visit(ts_tree_cursor_current_node(&cursor))) break;
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool moved = false;
    // Without a child to enter, climbs until some ancestor has a next sibling. The cursor cannot
    // leave the node it was created on, so a failed goto_parent means the walk is complete.
    while (!(moved = ts_tree_cursor_goto_next_sibling(&cursor))) {
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
}

}  // namespace

std::string located(std::string_view text, std::size_t offset, std::string_view what) {
  auto [line, column] = line_and_column(text, offset);
  return fmt::format("{} at line {}, column {}", what, line, column);
}

std::string_view Node::kind() const { return ts_node_type(node_); }

std::string_view Node::text() const {
  // Offsets are clamped so the slice cannot run past the text. The view points into the tree's
  // text, not into the Node.
  std::size_t s = std::min(start(), text_->size());
  std::size_t e = std::min(end(), text_->size());
  return std::string_view(*text_).substr(s, e > s ? e - s : 0);
}

bool Node::is_attrset() const { return kind() == "attrset_expression" || kind() == "rec_attrset_expression"; }
bool Node::is_list() const { return kind() == "list_expression"; }
bool Node::is_binding() const { return kind() == "binding"; }
bool Node::is_comment() const { return kind() == "comment"; }

std::vector<Node> Node::children() const {
  std::vector<Node> out;
  // A cursor steps from sibling to sibling; asking for the i-th child would
  // walk the children from the first again each time.
  TSTreeCursor cursor = ts_tree_cursor_new(node_);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      if (ts_node_is_named(child)) out.emplace_back(child, text_);
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

std::optional<Node> Node::field(const char* name) const {
  TSNode child = ts_node_child_by_field_name(node_, name,
                                             static_cast<std::uint32_t>(std::char_traits<char>::length(name)));
  // A missing node is one the parser inserted to recover from an error; it has no source text, so
  // it counts as absent.
  if (ts_node_is_null(child) || ts_node_is_missing(child)) return std::nullopt;
  return Node(child, text_);
}

std::vector<Node> Node::bindings() const {
  std::vector<Node> out;
  for (const Node& child : children()) {
    if (child.kind() != "binding_set") continue;
    for (const Node& b : child.children()) {
      if (b.kind() == "binding" || b.kind() == "inherit" || b.kind() == "inherit_from") out.push_back(b);
    }
  }
  return out;
}

std::vector<Node> Node::attribute_path() const {
  std::vector<Node> out;
  if (!is_binding()) return out;
  auto path = field("attrpath");
  if (!path) return out;
  for (const Node& attr : path->children()) {
    if (!attr.is_comment()) out.push_back(attr);
  }
  return out;
}

std::optional<Node> Node::binding_value() const {
  if (!is_binding()) return std::nullopt;
  return field("expression");
}

std::vector<Node> Node::list_items() const {
  std::vector<Node> out;
  if (!is_list()) return out;
  for (const Node& child : children()) {
    if (!child.is_comment()) out.push_back(child);
  }
  return out;
}

void Node::preorder(const std::function<bool(const Node&)>& visit) const {
  // Unnamed nodes answer true without reaching the visitor, since false would end the whole walk.
  walk_all(node_, [&](TSNode n) { return !ts_node_is_named(n) || visit(Node(n, text_)); });
}

// Nodes keep the address of text. State lives on the heap and a move of SyntaxTree hands over just
// the pointer, so nodes taken before the move stay valid with the new owner.
struct SyntaxTree::State {
  std::string text;
  TSTree* tree = nullptr;
  ~State() {
    if (tree) ts_tree_delete(tree);
  }
};

SyntaxTree::SyntaxTree(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, as unique_ptr needs to destroy it. A moved-from tree
// has no State and must not be asked for its root or text.
SyntaxTree::SyntaxTree(SyntaxTree&&) noexcept = default;
SyntaxTree& SyntaxTree::operator=(SyntaxTree&&) noexcept = default;
SyntaxTree::~SyntaxTree() = default;

SyntaxTree SyntaxTree::parse(std::string_view text) {
  auto state = std::make_unique<State>();
  state->text.assign(text);
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), &ts_parser_delete);
  // The grammar is compiled into this program; its ABI is one the runtime
  // accepts (a test parses with it), so setting it cannot fail here.
  ts_parser_set_language(parser.get(), tree_sitter_nix());
  // Parses the stored copy, so node offsets refer to state->text. The tree does not depend on the
  // parser, which is freed on return.
  state->tree = ts_parser_parse_string(parser.get(), nullptr, state->text.data(),
                                       static_cast<std::uint32_t>(state->text.size()));
  return SyntaxTree(std::move(state));
}

Node SyntaxTree::root() const { return Node(ts_tree_root_node(state_->tree), &state_->text); }

const std::string& SyntaxTree::text() const { return state_->text; }

std::optional<std::string> SyntaxTree::first_error() const {
  TSNode top = ts_tree_root_node(state_->tree);
  const std::string& text = state_->text;
  if (ts_node_has_error(top)) {
    std::optional<std::string> found;
    // Unnamed nodes have to be searched too: a missing `}` is one, and children() would not show
    // it.
    walk_all(top, [&](TSNode n) {
      if (ts_node_is_missing(n)) {
        found = located(text, ts_node_start_byte(n), fmt::format("missing '{}'", ts_node_type(n)));
      } else if (ts_node_is_error(n)) {
        std::size_t s = ts_node_start_byte(n);
        std::size_t e = ts_node_end_byte(n);
        found = s >= text.size() ? located(text, s, "unexpected end of file")
                                 : located(text, s, fmt::format("unexpected '{}'", snippet(text.substr(s, e - s))));
      }
      return !found;
    });
    return found ? found : located(text, 0, "syntax error");
  }
  bool has_expression = false;
  for (const Node& child : root().children()) {
    if (!child.is_comment()) has_expression = true;
  }
  if (!has_expression) return located(text, text.size(), "unexpected end of file");
  return std::nullopt;
}

Result<SyntaxTree> parse_nix(std::string_view text) {
  SyntaxTree tree = SyntaxTree::parse(text);
  if (auto error = tree.first_error()) return fail(std::move(*error));
  return tree;
}

}  // namespace ravlin::nix_syntax
