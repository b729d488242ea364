// The syntax check of new file contents: the check chosen by the file's name,
// the Nix verdict named with the path (its reasons are tested with the
// verdict itself), the text a whole-file write replaces, who writes it, and
// the YAML parse.

#include "evolve/file_ops/validate.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.hpp"

namespace ravlin::evolve::file_ops {
namespace {

namespace fs = std::filesystem;
using nix_syntax::Writer;

TEST(NixCheck, NamesThePathAndTheReason) {
  struct Case {
    const char* content;
    std::optional<std::string_view> before;
    const char* message;              // "" passes
    const char* program = nullptr;    // the program's verdict where it differs from a person's
  };
  const Case cases[] = {
      {"{ a = 1;", std::nullopt, "Syntax error in modules/x.nix: 1 unmatched opening brace(s)"},
      {"{ a = 1;", "{ a = b; }", "Syntax error in modules/x.nix: 1 unmatched opening brace(s)"},
      // The scan stands even where it refused the file before.
      {"{ a = 1;", "{ a = [", "Syntax error in modules/x.nix: 1 unmatched opening brace(s)"},
      {"{ s = \"$${\"; t = 1; }", "{ s = \"$${\"; }", "Syntax error in modules/x.nix: unclosed string literal"},
      {"{ a = b; }", std::nullopt, "Syntax error in modules/x.nix: undefined variable 'b' at line 1, column 7"},
      {"{ a = b; }", "{ a = 1; }", "Syntax error in modules/x.nix: undefined variable 'b' at line 1, column 7"},
      // A person may save a file Nix already refused; the program may not write one.
      {"{ a = b; }", "{ a = c; }", "",
       "Syntax error in modules/x.nix: undefined variable 'b' at line 1, column 7"},
      {"{ a = 1; }", "{ a = c; }", ""},
      {"{ a = 1; }", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    for (Writer writer : {Writer::Person, Writer::Program}) {
      SCOPED_TRACE(std::string(c.content) + (writer == Writer::Person ? " (person)" : " (program)"));
      const char* message = writer == Writer::Program && c.program != nullptr ? c.program : c.message;
      auto checked = validate_file_content("modules/x.nix", c.content, c.before, writer);
      if (*message == '\0') {
        EXPECT_TRUE(checked) << checked.error().message();
      } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), message);
      }
    }
  }
}

// A whole new text is judged against the file it replaces, read from disk;
// no file (or none that can be read as one) is a new file.
TEST(NixCheck, AWholeFileIsJudgedAgainstTheFileOnDisk) {
  testing::TempDir dir{"validate-replacement"};
  dir.write("valid.nix", "{ a = 1; }\n");
  dir.write("refused.nix", "{ a = b; }\n");
  dir.write("emptied.nix", "");
  fs::create_directories(dir / "folder.nix");
  const char* content = "{ a = c; }\n";
  const std::string refusal = "Syntax error in x.nix: undefined variable 'c' at line 1, column 7";
  struct Case {
    const char* file;
    Writer writer;
    bool passes;
  };
  for (const Case& c : {Case{"valid.nix", Writer::Person, false}, Case{"refused.nix", Writer::Person, true},
                        Case{"refused.nix", Writer::Program, false}, Case{"emptied.nix", Writer::Person, false},
                        Case{"missing.nix", Writer::Person, false}, Case{"folder.nix", Writer::Person, false}}) {
    SCOPED_TRACE(c.file);
    auto checked = validate_file_replacement("x.nix", dir / c.file, content, c.writer);
    if (c.passes) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), refusal);
    }
  }
  // The file written chooses the check as well as the caller's path does: a
  // link or another spelling of the path reaches a Nix file all the same.
  auto through_other_name = validate_file_replacement("x.txt", dir / "valid.nix", "{", Writer::Program);
  ASSERT_FALSE(through_other_name);
  EXPECT_EQ(through_other_name.error().message(), "Syntax error in x.txt: 1 unmatched opening brace(s)");
  EXPECT_TRUE(validate_file_replacement("x.txt", dir / "notes.txt", "{", Writer::Program));
  auto yaml = validate_file_content("notes.txt", "a: [", std::nullopt, Writer::Program, dir / "ci.yml");
  EXPECT_FALSE(yaml);
}

TEST(YamlParse, OneDocument) {
  EXPECT_TRUE(validate_file_content("a.yml", "keys:\n  - age1abc\n", std::nullopt, Writer::Program));
  EXPECT_TRUE(validate_file_content("b.yaml", "", std::nullopt, Writer::Program));
  auto two = validate_file_content("b.yaml", "a: 1\n---\nb: 2\n", std::nullopt, Writer::Program);
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().message().starts_with("Syntax error in b.yaml: ")) << two.error().message();
  auto broken = validate_file_content(".yaml", "a: [1, 2\n", std::nullopt, Writer::Program);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Syntax error in .yaml: ")) << broken.error().message();
  EXPECT_NE(broken.error().message().find("line"), std::string::npos) << broken.error().message();
}

TEST(SyntaxCheck, ChosenByTheNamesSuffix) {
  const char* broken_nix = "{";
  const char* broken_yaml = "a: [";
  for (const char* path : {"x.NIX", "flake.nix.bak", "nix", "yml", "data.json"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(validate_file_content(path, broken_nix, std::nullopt, Writer::Program));
    EXPECT_TRUE(validate_file_content(path, broken_yaml, std::nullopt, Writer::Program));
  }
  EXPECT_FALSE(validate_file_content(".nix", broken_nix, std::nullopt, Writer::Program));
  EXPECT_FALSE(validate_file_content("a.yml", broken_yaml, std::nullopt, Writer::Program));
  EXPECT_FALSE(validate_file_content("a.yaml", broken_yaml, std::nullopt, Writer::Program));
}

}  // namespace
}  // namespace ravlin::evolve::file_ops
