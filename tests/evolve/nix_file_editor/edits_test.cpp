// The four structural edits, byte for byte, over fixture modules and small
// texts. Every successful result is also judged by Nix: it must parse and
// evaluate to the value the edit meant to write.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "evolve/nix_file_editor/apply.hpp"
#include "evolve/nix_file_editor/edits.hpp"
#include "testing/nix_oracle.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::nix_file_editor {
namespace {

namespace fs = std::filesystem;
using Action = shared_types::FileEditAction;

// The fixtures are read from the source tree, whose path the build has to supply as the macro
// RAVLIN_SOURCE_DIR.
const fs::path kFixtures = fs::path(RAVLIN_SOURCE_DIR) / "tests/evolve/nix_file_editor/fixtures";

// The values are Nix source, not strings to be quoted: jq is a variable, and "jq" with its own
// quotes is a string.
Action add_values(std::string path, std::vector<std::string> values) { return {Action::Add{path, values}}; }
Action remove_values(std::string path, std::vector<std::string> values) { return {Action::Remove{path, values}}; }
// The value is JSON text, so a string carries its own quotes, as "/bin/zsh" does, while true or
// 41641 stands bare.
Action set(std::string path, const char* json) { return {Action::Set{path, wire::Value::parse(json)}}; }
// The map sorts the keys by byte, so new attributes come out in that order and not as the JSON
// lists them: "9" before serviceConfig before "x.y".
Action set_attrs(std::string path, const char* json) {
  std::map<std::string, wire::Value> attrs;
  // Kept in a named variable because the loop walks over its items; a temporary could be gone
  // before the first step.
  wire::Value object = wire::Value::parse(json);
  for (const auto& [k, v] : object.items()) attrs.emplace(k, v);
  return {Action::SetAttrs{path, attrs}};
}

// What an edit should give: a whole text, the input with one part changed,
// the input unchanged, or an error (its whole chain).
struct Expect {
  std::optional<std::string> text;
  std::optional<std::pair<std::string, std::string>> change;
  std::optional<std::string> error;
};
Expect text(std::string t) { return {.text = std::move(t), .change = {}, .error = {}}; }
Expect change(std::string from, std::string to) { return {.text = {}, .change = std::pair{from, to}, .error = {}}; }
// An empty part to look for means that expected_text gives the input back as it is.
Expect unchanged() { return change("", ""); }
Expect error(std::string e) { return {.text = {}, .change = {}, .error = std::move(e)}; }

// One edit on one text, with what it should give. The last two fields can be left out, as the rows
// that expect an error or no change do.
struct Case {
  const char* what;
  std::string input;  // "@name" reads fixtures/name
  Action action;
  Expect expect;
  // The evaluated result holds this JSON at this attribute path.
  const char* eval_path = nullptr;
  // Read only when eval_path is set, so the two are given together.
  const char* eval_json = nullptr;
};

// The @ lets a row show a small text in full and leave a longer module in its file. substr(1)
// drops the mark: @packages.nix reads fixtures/packages.nix.
std::string input_text(const std::string& input) {
  return input.starts_with('@') ? testing::read_file(kFixtures / input.substr(1)) : input;
}

// Needs an expectation with a text or a change: with neither set, the change below would be read
// from an empty optional. run_cases deals with errors before it gets here.
std::string expected_text(const std::string& input, const Expect& expect) {
  if (expect.text) return *expect.text;
  const auto& [from, to] = *expect.change;
  if (from.empty()) return input;
  // The part to change has to occur exactly once, or the row would not say which place it means.
  // When it is missing, at + 1 wraps round to 0 and the second search finds nothing either, so one
  // failure is reported and not two.
  std::size_t at = input.find(from);
  EXPECT_NE(at, std::string::npos) << "not in the input: " << from;
  EXPECT_EQ(input.find(from, at + 1), std::string::npos) << "twice in the input: " << from;
  return at == std::string::npos ? input : input.substr(0, at) + to + input.substr(at + from.size());
}

// Both kinds of change of one set_attrs call: a key updated where it stands,
// the others in a new set at the end.
std::string dock_expected() {
  std::string t = input_text("@services.nix");
  // 16 is the length of "autohide = false": 8 for the name, 3 for the sign with its blanks, 5 for
  // the value. The new text is one shorter, which moves what follows, so the brace is searched for
  // after this step.
  t.replace(t.find("autohide = false"), 16, "autohide = true");
  // The last brace closes the main set. The new binding goes right before it with no line break
  // after, so the brace ends up on the binding's last line.
  t.insert(t.rfind('}'), "\n  system.defaults.dock = {\n    orientation = \"left\";\n    show-recents = false;\n  };");
  return t;
}

// A module that is a function needs arguments before it can be evaluated. The packages are plain
// strings so that the result fits in JSON, which is why a list with ripgrep evaluates to one with
// "rg".
const std::map<std::string, std::string> kModuleArgs = {
    {"pkgs", "{ git = \"git\"; jq = \"jq\"; ripgrep = \"rg\"; tailscale = \"ts\"; }"},
    {"config", "{ }"},
    {"lib", "{ }"},
};

// Compares the text of the result first and then, where a row asks for it, its meaning. A failed
// ASSERT returns from this function, so the rows after it are not run; a failed EXPECT lets them
// go on.
void run_cases(const std::vector<Case>& cases) {
  testing::NixOracle nix;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string input = input_text(c.input);
    auto result = apply_action_to_text("test.nix", input, c.action);
    if (c.expect.error) {
      ASSERT_FALSE(result) << *result;
      // full_message holds the whole chain of causes, so an outer context added or lost shows here
      // too.
      EXPECT_EQ(result.error().full_message(), *c.expect.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error().full_message();
    EXPECT_EQ(*result, expected_text(input, c.expect));
    // Rows without eval_path end here, with the text alone compared.
    if (!c.eval_path) continue;
    // Parsed on its own first, so that a syntax error is told apart from a failure to evaluate.
    testing::NixAnswer parsed = nix.parse(*result);
    EXPECT_TRUE(parsed.ok) << parsed.output;
    testing::NixAnswer evaluated = nix.eval(*result, kModuleArgs);
    ASSERT_TRUE(evaluated.ok) << evaluated.output;
    wire::Value value = wire::Value::parse(evaluated.output);
    std::string path = c.eval_path;
    // Walks down the path one name at a time. For services.tailscale.enable the dots are at 8 and
    // 18, so the names start at 0, 9 and 19; the last has no dot after it and ends the loop. An
    // empty path would compare the whole value. A dot inside a quoted name would be split as well,
    // so the row with the key "x.y" compares the set around it.
    for (std::size_t start = 0; !path.empty();) {
      std::size_t dot = path.find('.', start);
      std::string key = path.substr(start, dot == std::string::npos ? dot : dot - start);
      ASSERT_TRUE(value.contains(key)) << key << " in " << evaluated.output;
      value = value[key];
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    EXPECT_EQ(value, wire::Value::parse(c.eval_json));
  }
}

// Adding compares the new values with the items already there and with one another: ripgrep, jq,
// ripgrep on a list of git and jq adds ripgrep once. With nothing left to add, the text comes back
// unchanged. A path that is not bound gets a new binding before the closing brace of the main set,
// and one bound to something other than a list is an error. Removing is milder: a missing list or
// value leaves the text as it was. A text that does not parse is an error for both.
TEST(ListEdits, LayoutsAndResults) {
  // A new item takes the indentation of the last one: below a 2 at six blanks, the 3 goes to six
  // blanks as well. Where the closing line holds an item, the bracket moves to a line of its own.
  // In a one-line list the items go before the bracket with a blank after them, so [1] becomes [1
  // 2 3 ]. Removal writes the whole list anew, which loses its comments and line breaks; an
  // emptied list keeps two blanks between its brackets. Values are compared as source, so wget
  // does not remove "wget".
  run_cases({
      // Multi-line list: new items as lines of their own above the bracket.
      {"append to a multi-line list, once each, skipping present values", "@packages.nix",
       add_values("environment.systemPackages", {"ripgrep", "jq", "ripgrep"}),
       change("    jq\n  ];", "    jq\n    ripgrep\n  ];"), "environment.systemPackages", R"(["git","jq","rg"])"},
      {"all values present: unchanged", "@packages.nix", add_values("environment.systemPackages", {"git"}),
       unchanged()},
      {"no values: unchanged", "@packages.nix", add_values("environment.systemPackages", {}), unchanged()},
      {"item indentation from the last item, comments skipped", "@homebrew.nix",
       add_values("homebrew.casks", {"\"raycast\""}),
       change("      \"iterm2\"\n    ];", "      \"iterm2\"\n      \"raycast\"\n    ];"), "homebrew.casks",
       R"(["firefox","iterm2","raycast"])"},
      {"empty multi-line list", "{\n  a = [\n  ];\n}\n", add_values("a", {"1", "2"}),
       text("{\n  a = [\n    1\n    2\n  ];\n}\n"), "a", "[1,2]"},
      {"closing line holding an item", "{\n  a = [\n    1\n    2 ];\n}\n", add_values("a", {"3"}),
       text("{\n  a = [\n    1\n    2 \n    3\n    ];\n}\n"), "a", "[1,2,3]"},
      {"first item on the bracket's line", "{\n  a = [ 1\n      2\n  ];\n}\n", add_values("a", {"3"}),
       text("{\n  a = [ 1\n      2\n      3\n  ];\n}\n"), "a", "[1,2,3]"},
      // One-line lists.
      {"one-line list", "@homebrew.nix", add_values("homebrew.brews", {"\"jq\""}),
       change("[ \"wget\" ]", "[ \"wget\" \"jq\" ]"), "homebrew.brews", R"(["wget","jq"])"},
      {"no space before the bracket", "{ a = [1]; }", add_values("a", {"2", "3"}), text("{ a = [1 2 3 ]; }"), "a",
       "[1,2,3]"},
      {"empty list", "{ a = []; }", add_values("a", {"1"}), text("{ a = [ 1 ]; }"), "a", "[1]"},
      {"empty list with a space", "@homebrew.nix", add_values("homebrew.taps", {"\"homebrew/cask\""}),
       change("taps = [ ];", "taps = [ \"homebrew/cask\" ];"), "homebrew.taps", R"(["homebrew/cask"])"},
      // Where the list is.
      {"list three levels deep, found through the sets", "{ a = { b = { c = [ 1 ]; }; }; }", add_values("a.b.c", {"2"}),
       text("{ a = { b = { c = [ 1 2 ]; }; }; }"), "a.b.c", "[1,2]"},
      {"new binding before the main set's closing brace", "@packages.nix", add_values("home.packages", {"\"hello\""}),
       change("  programs.zsh.enable = true;\n}", "  programs.zsh.enable = true;\n\n  home.packages = [ \"hello\" ];}"),
       "home.packages", R"(["hello"])"},
      {"new binding even when a set for part of the path exists", "@homebrew.nix",
       add_values("homebrew.whalebrews", {"\"whalebrew/wget\""}),
       change("    taps = [ ];\n  };\n}", "    taps = [ ];\n  };\n\n  homebrew.whalebrews = [ \"whalebrew/wget\" ];}"),
       "homebrew.whalebrews", R"(["whalebrew/wget"])"},
      {"bound to a value that is not a list", "@homebrew.nix", add_values("homebrew.enable", {"1"}),
       error("Cannot add list values to 'homebrew.enable': it already exists and is not a list")},
      {"bound to a set", "@homebrew.nix", add_values("homebrew", {"1"}),
       error("Cannot add list values to 'homebrew': it already exists and is not a list")},
      {"no set to add to", "[ 1 ]", add_values("a", {"1"}),
       error("Cannot find top-level attribute set to insert new attr")},
      {"text that does not parse", "{ a = [ 1 ; }", add_values("a", {"2"}),
       error("Failed to parse Nix content when adding values: missing ']' at line 1, column 10")},
      // Removal writes the list again on one line.
      {"remove from a multi-line list", "@packages.nix", remove_values("environment.systemPackages", {"jq"}),
       change("[\n    git\n    jq\n  ];", "[ git ];"), "environment.systemPackages", R"(["git"])"},
      {"remove drops comments", "@homebrew.nix", remove_values("homebrew.casks", {"\"firefox\""}),
       change("[\n      \"firefox\" # browser\n      \"iterm2\"\n    ];", "[ \"iterm2\" ];"), "homebrew.casks",
       R"(["iterm2"])"},
      {"remove every item", "@homebrew.nix", remove_values("homebrew.casks", {"\"iterm2\"", "\"firefox\""}),
       change("[\n      \"firefox\" # browser\n      \"iterm2\"\n    ];", "[  ];"), "homebrew.casks", "[]"},
      {"remove compares the source text", "@homebrew.nix", remove_values("homebrew.brews", {"wget"}), unchanged()},
      {"remove from a list three levels deep: not found", "{ a = { b = { c = [ 1 ]; }; }; }",
       remove_values("a.b.c", {"1"}), unchanged()},
      {"remove with no list", "{ a = 1; }", remove_values("b", {"1"}), unchanged()},
      {"remove with no values", "{ a = [ 1 ]; }", remove_values("a", {}), unchanged()},
      {"remove from a text that does not parse", "{ a = [ 1 ; }", remove_values("a", {"1"}),
       error("Failed to parse Nix content when removing values: missing ']' at line 1, column 10")},
  });
}

// What set does depends on what is already bound. A path bound in full gets its new value in
// place. Where the start of the path is bound to a set literal, the rest goes into that set, as
// port does beside enable; where it is bound to something else, the edit is an error. Otherwise
// the whole path is appended to the main set. The row with a syntax error elsewhere shows that a
// flat binding is still found there, and that the result is then refused because the whole of it
// has to parse.
TEST(AttributeEdits, LayoutsAndResults) {
  // Quotes and ${ are escaped in strings, so Nix reads ${x} as text. A string that is a complete
  // Nix list or set is refused, while "[ 1 2" without its bracket is written as a string; a
  // __nixExpr object writes its expression unquoted. For setAttrs, keys already bound are updated
  // where they stand and the rest are added in sorted order: QuitMenuItem comes before
  // ShowPathbar, though the JSON has them the other way round. The names 9 and x.y get quotes,
  // because a bare name cannot start with a digit and a bare dot would split it.
  run_cases({
      // set
      {"flat binding: only the value changes", "@packages.nix", set("programs.zsh.enable", "false"),
       change("programs.zsh.enable = true;", "programs.zsh.enable = false;"), "programs.zsh.enable", "false"},
      {"flat binding in a text with a syntax error elsewhere: the result must parse", "{ x.enable = false; y = [ ; }",
       set("x.enable", "true"),
       error("Refusing the edit of 'x.enable': the result would not be valid Nix: missing ']' at line 1, column 25")},
      {"nested binding", "@services.nix", set("services.tailscale.enable", "true"),
       change("      enable = false;", "      enable = true;"), "services.tailscale.enable", "true"},
      {"inside a multi-line set literal", "@services.nix", set("services.tailscale.port", "41641"),
       change("      enable = false;\n    };", "      enable = false;\n      port = 41641;\n    };"),
       "services.tailscale", R"({"enable":false,"port":41641})"},
      {"inside a one-line set literal", "@services.nix", set("system.defaults.trackpad.TrackpadRightClick", "true"),
       change("{ Clicking = true; }", "{ Clicking = true; TrackpadRightClick = true; }"), "system.defaults.trackpad",
       R"({"Clicking":true,"TrackpadRightClick":true})"},
      {"bound to something that is not a set literal", "@services.nix", set("users.users.me.shell", "\"/bin/zsh\""),
       error("Cannot set 'users.users.me.shell': 'users.users.me' is already defined and is not an attrset literal. "
             "Edit the value of 'users.users.me' directly instead.")},
      {"new path: appended to the main set", "@services.nix", set("networking.computerName", R"("Mac \"Pro\" ${x}")"),
       change("[ ];\n}", "[ ];\n\n  networking.computerName = \"Mac \\\"Pro\\\" \\${x}\";}"), "networking",
       R"({"computerName":"Mac \"Pro\" ${x}","hostName":"mac"})"},
      {"new path in a small set", "{\n  a = 1;\n}", set("b.c", "null"), text("{\n  a = 1;\n\n  b.c = null;}"), "b",
       R"({"c":null})"},
      {"one-line set gains a key", "{ x = { a = 1; }; }", set("x.b", "2.5"), text("{ x = { a = 1; b = 2.5; }; }"), "x",
       R"({"a":1,"b":2.5})"},
      {"a marker writes the expression", "@services.nix",
       set("services.tailscale.package", R"({"__nixExpr": "pkgs.tailscale"})"),
       change("      enable = false;\n", "      enable = false;\n      package = pkgs.tailscale;\n"),
       "services.tailscale.package", R"("ts")"},
      {"a string holding a Nix list", "@services.nix", set("system.defaults.dock.orientation", R"(" [ 1 2 ] ")"),
       error("The value is Nix source serialized as a string; inserting it would produce a quoted string literal, "
             "not the expression you intend. Pass structured JSON instead: objects become attrsets and arrays become "
             "lists.")},
      {"a string that only looks like one", "@services.nix", set("system.defaults.dock.orientation", R"("[ 1 2")"),
       change("[ ];\n}", "[ ];\n\n  system.defaults.dock.orientation = \"[ 1 2\";}"), "system.defaults.dock",
       R"({"autohide":false,"orientation":"[ 1 2"})"},
      {"a bad marker", "{ a = 1; }", set("a", R"({"__nixExpr": ""})"), error("'__nixExpr' must not be empty")},
      {"no set to add to", "[ ]", set("a", "1"), error("Cannot find top-level attribute set to insert scalar attr")},
      {"text that does not parse", "{ a = }", set("b", "1"),
       error("Failed to parse Nix content when setting value: unexpected 'a =' at line 1, column 3")},
      // setAttrs
      {"keys bound flat are updated; the rest form a new set", "@services.nix",
       set_attrs("system.defaults.dock", R"({"orientation": "left", "autohide": true, "show-recents": false})"),
       text(dock_expected()), "system.defaults.dock", R"({"autohide":true,"orientation":"left","show-recents":false})"},
      {"set literal bound flat: keys updated in place and added before its brace", "@services.nix",
       set_attrs("system.defaults.finder",
                 R"({"ShowPathbar": true, "AppleShowAllExtensions": false, "QuitMenuItem": true})"),
       change("    AppleShowAllExtensions = true;\n    FXEnableExtensionChangeWarning = false;\n  };",
              "    AppleShowAllExtensions = false;\n    FXEnableExtensionChangeWarning = false;\n"
              "      QuitMenuItem = true;\n    ShowPathbar = true;\n};"),
       "system.defaults.finder",
       R"({"AppleShowAllExtensions":false,"FXEnableExtensionChangeWarning":false,"QuitMenuItem":true,"ShowPathbar":true})"},
      {"one-line set literal: default indentation, brace on the next line", "@services.nix",
       set_attrs("system.defaults.trackpad", R"({"Dragging": true})"),
       change("{ Clicking = true; }", "{ Clicking = true;     Dragging = true;\n}"), "system.defaults.trackpad",
       R"({"Clicking":true,"Dragging":true})"},
      {"creating a set: quoted keys, nested values on one line", "@services.nix",
       set_attrs(
           "launchd.user.agents.ravlin",
           R"({"serviceConfig": {"ProgramArguments": ["/bin/echo", "hi"], "RunAtLoad": true}, "x.y": 1, "9": -2})"),
       change("[ ];\n}",
              "[ ];\n\n  launchd.user.agents.ravlin = {\n    \"9\" = -2;\n"
              "    serviceConfig = { ProgramArguments = [ \"/bin/echo\" \"hi\" ]; RunAtLoad = true; };\n"
              "    \"x.y\" = 1;\n  };}"),
       "launchd.user.agents.ravlin",
       R"({"9":-2,"serviceConfig":{"ProgramArguments":["/bin/echo","hi"],"RunAtLoad":true},"x.y":1})"},
      {"no keys: unchanged", "@services.nix", set_attrs("system.defaults.dock", "{}"), unchanged()},
      {"a key holding Nix source as a string", "@services.nix",
       set_attrs("system.defaults.dock", R"({"autohide": "{ }"})"),
       error("The value is Nix source serialized as a string; inserting it would produce a quoted string literal, "
             "not the expression you intend. Pass structured JSON instead: objects become attrsets and arrays become "
             "lists.")},
      {"creating in a text that does not parse", "{ a = }", set_attrs("b", R"({"c": 1})"),
       error("Failed to parse Nix content when creating attrset: unexpected 'a =' at line 1, column 3")},
      {"no set to create in", "[ ]", set_attrs("b", R"({"c": 1})"),
       error("Cannot find top-level attrset end for set_attrs insertion")},
  });
}

// Edits whose splice would give a file that Nix refuses are refused, and
// attribute paths that could not stand in a file are never written.
TEST(EditGuards, RefuseWhatNixWouldRefuse) {
  // Line and column in the messages belong to the result, not to the input. Adding "2 ]; a = [ 3"
  // to { a = [ 1 ]; } gives { a = [ 1 2 ]; a = [ 3 ]; }, whose second a stands at column 16. The
  // verdict rests on the result alone, so removing an undefined x makes a refused input
  // acceptable. A malformed attribute path gets a message of its own that names it; a well-formed
  // one is written as it was given, blanks and quotes included.
  run_cases({
      {"a value naming no variable in scope", "@homebrew.nix", add_values("homebrew.brews", {"jq"}),
       error("Refusing the edit of 'homebrew.brews': the result would not be valid Nix: undefined variable 'jq' at "
             "line 5, column 22")},
      {"a second binding of a path bound to a non-literal", "@services.nix",
       set_attrs("users.users.me", R"({"shell": "/bin/zsh"})"),
       error("Refusing the edit of 'users.users.me': the result would not be valid Nix: attribute 'users.users.me' "
             "already defined at line 18, column 3")},
      {"a list under a path bound to a non-literal", "rec { a = { }; b = a; }", add_values("b.c", {"1"}),
       error("Refusing the edit of 'b.c': the result would not be valid Nix: attribute 'b.c' already defined at line "
             "2, column 3")},
      {"a path with a trailing slash", "{ a = 1; }", set("b", R"({"__nixPath": "./dir/"})"),
       error("Refusing the edit of 'b': the result would not be valid Nix: path './dir/' has a trailing slash at "
             "line 2, column 7")},
      {"a list value that ends the list early", "{ a = [ 1 ]; }", add_values("a", {"2 ]; a = [ 3"}),
       error("Refusing the edit of 'a': the result would not be valid Nix: attribute 'a' already defined at line 1, "
             "column 16")},
      {"an input Nix refuses is not edited into another it refuses", "{ a = [ x ]; }", add_values("a", {"y"}),
       error(
           "Refusing the edit of 'a': the result would not be valid Nix: undefined variable 'y' at line 1, column 11")},
      {"an input Nix refuses is edited into one it accepts", "{ a = [ x ]; b = 1; }", remove_values("a", {"x"}),
       text("{ a = [  ]; b = 1; }")},
      {"an attribute path that is not one", "{ a = 1; }", set("a = 1; b", "2"),
       error("Invalid attribute path 'a = 1; b': write names separated by '.', each an identifier or a double-quoted "
             "string without interpolation")},
      {"an empty attribute path", "{ a = 1; }", add_values("", {"2"}),
       error("Invalid attribute path '': write names separated by '.', each an identifier or a double-quoted string "
             "without interpolation")},
      {"an interpolated name", "{ a = 1; }", set("b.${c}", "2"),
       error("Invalid attribute path 'b.${c}': write names separated by '.', each an identifier or a double-quoted "
             "string without interpolation")},
      {"a keyword", "{ a = 1; }", set("if", "2"),
       error("Invalid attribute path 'if': write names separated by '.', each an identifier or a double-quoted "
             "string without interpolation")},
      {"a comment in the path", "{ a = 1; }", set("b /* c */ .d", "2"),
       error("Invalid attribute path 'b /* c */ .d': write names separated by '.', each an identifier or a "
             "double-quoted string without interpolation")},
      {"quoted names and blanks are a path", "{ a = 1; }", set(" b . \"c d\" ", "2"),
       text("{ a = 1; \n   b . \"c d\"  = 2;}"), "b", R"({"c d":2})"},
  });
}

}  // namespace
}  // namespace ravlin::evolve::nix_file_editor
