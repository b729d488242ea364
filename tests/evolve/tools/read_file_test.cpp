// The read_file tool on a real repository: outlines of fixtures in several
// languages, whole files, line ranges and every refusal text.

#include "evolve/tools/read_file.hpp"

#include <gtest/gtest.h>

#include "evolve/file_ops/scope_refusal.hpp"
#include "evolve/gitignore/checker.hpp"
#include "git/fixture.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::tools::read_file {
namespace {

namespace fs = std::filesystem;
using wire::Value;

// Anchored at the source folder, so that finding the fixtures does not depend on the working
// directory.
const fs::path kFixtures = fs::path(RAVLIN_SOURCE_DIR) / "tests/evolve/tools/fixtures";

// Builds a repository whose files each stand for one case: outlines, line endings, an empty file,
// an unknown language, and ignored against tracked files. The tests call the tool by name through
// execute_tool and compare whole answers or whole error texts.
class ReadFile : public ::testing::Test {
 protected:
  ReadFile() {
    for (const char* name : {"outline.py", "outline.nix", "outline.rs"}) {
      repo_.write(std::string("src/") + name, testing::read_file(kFixtures / name));
    }
    // The final newline does not open an eleventh line: the range tests expect 10 lines here.
    repo_.write("ten.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    repo_.write("crlf.txt", "a\r\nb\r\nc");
    repo_.write("empty.nix", "");
    repo_.write("short.py", "def f():\n    return 1\n");
    repo_.write("notes.unknownext", "line one\n\n\n\n\n\n\nline eight\n");
    repo_.write(".gitignore", "secrets.nix\n*.local\n");
    repo_.write("secrets.nix", "{ token = \"x\"; }\n");
    repo_.write("tracked.local", "tracked\n");
    repo_.git({"add", ".gitignore"});
    // The file matches *.local, so git add needs -f to take it. Once it is in the index, git's
    // ignore patterns no longer apply to it, which Refusals relies on. secrets.nix is left
    // untracked and so stays ignored.
    repo_.git({"add", "-f", "tracked.local"});
    // Comes after both git add calls, so that the index is complete whenever the checker looks at
    // it.
    checker_ = *gitignore::GitignoreChecker::create(repo_.path());
    env_.checker = &*checker_;
  }
  // Returns the text of a successful answer, or the tool's error as it is. The arguments go in as
  // raw JSON, which lets tests send wrong types and missing keys.
  Result<std::string> read(const std::string& args) {
    auto result = execute_tool(env_, "read_file", Value::parse(args));
    if (!result) return std::unexpected(result.error());
    return result->get_if<ToolResult::Text>()->text;
  }

  git::testing::GitRepo repo_;
  std::optional<gitignore::GitignoreChecker> checker_;
  ToolEnvironment env_{.repository_root = repo_.path(), .config_dir = repo_.path(), .host_attr = "mac"};
};

TEST_F(ReadFile, Definition) {
  ai::messages::Tool tool = definition();
  EXPECT_EQ(tool.name, "read_file");
  EXPECT_EQ(tool.description,
            "Read a file under the config repo. By default returns a structural outline (signatures/structure kept, "
            "large bodies elided) to save tokens. Pass full=true for the entire file, or line_start/line_end "
            "(1-based, inclusive) for a verbatim range. Always inspect relevant files before editing.");
  EXPECT_EQ(
      wire::dump(tool.parameters),
      R"json({"properties":{"full":{"description":"If true, return the entire file verbatim (no outline).","type":"boolean"},"line_end":{"description":"1-based inclusive end line for a verbatim slice (requires line_start).","type":"integer"},"line_start":{"description":"1-based inclusive start line for a verbatim slice (requires line_end).","type":"integer"},"path":{"description":"Relative path to the file","type":"string"}},"required":["path"],"type":"object"})json");
}

// Builds the banner that stands before an outline. The line count is that of the whole file, not
// of the shortened text, and a blank line separates the banner from the outline.
std::string header(const std::string& path, int lines, const std::string& language) {
  return "[summarized outline of `" + path + "` \u2014 " + std::to_string(lines) + " lines, language=" + language +
         "; large bodies elided. Re-read with full=true for the entire file, or line_start/line_end for a verbatim "
         "range.]\n\n";
}

TEST_F(ReadFile, OutlinesWhereBodiesAreLeftOut) {
  struct Case {
    const char* path;
    std::string answer;
  };
  const Case cases[] = {
      {"src/outline.py", header("src/outline.py", 14, "python") +
                             "import os\nimport sys\n\n\ndef long_function(a, b):\n    x = a + b\n... (lines "
                             "7\u20139)\n    return w\n\n\n"
                             "class Small:\n    pass"},
      {"src/outline.nix", header("src/outline.nix", 11, "nix") + "{ pkgs, ... }:\n{\n... (lines 3\u201310)\n}"},
      {"src/outline.rs", header("src/outline.rs", 15, "rust") +
                             "use std::fmt;\n\npub struct Point {\n... (lines 4\u20135)\n}\n\nimpl fmt::Display for "
                             "Point {\n... (lines 9\u201314)\n}"},
      // Nothing to leave out, or no language: the whole text, no header.
      {"short.py", "def f():\n    return 1\n"},
      {"notes.unknownext", "line one\n\n\n\n\n\n\nline eight\n"},
      {"empty.nix", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Pasting the path into the JSON works because none of these names needs escaping.
    auto text = read(std::string(R"({"path": ")") + c.path + "\"}");
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.answer);
  }
  const std::string python = testing::read_file(kFixtures / "outline.py");
  EXPECT_EQ(*read(R"({"path": "src/outline.py", "full": true})"), python);
  EXPECT_EQ(*read(R"({"path": "src/outline.py", "full": "true"})"), python);  // coerced to the boolean
  // The number 1 is not taken as true, unlike the string above, so the outline comes back. The
  // line depends on outline.py staying the first case.
  EXPECT_EQ(*read(R"({"path": "src/outline.py", "full": 1})"), cases[0].answer);
}

TEST_F(ReadFile, LineRanges) {
  struct Case {
    const char* args;
    // An empty string still counts as an answer here: the empty.nix row expects success with no
    // text, which differs from std::nullopt.
    std::optional<std::string> answer;  // none: fails with `error`
    std::string error = "";
  };
  // An end past the last line is cut back, so 8 to 50 of ten lines gives 8 to 10, but a start past
  // it is an error, except in an empty file, which gives empty text. A range wins over full,
  // numeric strings are accepted, and CRLF endings come back as plain newlines. Zero is read as a
  // number and fails the 1-based check, while -1 and 1.5 count as not given and get the same
  // message as a missing line_start.
  const Case cases[] = {
      {R"({"path": "ten.txt", "line_start": 8, "line_end": 50})", "8\n9\n10"},
      {R"({"path": "ten.txt", "line_start": 2, "line_end": 2, "full": true})", "2"},
      {R"({"path": "ten.txt", "line_start": "3", "line_end": "4"})", "3\n4"},
      {R"({"path": "crlf.txt", "line_start": 1, "line_end": 3})", "a\nb\nc"},
      {R"({"path": "empty.nix", "line_start": 4, "line_end": 9})", ""},
      {R"({"path": "ten.txt", "line_start": 11, "line_end": 12})", std::nullopt,
       "read_file: line_start 11 is past end of file (10 lines)"},
      {R"({"path": "ten.txt", "line_start": 0, "line_end": 5})", std::nullopt,
       "read_file: line_start and line_end must be 1-based (got 0..5)"},
      {R"({"path": "ten.txt", "line_start": 5, "line_end": 3})", std::nullopt,
       "read_file: line_end (3) must be >= line_start (5)"},
      {R"({"path": "ten.txt", "line_start": -1, "line_end": 3})", std::nullopt,
       "read_file: line_start and line_end must both be provided for a line range"},
      {R"({"path": "ten.txt", "line_end": 3})", std::nullopt,
       "read_file: line_start and line_end must both be provided for a line range"},
      {R"({"path": "ten.txt", "line_start": 1.5, "line_end": 3})", std::nullopt,
       "read_file: line_start and line_end must both be provided for a line range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto text = read(c.args);
    if (c.answer) {
      ASSERT_TRUE(text) << text.error().message();
      EXPECT_EQ(*text, *c.answer);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message(), c.error);
    }
  }
}

TEST_F(ReadFile, Refusals) {
  testing::TempDir outside{"read-outside"};
  outside.write("x.nix", "{ }\n");
  // The expected refusal names canonical paths on both sides, since a temporary folder may itself
  // lie behind a link, as /tmp does on macOS.
  fs::create_symlink(outside.path() / "x.nix", repo_.path() / "out.nix");
  // No ignore pattern matches the name alias.nix. It is refused because of the file it leads to,
  // yet the message repeats the path that was asked for.
  fs::create_symlink("secrets.nix", repo_.path() / "alias.nix");
  // Neither 0xff nor 0xfe can occur in valid UTF-8, so the file opens but cannot be returned as
  // text.
  repo_.write("bad.bin", "\xff\xfe\n");
  fs::create_symlink(".git", repo_.path() / "gitdir");
  // Both tails begin with the closing quote, so each row adds only the tool name and the path as
  // it was given.
  const std::string ignored_tail = "' is ignored by .gitignore in git repository at '" + repo_.path().string() + "'";
  const std::string off_limits = "' is inside the repository's own .git folder, which is off limits";
  struct Case {
    const char* args;
    std::string error;
  };
  const Case cases[] = {
      {R"({"path": 1})", "read_file: missing path"},
      {R"({})", "read_file: missing path"},
      {R"({"path": "../x"})", "Path escapes the config directory"},
      {R"({"path": "/etc/hostname"})", "Absolute paths are not allowed"},
      {R"({"path": "secrets.nix"})", "read_file: 'secrets.nix" + ignored_tail},
      {R"({"path": "alias.nix"})", "read_file: 'alias.nix" + ignored_tail},
      // The repository's own folder, however it is spelled or reached.
      {R"({"path": ".git/config"})", "read_file: '.git/config" + off_limits},
      {R"({"path": ".Git/config"})", "read_file: '.Git/config" + off_limits},
      {R"({"path": "src/../GIT~1/config"})", "read_file: 'src/../GIT~1/config" + off_limits},
      {R"({"path": ".git\u200d/HEAD"})", "read_file: '.git\u200d/HEAD" + off_limits},
      {R"({"path": "gitdir/config"})", "read_file: 'gitdir/config" + off_limits},
      {R"({"path": "none.nix"})", "Failed to resolve path none.nix: No such file or directory (os error 2)"},
      {R"({"path": "bad.bin"})", "Failed to read bad.bin: stream did not contain valid UTF-8"},
      {R"({"path": "src"})", "Failed to read src: Is a directory (os error 21)"},
      {R"({"path": "out.nix"})",
       file_ops::testing::scope_refusal("read/edit existing file", "out.nix", fs::canonical(outside.path() / "x.nix"),
                                        fs::canonical(repo_.path()))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto text = read(c.args);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), c.error);
  }
  // A tracked file is read although a pattern matches it; without a checker
  // nothing counts as ignored.
  EXPECT_EQ(*read(R"({"path": "tracked.local"})"), "tracked\n");
  env_.checker = nullptr;
  EXPECT_EQ(*read(R"({"path": "secrets.nix"})"), "{ token = \"x\"; }\n");
}

}  // namespace
}  // namespace ravlin::evolve::tools::read_file
