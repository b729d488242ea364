// The Nix grammar against Nix itself: `nix-instantiate --parse` (Debian's
// nix, no store, nothing fetched) is the oracle. The structural Nix editor
// builds on this grammar's trees, so it must accept what Nix accepts, cover
// every byte of the text, and group expressions the way Nix does.

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/nix_oracle.hpp"
#include "testing/temp_dir.hpp"
#include "tovik/ast/language.hpp"

namespace ravlin::tovik::ast {
namespace {

using language::SupportLang;
namespace fs = std::filesystem;

// Built from the source directory given at compile time, so the fixtures are found without relying
// on the working directory.
const fs::path kCorpus = fs::path(RAVLIN_SOURCE_DIR) / "tests/tovik/ast/fixtures/nix";

using testing::NixOracle;

// Keeps the text, the parser and the parsed tree together. A TSNode is only a reference into the
// tree, and its byte offsets only make sense with this text, so nodes taken from a Tree must not
// be used after it is gone.
class Tree {
 public:
  explicit Tree(std::string text) : text_(std::move(text)), parser_(ts_parser_new(), &ts_parser_delete) {
    ts_parser_set_language(parser_.get(), SupportLang(SupportLang::Nix).grammar());
    // The parser needs its language before this call, otherwise it returns no tree. The text is
    // read from the member, since the constructor's parameter has already been moved from.
    tree_.reset(ts_parser_parse_string(parser_.get(), nullptr, text_.data(), static_cast<std::uint32_t>(text_.size())));
  }
  TSNode root() const { return ts_tree_root_node(tree_.get()); }
  bool has_error() const { return ts_node_has_error(root()); }
  // Node offsets are bytes, with the end not included, which fits substr on the UTF-8 text without
  // any conversion.
  std::string text(TSNode node) const {
    return text_.substr(ts_node_start_byte(node), ts_node_end_byte(node) - ts_node_start_byte(node));
  }
  const std::string& source() const { return text_; }

 private:
  std::string text_;
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser_;
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree_{nullptr, &ts_tree_delete};
};

// The name belongs to the grammar and not to the node, so the view stays valid after the node
// goes.
std::string_view kind(TSNode node) { return ts_node_type(node); }

// An absent field gives a null node. Callers that read an optional field, such as a default, test
// it with ts_node_is_null before rendering it.
TSNode field(TSNode node, const char* name) { return ts_node_child_by_field_name(node, name, std::strlen(name)); }

// With no of_kind, all named children are returned except comments.
std::vector<TSNode> named_children(TSNode node, std::string_view of_kind = {}) {
  std::vector<TSNode> out;
  for (std::uint32_t i = 0; i < ts_node_named_child_count(node); ++i) {
    TSNode child = ts_node_named_child(node, i);
    // The grammar allows comments between other nodes. Left in, one would be rendered as if it
    // were a list element, a formal or a binding.
    if (kind(child) == "comment") continue;
    if (of_kind.empty() || kind(child) == of_kind) out.push_back(child);
  }
  return out;
}

// Decides whether a quoted attribute name can be written without its quotes. A letter or
// underscore has to come first; digits, apostrophes and hyphens may follow. So b qualifies, while
// "x y" does not because of its space. The casts are needed because isalpha and isalnum are
// undefined for negative char values.
bool is_identifier(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '\'' || c == '-')) return false;
  }
  return true;
}

// Renders a tree the way `nix-instantiate --parse` prints the expression it
// parsed (Nix 2.8): every operator parenthesised, arithmetic and comparisons
// as calls of the builtins they stand for, calls flattened. Only the forms the
// comparison cases use are covered; anything else renders as <kind>.
class NixShow {
 public:
  // Only a reference is kept, so the Tree has to outlive the NixShow.
  explicit NixShow(const Tree& tree) : tree_(tree) {}

  // Recurses over the node kinds and builds the text from the inside out. Spacing and parentheses
  // are part of the result, as it is compared with the oracle's output character by character. A
  // kind that is not handled comes out as <kind>, which makes the comparison fail visibly instead
  // of dropping part of the expression.
  std::string show(TSNode n) const {
    std::string_view k = kind(n);
    // Source parentheses are dropped, since their effect is already in the shape of the tree and
    // each operator adds its own. So (a == b) != a becomes ((a == b) != a).
    if (k == "source_code" || k == "parenthesized_expression") return show(field(n, "expression"));
    if (k == "integer_expression" || k == "variable_expression") return tree_.text(n);
    if (k == "string_expression") return show_string(n);
    // Each element gets parentheses and a trailing space, whatever it is: [ a 1 [ ] ] becomes [
    // (a) (1) ([ ]) ].
    if (k == "list_expression") {
      std::string out = "[ ";
      for (TSNode e : named_children(n)) out += "(" + show(e) + ") ";
      return out + "]";
    }
    if (k == "binary_expression") return show_binary(n);
    if (k == "unary_expression") {
      std::string op = tree_.text(field(n, "operator"));
      std::string arg = show(field(n, "argument"));
      // Negation is shown as a subtraction from zero, so -a becomes (__sub 0 a).
      return op == "-" ? "(__sub 0 " + arg + ")" : "(! " + arg + ")";
    }
    // A call with several arguments is a chain of calls nested on the function side. The loop
    // walks down that chain from the last argument and puts each one in front of those found so
    // far. For f a b it collects b, then a, and stops at f, giving (f a b).
    if (k == "apply_expression") {
      std::vector<std::string> args;
      TSNode head = n;
      while (kind(head) == "apply_expression" || kind(head) == "parenthesized_expression") {
        // Parentheses around a call in function position do not change its meaning, so (f a) a is
        // flattened to (f a a). When they hold anything else, the walk ends and that expression is
        // rendered as the head.
        if (kind(head) == "parenthesized_expression") {
          TSNode inner = field(head, "expression");
          if (kind(inner) != "apply_expression") break;
          head = inner;
          continue;
        }
        args.insert(args.begin(), show(field(head, "argument")));
        head = field(head, "function");
      }
      std::string out = "(" + show(head);
      for (const std::string& a : args) out += " " + a;
      return out + ")";
    }
    if (k == "select_expression") {
      // The selected expression is parenthesised even when it is a plain name, and so is the
      // default: a.b.c or d becomes (a).b.c or (d).
      std::string out = "(" + show(field(n, "expression")) + ")." + show_attrpath(field(n, "attrpath"));
      TSNode fallback = field(n, "default");
      if (!ts_node_is_null(fallback)) out += " or (" + show(fallback) + ")";
      return out;
    }
    if (k == "has_attr_expression") {
      return "((" + show(field(n, "expression")) + ") ? " + show_attrpath(field(n, "attrpath")) + ")";
    }
    if (k == "function_expression") return show_function(n);
    if (k == "if_expression") {
      return "(if " + show(field(n, "condition")) + " then " + show(field(n, "consequence")) + " else " +
             show(field(n, "alternative")) + ")";
    }
    if (k == "with_expression") return "(with " + show(field(n, "environment")) + "; " + show(field(n, "body")) + ")";
    // Has no parentheses around the whole, unlike if, with and let, because the oracle prints none
    // here.
    if (k == "assert_expression") return "assert " + show(field(n, "condition")) + "; " + show(field(n, "body"));
    if (k == "let_expression") return "(let " + show_bindings(n) + "in " + show(field(n, "body")) + ")";
    if (k == "attrset_expression") return "{ " + show_bindings(n) + "}";
    if (k == "rec_attrset_expression") return "rec { " + show_bindings(n) + "}";
    return "<" + std::string(k) + ">";
  }

 private:
  // All four comparisons are expressed through __lessThan, by swapping the operands, negating the
  // result, or both. a > b becomes (__lessThan b a), a >= b becomes (! (__lessThan a b)), and a <=
  // b needs both: (! (__lessThan b a)). Operators without a builtin of their own here, such as +
  // or ++, stay between their operands.
  std::string show_binary(TSNode n) const {
    std::string op = tree_.text(field(n, "operator"));
    std::string l = show(field(n, "left"));
    std::string r = show(field(n, "right"));
    if (op == "-") return "(__sub " + l + " " + r + ")";
    if (op == "*") return "(__mul " + l + " " + r + ")";
    if (op == "/") return "(__div " + l + " " + r + ")";
    if (op == "<") return "(__lessThan " + l + " " + r + ")";
    if (op == ">") return "(__lessThan " + r + " " + l + ")";
    if (op == "<=") return "(! (__lessThan " + r + " " + l + "))";
    if (op == ">=") return "(! (__lessThan " + l + " " + r + "))";
    return "(" + l + " " + op + " " + r + ")";
  }

  // Interpolation turns a string into a sum of its parts: "x${a}y" becomes ("x" + a + "y"). A
  // string without it is shown as its one fragment in quotes, and an empty string, which has no
  // fragment, as a bare pair of quotes.
  std::string show_string(TSNode n) const {
    std::vector<std::string> parts;
    bool interpolated = false;
    for (std::uint32_t i = 0; i < ts_node_named_child_count(n); ++i) {
      TSNode part = ts_node_named_child(n, i);
      if (kind(part) == "interpolation") {
        interpolated = true;
        parts.push_back(show(field(part, "expression")));
      } else {
        parts.push_back("\"" + tree_.text(part) + "\"");
      }
    }
    if (!interpolated) return parts.empty() ? "\"\"" : parts[0];
    std::string out = "(";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " + " : "") + parts[i];
    return out + ")";
  }

  // Quotes that are not needed are removed: a ? "b" shows the path as b, while a."x y" keeps them.
  // The substr call strips the first and last character, which are the quotes of a string
  // expression.
  std::string show_attrpath(TSNode path) const {
    std::string out;
    for (TSNode attr : named_children(path)) {
      std::string name = tree_.text(attr);
      if (kind(attr) == "string_expression") {
        std::string inner = name.substr(1, name.size() - 2);
        name = is_identifier(inner) ? inner : name;
      }
      out += (out.empty() ? "" : ".") + name;
    }
    return out;
  }

  std::string show_function(TSNode n) const {
    TSNode universal = field(n, "universal");
    TSNode formals = field(n, "formals");
    std::string body = show(field(n, "body"));
    // Without formals the function takes one plain argument, and universal is its name. With
    // formals, universal is the optional name for the whole set.
    if (ts_node_is_null(formals)) return "(" + tree_.text(universal) + ": " + body + ")";
    std::string items;
    for (TSNode f : named_children(formals)) {
      if (!items.empty()) items += ", ";
      if (kind(f) == "ellipses") {
        items += "...";
        continue;
      }
      items += tree_.text(field(f, "name"));
      TSNode def = field(f, "default");
      if (!ts_node_is_null(def)) items += " ? " + show(def);
    }
    // The spaces inside the braces are added even when there are no formals, so { }: 1 becomes ({
    // }: 1) with two spaces. The name of the whole set is put after the braces wherever the source
    // had it, so args@{ a }: a and { a }@args: a both give ({ a } @ args: a).
    std::string out = "({ " + items + " }";
    if (!ts_node_is_null(universal)) out += " @ " + tree_.text(universal);
    return out + ": " + body + ")";
  }

  // Serves let, plain sets and recursive sets. Each entry ends with a space, so the callers can
  // append their closing word or brace directly. Entries stay in source order.
  std::string show_bindings(TSNode n) const {
    std::string out;
    for (TSNode set : named_children(n, "binding_set")) {
      for (TSNode b : named_children(set)) {
        if (kind(b) == "inherit") {
          // Each inherited name is written as an entry of its own, with a space before the
          // semicolon: inherit a; becomes inherit a ; and a space.
          for (TSNode attr : named_children(field(b, "attrs"))) out += "inherit " + tree_.text(attr) + " ; ";
          continue;
        }
        if (kind(b) != "binding") return "<" + std::string(kind(b)) + ">";
        out += show_attrpath(field(b, "attrpath")) + " = " + show(field(b, "expression")) + "; ";
      }
    }
    return out;
  }

  const Tree& tree_;
};

// Leaves in document order: the grammar's tokens, comments included.
void collect_leaves(TSNode node, std::vector<TSNode>& leaves) {
  // Anonymous tokens such as braces and operators count as leaves too, hence all children are
  // visited and not only the named ones.
  if (ts_node_child_count(node) == 0) {
    leaves.push_back(node);
    return;
  }
  for (std::uint32_t i = 0; i < ts_node_child_count(node); ++i) collect_leaves(ts_node_child(node, i), leaves);
}

// Text not covered by any token must be white space only: nothing the user
// wrote is outside the tree.
std::string uncovered_text(const Tree& tree) {
  // Walks the leaves from left to right and gathers what lies between them. For "a: b" the leaves
  // cover bytes 0, 1 and 3; the gap at byte 2 is a space, so nothing is reported. Any other
  // character in a gap is added to the result, and the test then shows what was lost.
  std::vector<TSNode> leaves;
  collect_leaves(tree.root(), leaves);
  std::string uncovered;
  std::uint32_t pos = 0;
  auto gap = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i) {
      char c = tree.source()[i];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') uncovered += c;
    }
  };
  for (TSNode leaf : leaves) {
    // Leaves of strings are whole fragments; a string's quotes are tokens too.
    gap(pos, ts_node_start_byte(leaf));
    // max keeps the position from moving backwards if a leaf ends before one already seen.
    pos = std::max(pos, ts_node_end_byte(leaf));
  }
  // Text after the last token belongs to no gap between leaves and has to be checked separately.
  gap(pos, static_cast<std::uint32_t>(tree.source().size()));
  return uncovered;
}

TEST(NixGrammar, AcceptsTheCorpusLikeNixAndCoversEveryByte) {
  NixOracle nix;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kCorpus)) {
    if (entry.path().extension() != ".nix") continue;
    ++files;
    SCOPED_TRACE(entry.path().string());
    testing::NixAnswer oracle = nix.parse_file(entry.path());
    EXPECT_TRUE(oracle.ok) << oracle.output;
    Tree tree(testing::read_file(entry.path()));
    EXPECT_FALSE(tree.has_error());
    // A root node starts at its first token, not at the start of the text, so a fixture that
    // begins with white space would fail here.
    EXPECT_EQ(ts_node_start_byte(tree.root()), 0u);
    EXPECT_EQ(uncovered_text(tree), "");
  }
  // Guards against a moved or emptied corpus folder, with which the loop would pass without
  // checking anything.
  EXPECT_GE(files, 10u);
}

TEST(NixGrammar, GroupsExpressionsAsNixDoes) {
  // Each case binds the names it uses, as a function argument or through with or let, because the
  // oracle refuses an undefined variable. The cases mix neighbouring operators to show which binds
  // tighter and to which side. For example a - b - c has to give (__sub (__sub a b) c), and - a ?
  // b has to give (((__sub 0 a)) ? b), with the negation inside. A new case may only use forms
  // that NixShow renders.
  const char* cases[] = {
      "a: b: c: a + b * c - a / b",
      "a: b: c: a - b - c",
      "a: b: -a + -b",
      "a: b: a - -b",
      "f: a: f -a",
      "a: b: -a b",
      "a: b: c: a < b && b <= c || a > c && !a",
      "a: b: a >= b",
      "a: b: c: a -> b -> c",
      "a: b: c: a ++ b ++ c",
      "a: b: c: a // b // c",
      "a: b: (a == b) != a",
      "a: b: !a == b",
      "a: b: c: !a // b",
      "a: b: - a ? b",
      "a: b: c: a ++ b ? c",
      "a: b: a + b ? c",
      "f: x: f x == x",
      "f: a: b: f a b",
      "f: a: (f a) a",
      "f: a: f [ a ] { }",
      "a: a.b.c a.d",
      "a: d: a.b.c or d",
      "a: b: a.b.c or b.d or 1",
      "f: a: c: f a.b or c",
      "a: b: a b.c or a",
      "a: -a.b or a",
      "a: !a.b",
      "a: a ? b.c",
      "a: a ? \"b\"",
      "a: a.\"x y\"",
      "a: a.or",
      "x: y: x",
      "{ a, b ? 1, ... }: a",
      "{ b, a }: a",
      "{ }: 1",
      "{ ... }: 1",
      "args@{ a }: a",
      "{ a }@args: a",
      "a: with a; b",
      "a: assert a; a",
      "a: if a then a else if a then 1 else 2",
      "a: let b = a; c = b; in c",
      "a: { x = a; y = 2; }",
      "a: { inherit a; b = 1; }",
      "a: rec { x = a; }",
      "a: [ a (a) 1 \"s\" [ ] ]",
      "a: \"x${a}y\"",
  };
  NixOracle nix;
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    testing::NixAnswer oracle = nix.parse(text);
    ASSERT_TRUE(oracle.ok) << oracle.output;
    Tree tree(text);
    // Rendering relies on the fields of a complete tree, so a case with a syntax error must not
    // reach NixShow.
    ASSERT_FALSE(tree.has_error());
    EXPECT_EQ(NixShow(tree).show(tree.root()), oracle.output);
  }
}

TEST(NixGrammar, RejectsSyntaxErrorsLikeNix) {
  // Both sides have to refuse each text. The cases cover unclosed or missing parts, a stray token
  // after a complete expression, a keyword used as an attribute name, and a function in a list
  // without parentheses.
  const char* cases[] = {
      "{ a = 1 }",      "let a = 1; a", "[ 1 2",      "\"unterminated", "x: x +",   "{ a, b }",
      "a: if a then 1", "{ a = 1; } .", "''\n  open", "{ if = 1; }",    "[ x: x ]",
  };
  NixOracle nix;
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(nix.parse(text).ok);
    EXPECT_TRUE(Tree(text).has_error());
  }
}

// What Nix refuses while parsing but is not a matter of syntax: the grammar
// accepts these, so whoever needs the check (the Nix editor) makes it.
TEST(NixGrammar, LeavesNixsSemanticChecksToItsUsers) {
  // The two expectations point in opposite directions on purpose. Should the grammar start to
  // refuse one of these, or Nix to accept it, the test fails, and the checks made by the grammar's
  // users need another look.
  const char* cases[] = {
      "{ a = 1; a = 2; }",    // attribute defined twice
      "{ a.b = 1; a = 2; }",  // same, through a nested path
      "x: y",                 // undefined variable
      "{ x, x }: x",          // duplicate formal
  };
  NixOracle nix;
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(nix.parse(text).ok);
    EXPECT_FALSE(Tree(text).has_error());
  }
}

// Where this grammar and Nix disagree on syntax. An empty inherit is valid
// Nix that the grammar refuses (such a file is outlined whole and cannot be
// edited structurally); a path with a trailing slash is an error Nix reports
// and the grammar lets through.
TEST(NixGrammar, KnownDifferencesFromNix) {
  // These differences are asserted as they stand, so an update of the grammar that closes one of
  // them fails here and the case can move to the tests above.
  NixOracle nix;
  for (const char* text : {"{ inherit; }", "{ a = 1; inherit (x); }"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(nix.parse(text).ok);
    EXPECT_TRUE(Tree(text).has_error());
  }
  // The reverse of the loop above: here Nix is the stricter side, so a tree without errors does
  // not prove that Nix will accept the path.
  EXPECT_FALSE(nix.parse("./a/").ok);
  EXPECT_FALSE(Tree("./a/").has_error());
}

}  // namespace
}  // namespace ravlin::tovik::ast
