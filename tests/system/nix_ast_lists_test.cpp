// String lists of a Nix file by the attribute path they are assigned to,
// read without evaluating.

#include "system/nix_ast_lists.hpp"

#include <gtest/gtest.h>

namespace ravlin::system::nix_ast_lists {
namespace {

using Lists = std::unordered_map<std::string, std::vector<std::string>>;

TEST(NixAstLists, PathsFromTheTextAroundEachList) {
  struct Case {
    const char* name;
    std::string text;
    Lists lists;
  };
  const Case cases[] = {
      {"dotted name", R"({ homebrew.casks = [ "firefox" "iterm2" ]; })", {{"homebrew.casks", {"firefox", "iterm2"}}}},
      {"nested set", "{\n  homebrew = {\n    brews = [ \"git\" ];\n  };\n}\n", {{"homebrew.brews", {"git"}}}},
      {"quoted name", R"({ "homebrew" . brews = [ "git" ]; })", {{"homebrew.brews", {"git"}}}},
      {"module function",
       "{ config, pkgs, ... }:\n{\n  homebrew = {\n    taps = [ \"acme/tools\" ];\n  };\n}\n",
       {{"homebrew.taps", {"acme/tools"}}}},
      {"only names or empty", "{ environment.systemPackages = [ pkgs.git ]; homebrew.brews = [ ]; }", {}},
      {"inside a modules list",
       "{\n  outputs = { self }: {\n    modules = [\n      { homebrew.brews = [ \"git\" ]; }\n    ];\n  };\n}\n",
       {{"outputs.modules.homebrew.brews", {"git"}}}},
      {"escapes and indented strings",
       R"({ a = [ "q\"uote" "back\\slash" "tab\tx" "keep\$x" "${name}" "" ''x'' '''' ("a" + "b") ]; })",
       {{"a", {"q\"uote", "back\\slash", "tab\tx", "keep\\$x", "${name}", "", "x", ""}}}},
      {"later list wins", "{ a = [ \"one\" ]; b = { }; a.x = 1; }", {{"a", {"one"}}}},
      {"same path twice", "{ a = [ \"one\" ]; a = [ \"two\" ]; }", {{"a", {"two"}}}},
      // The text decides, not the tree: a let binding's name counts as an
      // enclosing name, and a list inside a list is a list of its own.
      {"text before a let", "let x = { brews = [ \"one\" ]; }; in x", {{"letx.brews", {"one"}}}},
      {"list in a list", R"({ a = [ "x" [ "y" ] ]; })", {{"a", {"y"}}}},
      {"syntax error anywhere", "{ homebrew.brews = [ \"git\" ]; broken = ; }", {}},
      {"list without a name", R"([ "a" "b" ])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_string_lists_by_attrpath(c.text), c.lists) << c.name;
}

TEST(NixAstLists, AStringWithAnInterpolatedStringKeepsItsOuterText) {
  const auto lists = parse_string_lists_by_attrpath(R"({ casks = [ "pre-${"inner"}-post" ]; })");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists.at("casks"), std::vector<std::string>{R"(pre-${"inner"}-post)"});
}

}  // namespace
}  // namespace ravlin::system::nix_ast_lists
