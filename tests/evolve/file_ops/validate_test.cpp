// The syntax check of new file contents: the Nix scan's verdicts and reasons,
// compared with nix-instantiate where Nix itself can judge, and the YAML
// parse.

#include "evolve/file_ops/validate.hpp"

#include <gtest/gtest.h>

#include "testing/nix_oracle.hpp"

namespace ravlin::evolve::file_ops {
namespace {

struct Case {
  const char* text;
  const char* reason;  // "" passes
};

const Case kNixCases[] = {
    {"", ""},
    {"{ a = \"}\"; }", ""},
    {"{ a = \"x ${b} y\"; }", ""},
    {"{ a = \"x ${b y\"; }", "unclosed string literal"},
    {"{ a = ''x ''${ not interpolated''; }", ""},
    {"{ a = ''it'''s''; }", ""},
    {"{ a = ''x ''\\n ${b} y''; }", ""},
    {"{ # {\n a = 1; }", ""},
    {"{ /* { */ a = 1; }", ""},
    {"{ a = 1; } /* never closed", "unclosed block comment /*...*/"},
    {"/*/", "unclosed block comment /*...*/"},
    {"/* x *", "unclosed block comment /*...*/"},
    {"/* a ** b */ 1", ""},
    {"{ a = [ ( ] ); }", "unmatched closing bracket ']'"},
    {"{ a = 1; }}", "unmatched closing brace '}'"},
    {")", "unmatched closing parenthesis ')'"},
    {"{{[", "2 unmatched opening brace(s)"},
    {"[ [ 1 ]", "1 unmatched opening bracket(s)"},
    {"((1)", "1 unmatched opening parenthesis/parentheses"},
    {"\"abc", "unclosed string literal"},
    {"{ \"abc", "unclosed string literal"},
    {"{ a = ''abc", "unclosed multiline string ''...''"},
    {"{ a = \"\\\"\"; }", ""},
    {"{ a = 'b'; }", ""},
    {"{ a = 2 / 3; }", ""},
    {"{ a = \"ü${\"ö\"}\"; } # é", ""},
};

TEST(NixScan, VerdictsAndReasons) {
  for (const Case& c : kNixCases) {
    SCOPED_TRACE(c.text);
    auto checked = validate_file_content("modules/x.nix", c.text);
    if (*c.reason == '\0') {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), std::string("Syntax error in modules/x.nix: ") + c.reason);
    }
  }
}

// Where the scan passes or refuses a text that Nix itself can parse or not,
// they agree (the scan is coarser: a text may pass it and still not parse).
TEST(NixScan, RefusesOnlyWhatNixRefuses) {
  testing::NixOracle nix;
  for (const Case& c : kNixCases) {
    SCOPED_TRACE(c.text);
    auto parsed = nix.parse(c.text);
    if (*c.reason != '\0') {
      EXPECT_FALSE(parsed.ok) << "Nix parses a text the scan refuses";
    }
  }
}

TEST(YamlParse, OneDocument) {
  EXPECT_TRUE(validate_file_content("a.yml", "keys:\n  - age1abc\n"));
  EXPECT_TRUE(validate_file_content("b.yaml", ""));
  auto two = validate_file_content("b.yaml", "a: 1\n---\nb: 2\n");
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().message().starts_with("Syntax error in b.yaml: ")) << two.error().message();
  auto broken = validate_file_content(".yaml", "a: [1, 2\n");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Syntax error in .yaml: ")) << broken.error().message();
  EXPECT_NE(broken.error().message().find("line"), std::string::npos) << broken.error().message();
}

TEST(SyntaxCheck, ChosenByTheNamesSuffix) {
  const char* broken_nix = "{";
  const char* broken_yaml = "a: [";
  EXPECT_TRUE(validate_file_content("x.NIX", broken_nix));
  EXPECT_TRUE(validate_file_content("flake.nix.bak", broken_nix));
  EXPECT_TRUE(validate_file_content("nix", broken_nix));
  EXPECT_TRUE(validate_file_content("yml", broken_yaml));
  EXPECT_TRUE(validate_file_content("data.json", "{"));
  EXPECT_FALSE(validate_file_content(".nix", broken_nix));
  EXPECT_FALSE(validate_file_content("a.yml", broken_yaml));
  EXPECT_FALSE(validate_file_content("a.yaml", broken_yaml));
}

}  // namespace
}  // namespace ravlin::evolve::file_ops
