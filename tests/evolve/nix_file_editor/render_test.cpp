// Nix source for JSON values, strings and attribute names, judged by Nix
// itself: what is rendered must evaluate back to the value it came from.

#include "evolve/nix_file_editor/render.hpp"

#include <gtest/gtest.h>

#include "testing/nix_oracle.hpp"

namespace ravlin::evolve::nix_file_editor {
namespace {

// Builds JSON inputs for tests that check rendered Nix in two ways. Tables fix the exact text or
// error message, and round trips hand the rendered text to NixOracle and compare what Nix
// evaluates with the original. The tables catch changes of form that still evaluate the same, and
// the round trips show that the escaping means to Nix what it should. String escapers and
// attribute keys get tables of their own, because their rules differ in small ways.
wire::Value json(const char* text) { return wire::Value::parse(text); }

TEST(RenderNixValue, WritesOneLineOfNix) {
  struct Case {
    const char* json;
    const char* nix;
  };
  // Object keys come out in byte order whatever the input order, so "" precedes "-x", "9lives" and
  // "a-b'c". Inside a list a negative number or a builtins.path call gets parentheses, since Nix
  // separates items by white space and would read the call as two items; alone or as an attribute
  // value they stay bare. A float keeps a fraction before its exponent, so 1e20 becomes 1.0e20.
  // This table compares text only, which is why it can hold 18446744073709551615, beyond Nix's
  // signed 64-bit integers.
  const Case cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"42", "42"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.5", "1.5"},
      {"0.25", "0.25"},
      {"1e20", "1.0e20"},
      {"1e300", "1.0e300"},
      {"-2.5e-7", "-2.5e-7"},
      {"\"a\"", "\"a\""},
      {"[]", "[ ]"},
      {"{}", "{ }"},
      {"[1, true, \"a\"]", "[ 1 true \"a\" ]"},
      {"{\"b\": 1, \"a\": 2}", "{ a = 2; b = 1; }"},
      {"{\"a\": 1, \"b\": {\"c\": [\"x\"]}}", "{ a = 1; b = { c = [ \"x\" ]; }; }"},
      {"{\"services.x\": 1, \"9lives\": 2, \"-x\": 3, \"a-b'c\": 4, \"\": 5}",
       "{ \"\" = 5; \"-x\" = 3; \"9lives\" = 2; a-b'c = 4; \"services.x\" = 1; }"},
      {"[[], {}, [[1]]]", "[ [ ] { } [ [ 1 ] ] ]"},
      // Items that are not single terms are parenthesised.
      {"[1, -3, -0.5]", "[ 1 (-3) (-0.5) ]"},
      {"[{\"__nixBuiltinsPath\": \"./a\"}, {\"__nixExpr\": \"-x\"}]", "[ (builtins.path { path = ./a; }) (-x) ]"},
      {"{\"__nixExpr\": \"config.sops.secrets.\\\"name\\\".path\"}", "config.sops.secrets.\"name\".path"},
      {"{\"__nixPath\": \"/etc/hosts\"}", "/etc/hosts"},
      {"{\"__nixPath\": \"./secrets/a.yaml\"}", "./secrets/a.yaml"},
      {"{\"__nixBuiltinsPath\": \"./secrets/a.yaml\"}", "builtins.path { path = ./secrets/a.yaml; }"},
      {"{\"a\": {\"__nixExpr\": \"pkgs.git\"}}", "{ a = pkgs.git; }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto rendered = render_nix_value(json(c.json));
    // ASSERT leaves the test before the dereference below can touch a failed result. The streamed
    // message is evaluated only on failure, so error() is not called on a success.
    ASSERT_TRUE(rendered) << rendered.error().message();
    EXPECT_EQ(*rendered, c.nix);
  }
}

TEST(RenderNixValue, RefusesMalformedMarkersAsAWhole) {
  struct Case {
    const char* json;
    const char* message;
  };
  // A marker key claims the whole object, so any second key is an error rather than being rendered
  // or dropped. The last two rows put the bad marker inside a list and inside nested objects: the
  // whole render fails and no partial text comes back.
  const Case cases[] = {
      {"{\"__nixPath\": \"./a\", \"b\": 1}", "Nix path marker object must only contain '__nixPath'"},
      {"{\"__nixBuiltinsPath\": \"./a\", \"b\": 1}",
       "Nix builtins.path marker object must only contain '__nixBuiltinsPath'"},
      {"{\"__nixExpr\": \"a\", \"b\": 1}", "Nix expression marker object must only contain '__nixExpr'"},
      // The path marker is judged first, whatever else the object holds.
      {"{\"__nixExpr\": \"a\", \"__nixPath\": \"./a\"}", "Nix path marker object must only contain '__nixPath'"},
      {"{\"__nixPath\": 1}", "'__nixPath' must be a string"},
      {"{\"__nixExpr\": null}", "'__nixExpr' must be a string"},
      {"{\"__nixExpr\": \"\"}", "'__nixExpr' must not be empty"},
      {"{\"__nixBuiltinsPath\": \"\"}", "'__nixBuiltinsPath' must not be empty"},
      {"{\"__nixBuiltinsPath\": \"/etc/hosts\"}", "'__nixBuiltinsPath' must be a relative Nix path literal"},
      {"{\"__nixPath\": \"./a b\"}", "'__nixPath' contains invalid characters for a Nix path literal"},
      {"{\"__nixPath\": \"./caf\\u00e9\"}", "'__nixPath' contains invalid characters for a Nix path literal"},
      {"{\"__nixBuiltinsPath\": \"./a;b\"}",
       "'__nixBuiltinsPath' contains invalid characters for a builtins.path literal"},
      {"{\"__nixExpr\": \"pkgs.git or null\"}", "'__nixExpr' contains invalid characters for a Nix expression"},
      {"{\"__nixExpr\": \"f(x)\"}", "'__nixExpr' contains invalid characters for a Nix expression"},
      {"[1, {\"__nixExpr\": \"\"}, 3]", "'__nixExpr' must not be empty"},
      {"{\"a\": {\"b\": {\"__nixPath\": \"\"}}}", "'__nixPath' must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto rendered = render_nix_value(json(c.json));
    ASSERT_FALSE(rendered) << *rendered;
    EXPECT_EQ(rendered.error().message(), c.message);
    // A chain of one means the outer levels add no context of their own: a bad marker two objects
    // deep reports the same single message as one at the top.
    EXPECT_EQ(rendered.error().chain().size(), 1u);
  }
}

TEST(RenderNixValue, EvaluatesBackToTheSameValue) {
  // Marker objects do not belong here, as they evaluate to something other than themselves. The
  // integers stop at plus and minus 9223372036854775807 because Nix reads a negative literal as a
  // minus applied to a positive one, and 9223372036854775808 does not fit. The keys "if" and "or"
  // only survive if they are quoted.
  const char* values[] = {
      "null",
      "[true, false, 0, -3, 9223372036854775807, -9223372036854775807, 0.5, -1.25e-10, 1e300]",
      "\"plain\"",
      "\"quote \\\" backslash \\\\ dollar $ and ${x} and $${y} and ''\"",
      "\"line\\nfeed\\ttab\\rreturn\"",
      "\"caf\\u00e9 \\u2603\"",
      "{\"b\": [1, {\"c\": \"d\"}], \"a\": {}, \"e f\": [], \"\": \"empty\", \"if\": 1, \"or\": 2, \"x.y\": 3}",
  };
  testing::NixOracle nix;
  for (const char* text : values) {
    SCOPED_TRACE(text);
    wire::Value value = json(text);
    auto rendered = render_nix_value(value);
    ASSERT_TRUE(rendered);
    auto evaluated = nix.eval(*rendered);
    // The output is JSON on success and is parsed below, so a failed evaluation must stop here;
    // its output is then shown as the message.
    ASSERT_TRUE(evaluated.ok) << *rendered << "\n" << evaluated.output;
    wire::Value back = wire::Value::parse(evaluated.output);
    // Only floats directly in a top-level array get the tolerant comparison. One placed in an
    // object or an inner array would be compared exactly, so put new float samples at the top
    // level of the array.
    if (value.is_array()) {
      // Nix writes floats in its own precision; compare numbers by value.
      ASSERT_EQ(back.size(), value.size());
      for (std::size_t i = 0; i < value.size(); ++i) {
        // The original decides how an item is compared, and get<double>() also accepts a number
        // that came back written as an integer.
        if (value[i].is_number_float()) {
          EXPECT_DOUBLE_EQ(back[i].get<double>(), value[i].get<double>());
        } else {
          EXPECT_EQ(back[i], value[i]);
        }
      }
    } else {
      EXPECT_EQ(back, value) << *rendered;
    }
  }
}

TEST(NixStrings, EachEscaperFollowsItsOwnRules) {
  struct Case {
    const char* input;
    const char* rendered;  // render_nix_string
    const char* escaped;   // escape_nix_string
    const char* quoted;    // nix_quote_values
  };
  // render_nix_string escapes any dollar, escape_nix_string only one that opens "${", and
  // nix_quote_values leaves line feeds and tabs raw but still escapes a carriage return. For $${x}
  // the first gives "\$\${x}" with quotes, the second $\${x} without them, as its caller supplies
  // the quotes.
  const Case cases[] = {
      {"plain", "\"plain\"", "plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\"", "a\\\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\"", "a\\\\b", "\"a\\\\b\""},
      {"$x", "\"\\$x\"", "$x", "\"\\$x\""},
      {"${x}", "\"\\${x}\"", "\\${x}", "\"\\${x}\""},
      {"$${x}", "\"\\$\\${x}\"", "$\\${x}", "\"\\$\\${x}\""},
      {"a\nb", "\"a\\nb\"", "a\\nb", "\"a\nb\""},
      {"a\tb", "\"a\\tb\"", "a\\tb", "\"a\tb\""},
      {"a\rb", "\"a\\rb\"", "a\\rb", "\"a\\rb\""},
      {"\\\"$", "\"\\\\\\\"\\$\"", "\\\\\\\"$", "\"\\\\\\\"\\$\""},
      {"", "\"\"", "", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(render_nix_string(c.input), c.rendered);
    EXPECT_EQ(escape_nix_string(c.input), c.escaped);
    EXPECT_EQ(nix_quote_values({c.input}), std::vector<std::string>{c.quoted});
  }
  // Order is kept, not sorted, so callers can match results to inputs by position.
  EXPECT_EQ(nix_quote_values({"b", "a"}), (std::vector<std::string>{"\"b\"", "\"a\""}));
}

// Whatever the escaper, the string Nix reads is the text that went in.
TEST(NixStrings, NixReadsBackTheOriginalText) {
  const std::string texts[] = {"a\"b\\c", "${pkgs.git}", "$${x} $y $", "tab\tline\nreturn\r end", "caf\u00e9"};
  testing::NixOracle nix;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The oracle's raw output is compared with this dump as text, without parsing, so both must
    // write JSON strings alike, including the accented letter.
    std::string expected = wire::dump(wire::Value(text));
    // All three entries must be std::string for the list type to be deduced. The list holds
    // copies, so front() of a temporary vector does not dangle in the loop body.
    for (const std::string& literal :
         {render_nix_string(text), "\"" + escape_nix_string(text) + "\"", nix_quote_values({text}).front()}) {
      auto evaluated = nix.eval(literal);
      ASSERT_TRUE(evaluated.ok) << literal << "\n" << evaluated.output;
      EXPECT_EQ(evaluated.output, expected) << literal;
    }
  }
}

TEST(NixAttrKey, BareOnlyWhenNixReadsItAsAName) {
  struct Case {
    const char* name;
    const char* key;
  };
  // A name in quotes is first unescaped, then judged like a bare one, so "plain" loses its quotes
  // and "a.b" gets them back. An unknown escape keeps its backslash: "keep\x" is read as keep\x
  // and written as "keep\\x". A backslash just before the closing quote is also kept as text. A
  // lone quote is too short to be a pair, so it is the name itself and is escaped. Keywords match
  // as whole words, which leaves iff bare.
  const Case cases[] = {
      {"enable", "enable"},
      {"_private", "_private"},
      {"foo-bar", "foo-bar"},
      {"it's", "it's"},
      {"x9", "x9"},
      {"services.x", "\"services.x\""},
      {"9lives", "\"9lives\""},
      {"-x", "\"-x\""},
      {"'x", "\"'x\""},
      {"a b", "\"a b\""},
      {"", "\"\""},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"$x", "\"\\$x\""},
      // Already quoted: unquoted, then judged again.
      {"\"plain\"", "plain"},
      {"\"\"", "\"\""},
      {"\"a.b\"", "\"a.b\""},
      {"\"a\\\"b\"", "\"a\\\"b\""},
      {"\"tab\\there\"", "\"tab\\there\""},
      {"\"back\\\\slash\"", "\"back\\\\slash\""},
      {"\"keep\\x\"", "\"keep\\\\x\""},
      {"\"end\\\"", "\"end\\\\\""},
      {"\"", "\"\\\"\""},
      // Keywords would be read as keywords.
      {"if", "\"if\""},
      {"rec", "\"rec\""},
      {"or", "\"or\""},
      {"inherit", "\"inherit\""},
      {"iff", "iff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_nix_attr_key(c.name), c.key);
  }
}

TEST(NixMarkers, BuildTheirOneEntryObjects) {
  EXPECT_EQ(nix_expr_meta_value("config.x"), json("{\"__nixExpr\": \"config.x\"}"));
  EXPECT_EQ(nix_builtins_path_meta_value("./s.yaml"), json("{\"__nixBuiltinsPath\": \"./s.yaml\"}"));
  // Ties the builder to the renderer: both must agree on the marker key, or the object would come
  // out as an ordinary attribute set.
  EXPECT_EQ(*render_nix_value(nix_builtins_path_meta_value("./s.yaml")), "builtins.path { path = ./s.yaml; }");
  // An object without the renderer's own marker key gives no value, and that includes one carrying
  // a different marker, as the next line checks.
  EXPECT_FALSE(render_nix_expression_literal(json("{\"a\": 1}")).has_value());
  EXPECT_FALSE(render_nix_path_literal(json("{\"__nixExpr\": \"x\"}")).has_value());
}

}  // namespace
}  // namespace ravlin::evolve::nix_file_editor
