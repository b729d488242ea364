// The path under which a value stands, read from the text before it: the
// nearest enclosing set only (the structural editor's list paths) or every
// one (the reader of string lists by path).

#include "nix_syntax/text_scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ravlin::nix_syntax {
namespace {

TEST(BindingPathBefore, NearestOrEveryEnclosingSet) {
  struct Case {
    const char* text;  // the value is the last "[" of the text
    std::optional<std::string> nearest;
    std::optional<std::string> all;
  };
  const Case cases[] = {
      {"{ xs = [ ]; }", "xs", "xs"},
      {"{ a.b.c = [ ]; }", "a.b.c", "a.b.c"},
      {"{ a = { b = { c = [ ]; }; }; }", "b.c", "a.b.c"},
      {"{ a = { x = { }; c = [ ]; }; }", "a.c", "a.c"},
      {"{ pkgs, ... }: { homebrew = { taps = [ ]; }; }", "homebrew.taps", "homebrew.taps"},
      {"{ x = { y = [ { z = [ ]; } ]; }; }", "y.z", "x.y.z"},
      {"{ modules = [ { homebrew.brews = [ ]; } ]; }", "modules.homebrew.brews", "modules.homebrew.brews"},
      // Braces in strings count: "}" here hides the set bound to a.
      {"{ a = { s = \"}\"; b = [ ]; }; }", "b", "b"},
      {"{ # set\n  a = {\n    # list\n    b = [ ]; }; }", "a.b", "a.b"},
      {"[ ]", std::nullopt, std::nullopt},
      {"{ # x =\n [ ]; }", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string_view text = c.text;
    const std::size_t list = text.rfind('[');
    EXPECT_EQ(binding_path_before(text, list, EnclosingSets::Nearest), c.nearest);
    EXPECT_EQ(binding_path_before(text, list, EnclosingSets::All), c.all);
  }
  // An offset inside a character is no position.
  EXPECT_EQ(binding_path_before("{ a = \"é\"; }", 8, EnclosingSets::All), std::nullopt);
}

}  // namespace
}  // namespace ravlin::nix_syntax
