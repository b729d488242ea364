// The syntax check of new file contents: the check chosen by the file's name,
// the Nix verdict named with the path (its reasons are tested with the
// verdict itself), who writes it, the file written, and the YAML parse.

#include "evolve/file_ops/validate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.hpp"

namespace ravlin::evolve::file_ops {
namespace {

// Every writer holds to the scan; what the program writes must be a text
// Nix accepts, a person's save need not be.
TEST(NixCheck, NamesThePathAndTheReason) {
  struct Case {
    const char* content;
    const char* person;   // "" passes
    const char* program;  // "" passes
  };
  const Case cases[] = {
      {"{ a = 1;", "Syntax error in modules/x.nix: 1 unmatched opening brace(s)",
       "Syntax error in modules/x.nix: 1 unmatched opening brace(s)"},
      {"{ a = (1)); }", "Syntax error in modules/x.nix: unmatched closing parenthesis ')'",
       "Syntax error in modules/x.nix: unmatched closing parenthesis ')'"},
      {"{ s = \"$${\"; t = 1; }", "Syntax error in modules/x.nix: unclosed string literal",
       "Syntax error in modules/x.nix: unclosed string literal"},
      {"{ a = b; }", "", "Syntax error in modules/x.nix: undefined variable 'b' at line 1, column 7"},
      {"{ a = ; }", "", "Syntax error in modules/x.nix: missing 'identifier' at line 1, column 6"},
      {"{ a = 1; a = 2; }", "", "Syntax error in modules/x.nix: attribute 'a' already defined at line 1, column 10"},
      {"{ a = 1; }", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    for (Writer writer : {Writer::Person, Writer::Program}) {
      SCOPED_TRACE(std::string(c.content) + (writer == Writer::Person ? " (person)" : " (program)"));
      const char* message = writer == Writer::Program ? c.program : c.person;
      auto checked = validate_file_content("modules/x.nix", c.content, writer);
      if (*message == '\0') {
        EXPECT_TRUE(checked) << checked.error().message();
      } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), message);
      }
    }
  }
}

// The file written chooses the check as well as the caller's path does: a
// link or another spelling of the path reaches a Nix file all the same.
TEST(NixCheck, TheFileWrittenChoosesTheCheckAsWellAsThePathGiven) {
  testing::TempDir dir{"validate-written"};
  dir.write("valid.nix", "{ a = 1; }\n");
  auto through_other_name = validate_file_content("x.txt", "{", Writer::Program, dir / "valid.nix");
  ASSERT_FALSE(through_other_name);
  EXPECT_EQ(through_other_name.error().message(), "Syntax error in x.txt: 1 unmatched opening brace(s)");
  EXPECT_TRUE(validate_file_content("x.txt", "{", Writer::Program, dir / "notes.txt"));
  EXPECT_FALSE(validate_file_content("notes.txt", "a: [", Writer::Program, dir / "ci.yml"));
}

TEST(YamlParse, OneDocument) {
  EXPECT_TRUE(validate_file_content("a.yml", "keys:\n  - age1abc\n", Writer::Program));
  EXPECT_TRUE(validate_file_content("b.yaml", "", Writer::Program));
  auto two = validate_file_content("b.yaml", "a: 1\n---\nb: 2\n", Writer::Program);
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().message().starts_with("Syntax error in b.yaml: ")) << two.error().message();
  auto broken = validate_file_content(".yaml", "a: [1, 2\n", Writer::Program);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Syntax error in .yaml: ")) << broken.error().message();
  EXPECT_NE(broken.error().message().find("line"), std::string::npos) << broken.error().message();
}

TEST(SyntaxCheck, ChosenByTheNamesSuffix) {
  const char* broken_nix = "{";
  const char* broken_yaml = "a: [";
  for (const char* path : {"x.NIX", "flake.nix.bak", "nix", "yml", "data.json"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(validate_file_content(path, broken_nix, Writer::Program));
    EXPECT_TRUE(validate_file_content(path, broken_yaml, Writer::Program));
  }
  EXPECT_FALSE(validate_file_content(".nix", broken_nix, Writer::Program));
  EXPECT_FALSE(validate_file_content("a.yml", broken_yaml, Writer::Program));
  EXPECT_FALSE(validate_file_content("a.yaml", broken_yaml, Writer::Program));
}

}  // namespace
}  // namespace ravlin::evolve::file_ops
