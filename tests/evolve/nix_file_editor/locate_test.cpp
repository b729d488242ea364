// Finding attribute paths in Nix text: the tree lookups and the text scans,
// one table of cases. Every answer is shown as the text it points at.

#include "evolve/nix_file_editor/locate.hpp"

#include <gtest/gtest.h>

#include "nix_syntax/syntax.hpp"

namespace ravlin::evolve::nix_file_editor {
namespace {

// Turns a table of rows into calls on the locating functions and compares the answers as plain
// strings. A row names a query, a Nix text and an argument; ask() parses the text, picks the
// function for the query and flattens a node, range, offset, path or error into one string. That
// lets lookups with different result types share a single table and a single comparison. A new
// lookup needs an enumerator here and a branch in ask(). A second test calls the canonical form
// and character boundary helpers directly, with no tree.
enum class Query {
  ValueNode,    // find_attrpath_value_node
  List,         // find_list_for_attrpath
  FlatRange,    // find_assignment_value_range
  TopLevelEnd,  // find_top_level_attrset_end: the text from the offset on
  InferList,    // infer_single_list_attrpath (the argument is unused)
  Items,        // extract_package_list of the value node at the path
  Lhs,          // assignment_lhs_at_equals at the n-th "=" (n = the argument)
  ListPath,     // list_full_attrpath at the n-th "["
};

// Stands for an empty optional in the expected column. Items prints entries in the same angle
// brackets, so a list whose one item is the word nothing would read the same as no answer; keep
// such a row out of the table.
constexpr const char* kNothing = "<nothing>";

// Counts from zero: n = 1 in "{ a = [ [ 1 ] ]; }" with '[' gives the inner bracket. The text must
// hold more than n occurrences, because a miss yields npos, npos + 1 is 0, and the next round
// would start again from the front.
std::size_t nth(std::string_view text, char c, int n) {
  std::size_t at = text.find(c);
  while (n-- > 0) at = text.find(c, at + 1);
  return at;
}

// Returns an owned string, so the answer does not depend on the tree, which dies with this call.
// The tree is built for the pure text scans as well, and its result goes unchecked here, so rows
// may hold text that does not parse, such as "{ a = 1; b = ; c = 3; }".
std::string ask(Query query, const std::string& text, const std::string& arg) {
  SyntaxTree tree = SyntaxTree::parse(text);
  auto node_text = [](const std::optional<Node>& node) { return node ? std::string(node->text()) : kNothing; };
  switch (query) {
    case Query::ValueNode:
      return node_text(find_attrpath_value_node(tree.root(), text, arg));
    case Query::List:
      return node_text(find_list_for_attrpath(tree.root(), text, arg));
    case Query::FlatRange: {
      auto range = find_assignment_value_range(text, arg);
      // The range is half open, so end - start is the length. For "{ x =  1  ; }" it begins at the
      // 1 and stops at the semicolon, giving "1  " with both trailing spaces.
      return range ? text.substr(range->start, range->end - range->start) : kNothing;
    }
    case Query::TopLevelEnd: {
      auto end = find_top_level_attrset_end(tree.root());
      // Showing the rest of the text makes the offset readable: an answer that starts with "}"
      // means the offset lies just before the closing brace, which is where a new binding could
      // go.
      return end ? text.substr(*end) : kNothing;
    }
    case Query::InferList: {
      auto path = infer_single_list_attrpath(text);
      // Two layers are unpacked here: the outer result fails when the text has a syntax error, the
      // inner optional is empty when there is no list or more than one path.
      if (!path) return "error: " + path.error().full_message();
      return path->value_or(kNothing);
    }
    case Query::Items: {
      auto node = find_attrpath_value_node(tree.root(), text, arg);
      // A missing path and a value of the wrong kind stay apart: the first gives kNothing, the
      // second the error text from extract_package_list.
      if (!node) return kNothing;
      auto items = extract_package_list(*node);
      if (!items) return "error: " + items.error().full_message();
      std::string out;
      // Brackets mark where an item begins and ends, since an item may hold spaces: "b c" and (f
      // x) come out as two items, not four words. An empty list gives an empty string.
      for (const auto& item : *items) out += "<" + item + ">";
      return out;
    }
    case Query::Lhs:
      // The argument must be a number for this query and for ListPath, as std::stoi throws on an
      // empty or non-numeric string.
      return assignment_lhs_at_equals(text, nth(text, '=', std::stoi(arg))).value_or(kNothing);
    case Query::ListPath:
      return list_full_attrpath(text, nth(text, '[', std::stoi(arg))).value_or(kNothing);
  }
  // Reached only by a value outside the enumerators, as the branches above all return.
  return kNothing;
}

TEST(AttrPathLocation, Cases) {
  struct Case {
    const char* what;
    Query query;
    std::string text;
    std::string arg;
    std::string expected;
  };
  // Shared by several rows. The braces in the function header are a parameter pattern, not a set,
  // so lookups have to start in the body. The final newline counts too: TopLevelEnd expects "}\n".
  const std::string module = "{ pkgs, ... }:\n{\n  environment.systemPackages = [ pkgs.git ];\n}\n";
  // Rows that look alike pin different rules. A list path joins the binding with one enclosing
  // binding at most, so the list in "{ a = { b = { c = [ 1 ]; }; }; }" is known as b.c, and List
  // finds nothing for a.b.c while ValueNode does. FlatRange ignores nesting: in "{ a = { b = 1; };
  // a.b = 2; }" it finds 1 for b and 2 for a.b. Error columns count from one, so column 10 in the
  // syntax error row is the space right after the 1.
  const Case cases[] = {
      // Left-hand sides.
      {"comment line above the binding", Query::FlatRange, "{\n  # the shell\n  programs.zsh.enable = true;\n}",
       "programs.zsh.enable", "true"},
      {"commented-out binding", Query::FlatRange, "{\n  # programs.zsh.enable = true;\n}", "programs.zsh.enable",
       kNothing},
      {"lhs is the last line before the =", Query::Lhs, "{ a = 1;\n  # c\n  b.c\n  = 2; }", "1", "b.c"},
      {"lhs with CRLF lines", Query::Lhs, "{\r\n  x =\r\n 1; }", "0", "x"},
      {"nothing but comments before the =", Query::Lhs, "{\n # c\n = 1; }", "0", kNothing},
      {"position inside a character", Query::Lhs, "{ \u00e9 = 1; }", "0", "\u00e9"},
      // Canonical form.
      {"quoted segment finds the bare binding", Query::ValueNode, "{ foo-bar.enable = true; }", "\"foo-bar\".enable",
       "true"},
      {"bare path finds the quoted binding", Query::ValueNode, "{ \"foo-bar\".enable = true; }", "foo-bar.enable",
       "true"},
      {"quoted binding found flat too", Query::FlatRange, "{ \"foo-bar\".enable = true; }", "foo-bar.enable", "true"},
      {"spaces around the dots", Query::ValueNode, "{ a.b = 1; }", " a . b ", "1"},
      {"quoted dot splits the path", Query::ValueNode, "{ a = { b = 1; }; }", "\"a.b\"", "1"},
      // Tree lookups.
      {"flat", Query::ValueNode, "{ a.b.c = 1; }", "a.b.c", "1"},
      {"split flat then nested", Query::ValueNode, "{ a = { b.c = 2; }; }", "a.b.c", "2"},
      {"split nested then flat", Query::ValueNode, "{ a.b = { c = 3; }; }", "a.b.c", "3"},
      {"fully nested", Query::ValueNode, "{ a = { b = { c = 4; }; }; }", "a.b.c", "4"},
      {"a later binding of the same prefix", Query::ValueNode, "{ a = { x = 1; }; a.b = 5; }", "a.b", "5"},
      {"value that is not a set literal", Query::ValueNode, "{ a = f { b = 1; }; }", "a.b", kNothing},
      {"function module: the body is the start", Query::ValueNode, module, "environment.systemPackages",
       "[ pkgs.git ]"},
      {"let: the first set is the start", Query::ValueNode, "let x = { a = 1; }; in { a = 2; }", "a", "1"},
      {"inherit is passed over", Query::ValueNode, "{ inherit a; a.b = 1; }", "a.b", "1"},
      {"empty path", Query::ValueNode, "{ a = 1; }", " . ", kNothing},
      {"no set at all", Query::ValueNode, "[ 1 ]", "a", kNothing},
      // Lists.
      {"list bound in the module body", Query::List, module, "environment.systemPackages", "[ pkgs.git ]"},
      {"list two levels deep: by value", Query::ValueNode, "{ a = { b = { c = [ 1 ]; }; }; }", "a.b.c", "[ 1 ]"},
      {"list two levels deep: not by list path", Query::List, "{ a = { b = { c = [ 1 ]; }; }; }", "a.b.c", kNothing},
      {"list two levels deep: its list path", Query::List, "{ a = { b = { c = [ 1 ]; }; }; }", "b.c", "[ 1 ]"},
      {"list path one level only", Query::ListPath, "{ a = { b = { c = [ 1 ]; }; }; }", "0", "b.c"},
      {"list path of a dotted binding", Query::ListPath, "{ a.b.c = [ 1 ]; }", "0", "a.b.c"},
      {"list path in the module body", Query::ListPath, module, "0", "environment.systemPackages"},
      {"list path keeps dots of the lhs", Query::ListPath, "{ z = { x.y = [ 1 ]; }; }", "0", "z.x.y"},
      {"list path of a list in a list", Query::ListPath, "{ a = [ [ 1 ] ]; }", "1", "a"},
      {"list without =", Query::ListPath, "[ 1 ]", "0", kNothing},
      {"first list in preorder wins", Query::List, "{ a = [ 1 ]; b = { a = [ 2 ]; }; }", "a", "[ 1 ]"},
      // Flat value ranges.
      {"later flat binding of the whole path", Query::FlatRange, "{ a = { b = 1; }; a.b = 2; }", "a.b", "2"},
      {"first binding of the last segment", Query::FlatRange, "{ a = { b = 1; }; a.b = 2; }", "b", "1"},
      {"semicolons inside the value", Query::FlatRange,
       "{ x = { a = \"p;q\"; b = [ 1 ]; /* c */ d = (f 1); # e; \n }; y = 2; }", "x",
       "{ a = \"p;q\"; b = [ 1 ]; /* c */ d = (f 1); # e; \n }"},
      {"semicolon inside a block comment ends it", Query::FlatRange, "{ x = 1 /* ; */ + 2; }", "x", "1 /* "},
      {"indented string holding a semicolon", Query::FlatRange, "{ x = ''\n a; b\n ''; }", "x", "''\n a; b\n ''"},
      {"escaped quote in a string", Query::FlatRange, "{ x = \"a\\\";\"; }", "x", "\"a\\\";\""},
      {"white space before the semicolon is kept", Query::FlatRange, "{ x =  1  ; }", "x", "1  "},
      {"= at the very end", Query::FlatRange, "x =", "x", kNothing},
      {"no semicolon after the value", Query::FlatRange, "x = 1", "x", kNothing},
      {"needs no parse", Query::FlatRange, "{ a = 1; b = ; c = 3; }", "c", "3"},
      // The largest set.
      {"the module body", Query::TopLevelEnd, module, "", "}\n"},
      {"equal lengths: the first", Query::TopLevelEnd, "[ { a = 1; } { b = 2; } ]", "", "} { b = 2; } ]"},
      {"a let binding larger than the body", Query::TopLevelEnd, "let x = { aaaa = 1; }; in { }", "", "}; in { }"},
      {"no set", Query::TopLevelEnd, "[ 1 ]", "", kNothing},
      // The one list path.
      {"one path bound twice", Query::InferList, "{ a = [ 1 ]; b = { }; a = [ 2 ]; }", "", "a"},
      {"two paths", Query::InferList, "{ a = [ 1 ]; b = [ 2 ]; }", "", kNothing},
      {"no list", Query::InferList, "{ a = 1; }", "", kNothing},
      {"nested lists share the path", Query::InferList, "{ a = [ [ 1 ] ]; }", "", "a"},
      {"compared byte for byte", Query::InferList, "{ a = [ 1 ]; \"a\" = [ 2 ]; }", "", kNothing},
      {"syntax error", Query::InferList, "{ a = [ 1 ; }", "",
       "error: Failed to parse Nix content when inferring list attrpath: missing ']' at line 1, column 10"},
      // List items.
      {"items as written", Query::Items, "{ a = [ pkgs.git \"b c\" (f x) ]; }", "a", "<pkgs.git><\"b c\"><(f x)>"},
      {"comments are not items", Query::Items, "{ a = [\n  x # one\n  /* two */ y\n  # three\n]; }", "a", "<x><y>"},
      {"not a list", Query::Items, "{ a = \"x\"; }", "a", "error: Expected a List node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(ask(c.query, c.text, c.arg), c.expected) << c.text;
  }
}

TEST(AttrPathLocation, CanonicalForm) {
  // U+00A0 is a no-break space, two bytes in UTF-8, and has to go along with the ASCII white space
  // and the quotes.
  EXPECT_EQ(canonical_form(" \"a\" .\tb\u00a0\n"), "a.b");
  // The empty segment between the two dots is dropped, and the dot inside the quotes splits like
  // the others, so "b.c" gives two segments.
  EXPECT_EQ(canonical_segments("a..\"b.c\". d"), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The letter takes bytes 0 and 1 in UTF-8. Offset 1 falls inside it, while offset 2 equals the
  // length and still counts as a boundary.
  EXPECT_FALSE(is_char_boundary("\u00e9", 1));
  EXPECT_TRUE(is_char_boundary("\u00e9", 2));
  // The "=" is at byte 2 here. Position 1 would cut the letter in half, so the answer is empty
  // instead of a broken piece of text.
  EXPECT_FALSE(assignment_lhs_at_equals("\u00e9=", 1).has_value());
}

}  // namespace
}  // namespace ravlin::evolve::nix_file_editor
