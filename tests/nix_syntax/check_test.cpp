// The file check against Nix itself: for every text, check_nix_file and
// `nix-instantiate --parse` must agree on whether Nix accepts it.

#include "nix_syntax/check.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "nix_syntax/syntax.hpp"
#include "testing/nix_oracle.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::nix_syntax {
namespace {

namespace fs = std::filesystem;

// The table carries no expected verdicts: Nix itself decides for each text, so a new text can be
// added without knowing the answer beforehand. Only acceptance is compared here; the wording and
// place of an error are pinned in NamesTheFirstProblemAndWhere.
TEST(NixFileCheck, AgreesWithNix) {
  const char* texts[] = {
      // Syntax.
      "{ a = 1; }",
      "{ a = 1 }",
      "",
      "# only a comment\n",
      "[ 1 2",
      "{ pkgs, ... }: { environment.systemPackages = with pkgs; [ git ]; }",
      // Attributes defined twice.
      "{ a = 1; a = 2; }",
      "{ a = 1; \"a\" = 2; }",
      "{ a.b = 1; a = 2; }",
      "{ a = 2; a.b = 1; }",
      "{ a.b = 1; a.c = 2; }",
      "{ a.b = 1; a.b = 2; }",
      "{ a = { x = 1; }; a.b = 2; }",
      "{ a.b = 2; a = { x = 1; }; }",
      "{ a = { x = 1; }; a = { y = 2; }; }",
      "{ a = { b = 1; }; a = { b = 2; }; }",
      "{ a = { b = { y = 1; }; }; a.b = { x = 1; }; }",
      "{ a = { b = { y = 1; }; }; a.b.y = 2; }",
      "{ a = rec { y = 1; }; a.x = 1; }",
      "{ a = f; a.b = 1; }",
      "x: { a.${x} = 1; a.${x} = 2; }",
      "x: { inherit x; x = 1; }",
      "{ inherit ({ a = 1; }) a; a.b = 1; }",
      "let a = 1; a.b = 2; in a",
      "let a.b = 1; a.c = 2; in a",
      "let a = 1; inherit a; in a",
      "rec { a = 1; a = 2; }",
      "{ s = { a = 1; a = 2; }; }",
      "[ { a = 1; a = 2; } ]",
      // Variables.
      "x: y",
      "x: with x; y",
      "x: (with x; y) + z",
      "{ a = b; }",
      "rec { a = b; b = 1; }",
      "rec { inherit a; }",
      "let inherit a; in 1",
      "let a = b; b = 1; in a",
      "let ${\"a\"} = 1; in 1",
      "let ${\"a\"} = 1; a = 2; in 1",
      "x: let ${x} = 1; in 1",
      "{ ${\"a\"} = 1; a = 2; }",
      "x: { \"${x}\" = 1; \"${x}\" = 2; }",
      "{ ${\"a\"} = 1; }",
      "x: rec { ${x} = 1; }",
      "{ a, b ? a }: b",
      "{ a ? b, b }: a",
      "args@{ a ? args }: a",
      "{ a }: { inherit a; }",
      "{ }: { inherit a; }",
      "x: { inherit (x) y z; }",
      "builtins.map toString [ true false null ]",
      "__add 1 2",
      "__curPos",
      "__nixPath",
      "__foldl'",
      "__unknownBuiltin",
      "__",
      "trace",
      "import ./x.nix",
      "x: x.y.z or w",
      "x: \"${y}\"",
      "x: x ? ${y}",
      "x: ./a/${y}",
      "let f = x: x; in f",
      "{ x, x }: x",
      "a@{ a }: a",
      // Operators that do not chain.
      "a: b: c: a < b < c",
      "a: b: c: a >= b > c",
      "a: b: c: a == b != c",
      "a: b: c: a == b == c",
      "a: b: c: a < b == c",
      "a: b: c: (a < b) < c",
      "a: b: c: a -> b -> c",
      "a: a ? b ? c",
      // Numbers and paths.
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "1.0e308",
      "1.0e309",
      "./a/b",
      "./a/",
      "~/a/",
      "<nixpkgs>",
  };
  testing::NixOracle nix;
  for (const char* text : texts) {
    // The message of a failed comparison holds both outputs but not the text, so the trace
    // supplies it.
    SCOPED_TRACE(text);
    testing::NixAnswer oracle = nix.parse(text);
    auto checked = check_nix_file(text);
    // An EXPECT lets the loop go on after a disagreement, so one run lists them all. The error is
    // read only when the result holds one, since a passing check has none to give.
    EXPECT_EQ(checked.has_value(), oracle.ok)
        << "nix: " << oracle.output << "\ncheck: " << (checked ? "ok" : checked.error().message());
  }
}

// These texts are taken as valid Nix without asking the oracle, so the test catches a check that
// is too strict, not one that is too lax.
TEST(NixFileCheck, AcceptsTheGrammarCorpus) {
  const fs::path corpus = fs::path(RAVLIN_SOURCE_DIR) / "tests/tovik/ast/fixtures/nix";
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (entry.path().extension() != ".nix") continue;
    ++files;
    SCOPED_TRACE(entry.path().string());
    auto checked = check_nix_file(testing::read_file(entry.path()));
    EXPECT_TRUE(checked) << checked.error().message();
  }
  // With an empty corpus the loop would run no expectation and the test would pass for nothing;
  // the lower bound rules that out.
  EXPECT_GE(files, 10u);
}

// Lines and columns count from 1. In "{ a = 1 }" the value is column 7 and the missing semicolon
// is reported at column 8, directly behind it, not at the brace in column 9. For 'a.b' set through
// two sets, the message names the merged path but points at the second 'a' in column 19, not at
// the inner 'b' in column 25.
TEST(NixFileCheck, NamesTheFirstProblemAndWhere) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"{\n  a = 1;\n  a = 2;\n}", "attribute 'a' already defined at line 3, column 3"},
      {"{ a = { b = 1; }; a = { b = 2; }; }", "attribute 'a.b' already defined at line 1, column 19"},
      {"{ pkgs }: [ pkgs.git jq ]", "undefined variable 'jq' at line 1, column 22"},
      {"{ x, x }: x", "duplicate formal function argument 'x' at line 1, column 6"},
      {"[ 99999999999999999999 ]", "invalid integer '99999999999999999999' at line 1, column 3"},
      {"./a/", "path './a/' has a trailing slash at line 1, column 1"},
      {"{ a = 1 }", "missing ';' at line 1, column 8"},
      {"", "unexpected end of file at line 1, column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto checked = check_nix_file(c.text);
    // Must be an ASSERT: the next line reads the error, which a passing check does not have.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

// The 3000 nested lists are properly closed, so depth is the only ground for refusal. The check
// has to answer with an error here, not run out of stack. The limit's number is left out of the
// comparison so that it can change.
TEST(NixFileCheck, RefusesTreesDeeperThanItWalks) {
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "[ ";
  for (int i = 0; i < 3000; ++i) deep += "] ";
  auto checked = check_nix_file(deep);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().message().find("nesting deeper than"), std::string::npos);
}

TEST(NixSyntaxTree, NodesPointIntoTheText) {
  SyntaxTree tree = SyntaxTree::parse("{ a.\"b\" = [ 1 /* c */ x ]; inherit y; }");
  ASSERT_FALSE(tree.first_error());
  std::vector<Node> sets;
  // Collecting the sets from a walk over the whole tree also shows that the text yields exactly
  // one, which the size check relies on.
  tree.root().preorder([&](const Node& n) {
    if (n.is_attrset()) sets.push_back(n);
    return true;
  });
  ASSERT_EQ(sets.size(), 1u);
  std::vector<Node> bindings = sets[0].bindings();
  // An inherit clause counts among the bindings of a set, so code that walks them has to tell the
  // two kinds apart before it asks for a path or a value.
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_TRUE(bindings[0].is_binding());
  EXPECT_EQ(bindings[1].kind(), "inherit");
  std::vector<std::string> attrs;
  for (const Node& a : bindings[0].attribute_path()) attrs.emplace_back(a.text());
  // A quoted name keeps its quotes, because node text is the source as written; comparing names
  // needs the quotes handled first.
  EXPECT_EQ(attrs, (std::vector<std::string>{"a", "\"b\""}));
  auto list = bindings[0].binding_value();
  ASSERT_TRUE(list && list->is_list());
  std::vector<std::string> items;
  // The comment between the two items is not an item, though it stays part of the list's own text
  // below.
  for (const Node& i : list->list_items()) items.emplace_back(i.text());
  EXPECT_EQ(items, (std::vector<std::string>{"1", "x"}));
  // Offsets count from 0, unlike the columns in error messages: the ten characters before the
  // bracket take up 0 to 9.
  EXPECT_EQ(list->start(), 10u);
  EXPECT_EQ(list->text(), "[ 1 /* c */ x ]");
}

}  // namespace
}  // namespace ravlin::nix_syntax
