// One Nix text, three writers: the agent's edit_file and edit_nix_file tools
// and the in-app editor's save (through its command) write the same text into
// a file. The agent's tools accept or refuse it alike and write nothing Nix
// refuses; a person's save is judged by the bracket scan alone.
// nix-instantiate says what Nix makes of every text written.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/harness.hpp"
#include "evolve/tools/tool_table.hpp"
#include "git/fixture.hpp"
#include "state/config_dir.hpp"
#include "testing/nix_oracle.hpp"
#include "wire/json.hpp"

namespace ravlin::commands {
namespace {

using wire::Value;

std::string json(std::string_view text) { return wire::dump(Value(std::string(text))); }

// The file before the edit holds "[ ]" once; the edit makes it "[ <item> ]".
constexpr std::string_view kEmptyList = "[ ]";
const std::string kSound = "{ xs = [ ]; }\n";
const std::string kUndefined = "{ xs = [ ]; ys = zs; }\n";        // Nix refuses: zs is bound nowhere
const std::string kScanRefused = "{ xs = [ ]; s = \"$${\"; }\n";  // Nix reads "$$" as two dollars; the scan does not

struct Row {
  std::string base;
  std::string item;
  bool nix_accepts;    // what Nix makes of the text written
  std::string reason;  // the refusal of every writer ("" accepts)
  // Where the structural editor differs: in a file the scan already refused,
  // the text tools still hold to the scan, the structural editor edits the
  // file as it stands.
  std::optional<std::string> structural_reason = std::nullopt;
  // Where the editor's save differs: the scan alone judges a person's save,
  // the agent's tools hold to Nix's own rules too.
  std::optional<std::string> editor_reason = std::nullopt;
};

std::string written(const Row& row) {
  std::string text = row.base;
  text.replace(text.find(kEmptyList), kEmptyList.size(), "[ " + row.item + " ]");
  return text;
}

struct Verdicts : ::testing::Test {
  test::CommandHarness h;
  git::testing::GitRepo repo;
  evolve::tools::ToolEnvironment env{.repository_root = repo.path(), .config_dir = repo / "hosts", .host_attr = "mac"};

  void SetUp() override {
    repo.write("hosts/flake.nix", "{ outputs = _: { }; }\n");
    repo.commit_all("init");
    ASSERT_TRUE(state::config_dir::set_config_dir(h.app, (repo / "hosts").string()));
  }

  // The verdict's text, or "" when the file was written.
  std::string edit_file(const Row& row) {
    repo.write("modules/a.nix", row.base);
    const std::string args = "{\"path\": \"modules/a.nix\", \"search\": " + json(kEmptyList) +
                             ", \"replace\": " + json("[ " + row.item + " ]") + "}";
    auto result = evolve::tools::execute_tool(env, "edit_file", Value::parse(args));
    return result ? std::string() : result.error().full_message();
  }
  std::string editor_save(const Row& row) {
    repo.write("modules/b.nix", row.base);
    const std::string args = "{\"relPath\": \"modules/b.nix\", \"content\": " + json(written(row)) + "}";
    auto answer = h.call("editor_write_file", args);
    if (answer) {
      EXPECT_EQ(*answer, "null");
      return "";
    }
    return answer.error();
  }
  std::string edit_nix_file(const Row& row) {
    repo.write("modules/c.nix", row.base);
    const std::string args = "{\"path\": \"modules/c.nix\", \"action\": {\"add\": {\"path\": \"xs\", \"values\": [" +
                             json(row.item) + "]}}}";
    auto result = evolve::tools::execute_tool(env, "edit_nix_file", Value::parse(args));
    return result ? std::string() : result.error().full_message();
  }
};

TEST_F(Verdicts, EveryWriterJudgesATextAlike) {
  const Row rows[] = {
      // A file Nix accepts: what Nix would refuse is refused to the agent; a
      // person may save it, unless the scan refuses it.
      {kSound, "\"git\"", true, ""},
      {kSound, "\"a}\"", true, ""},
      {kSound, "''it'''s''", true, ""},
      {kSound, "1 /* c */ 2", true, ""},
      {kSound, "rec { a = b; b = 1; }", true, ""},
      {kSound, "pkgs.git", false, "undefined variable 'pkgs' at line 1, column 10", std::nullopt, ""},
      {kSound, "\"${x}\"", false, "undefined variable 'x' at line 1, column 13", std::nullopt, ""},
      {kSound, "{ inherit xs; }", false, "undefined variable 'xs' at line 1, column 20", std::nullopt, ""},
      {kSound, "{ a = 1; a = 2; }", false, "attribute 'a' already defined at line 1, column 19", std::nullopt, ""},
      {kSound, "9223372036854775808", false, "invalid integer '9223372036854775808' at line 1, column 10", std::nullopt,
       ""},
      {kSound, "./dir/", false, "path './dir/' has a trailing slash at line 1, column 10", std::nullopt, ""},
      {kSound, "-1", false, "unexpected '-' at line 1, column 10", std::nullopt, ""},
      {kSound, "a: a", false, "unexpected ':' at line 1, column 11", std::nullopt, ""},
      {kSound, "(1", false, "unmatched closing bracket ']'"},
      {kSound, "''a", false, "unclosed multiline string ''...''"},
      {kSound, "/* open", false, "unclosed block comment /*...*/"},
      // The scan refuses more than Nix does, and its refusals stand.
      {kSound, "\"$${\"", true, "unclosed string literal"},
      // A file Nix refuses: the agent's edits must leave Nix text; the scan
      // holds for all.
      {kUndefined, "pkgs.git", false, "undefined variable 'zs' at line 1, column 27", std::nullopt, ""},
      {kUndefined, "\"git\"", false, "undefined variable 'zs' at line 1, column 24", std::nullopt, ""},
      {kUndefined, "[", false, "unmatched closing brace '}'"},
      // A file only the scan refuses.
      {kScanRefused, "\"git\"", true, "unclosed string literal", ""},
      {kScanRefused, "pkgs.git", false, "unclosed string literal", "undefined variable 'pkgs' at line 1, column 10"},
  };
  testing::NixOracle nix;
  for (const Row& row : rows) {
    const std::string text = written(row);
    SCOPED_TRACE(text);
    EXPECT_EQ(nix.parse(text).ok, row.nix_accepts) << "what Nix makes of the text";
    const std::string structural = row.structural_reason.value_or(row.reason);
    const std::string editor = row.editor_reason.value_or(row.reason);

    const std::string by_edit_file = edit_file(row);
    const std::string by_editor = editor_save(row);
    const std::string by_edit_nix_file = edit_nix_file(row);
    struct Outcome {
      const char* writer;
      const char* file;
      const std::string& verdict;
      const std::string& reason;
      std::string expected_message;
      bool agent;
    };
    const Outcome outcomes[] = {
        {"edit_file", "modules/a.nix", by_edit_file, row.reason, "Syntax error in modules/a.nix: " + row.reason, true},
        {"editor save", "modules/b.nix", by_editor, editor, "Syntax error in modules/b.nix: " + editor, false},
        {"edit_nix_file", "modules/c.nix", by_edit_nix_file, structural,
         "Refusing the edit of 'xs': the result would not be valid Nix: " + structural, true},
    };
    for (const Outcome& o : outcomes) {
      SCOPED_TRACE(o.writer);
      if (o.reason.empty()) {
        EXPECT_EQ(o.verdict, "");
        EXPECT_EQ(repo.read(o.file), text);
        // The agent writes nothing Nix refuses.
        EXPECT_TRUE(row.nix_accepts || !o.agent);
      } else {
        EXPECT_TRUE(o.verdict.ends_with(o.expected_message)) << o.verdict;
        EXPECT_EQ(repo.read(o.file), row.base);
      }
    }
  }
}

// In a file Nix refuses, the agent's edits that mend it are written (those
// that leave it refused are not: the table above); the editor's save writes
// either.
TEST_F(Verdicts, TheAgentsEditsOfAFileNixRefusesMustMendIt) {
  const std::string by_search = R"({"path": "modules/a.nix", "search": "zs", "replace": "\"zs\""})";
  const std::string by_structure = R"({"path": "modules/c.nix", "action": {"set": {"path": "ys", "value": 1}}})";
  repo.write("modules/a.nix", kUndefined);
  repo.write("modules/c.nix", kUndefined);
  auto searched = evolve::tools::execute_tool(env, "edit_file", Value::parse(by_search));
  ASSERT_TRUE(searched) << searched.error().full_message();
  auto structured = evolve::tools::execute_tool(env, "edit_nix_file", Value::parse(by_structure));
  ASSERT_TRUE(structured) << structured.error().full_message();
  testing::NixOracle nix;
  EXPECT_EQ(repo.read("modules/a.nix"), "{ xs = [ ]; ys = \"zs\"; }\n");
  EXPECT_EQ(repo.read("modules/c.nix"), "{ xs = [ ]; ys = 1; }\n");
  EXPECT_TRUE(nix.parse(repo.read("modules/a.nix")).ok);
  EXPECT_TRUE(nix.parse(repo.read("modules/c.nix")).ok);

  // A person's save: the refused file stays theirs to save, mended or not.
  for (const std::string& content :
       {std::string("{ xs = [ 1 ]; ys = zs; }\n"), std::string("{ xs = [ ]; ys = 1; }\n")}) {
    repo.write("modules/b.nix", kUndefined);
    auto saved = h.call("editor_write_file", "{\"relPath\": \"modules/b.nix\", \"content\": " + json(content) + "}");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(repo.read("modules/b.nix"), content);
  }
}

}  // namespace
}  // namespace ravlin::commands
