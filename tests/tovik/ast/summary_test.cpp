#include "tovik/ast/summary.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

namespace ravlin::tovik::ast::summary {
namespace {

struct Span {
  std::string_view kind;
  std::uint32_t start;
  std::uint32_t end;
  bool operator==(const Span&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Span& s) {
  return os << "{" << s.kind << " " << s.start << "-" << s.end << "}";
}

std::string fixture(std::string_view name) {
  return testing::read_file(std::filesystem::path(RAVLIN_SOURCE_DIR) / "tests/tovik/ast/fixtures" / name);
}

// Lines 1-based, "\n" or "\r\n" removed: the texts a kept run must join.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    if (c == '\n') {
      if (!current.empty() && current.back() == '\r') current.pop_back();
      lines.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

std::vector<Span> spans_of(const SummaryResult& result) {
  std::vector<Span> spans;
  for (const SummarySegment& s : result.segments) spans.push_back({s.kind, s.start_line, s.end_line});
  return spans;
}

// Checks the segments' kinds and lines, and that every kept text is exactly
// its source lines joined with "\n" while elided runs carry no text.
void expect_outline(const SummaryResult& result, const std::string& source, const std::vector<Span>& expected) {
  EXPECT_EQ(spans_of(result), expected);
  std::vector<std::string> lines = lines_of(source);
  for (const SummarySegment& s : result.segments) {
    if (s.kind == kElided) {
      EXPECT_FALSE(s.text.has_value());
      continue;
    }
    std::string joined;
    for (std::uint32_t line = s.start_line; line <= s.end_line; ++line) {
      if (line > s.start_line) joined += "\n";
      joined += lines.at(line - 1);
    }
    ASSERT_TRUE(s.text.has_value());
    EXPECT_EQ(*s.text, joined) << "kept " << s.start_line << "-" << s.end_line;
  }
}

SummaryResult outline(SummaryRequest request) {
  auto result = summarize_code(request);
  EXPECT_TRUE(result) << (result ? "" : result.error().full_message());
  return result ? *result : SummaryResult{};
}

TEST(SummarizeCode, RealFixturesGiveTheExpectedSegments) {
  struct Case {
    std::string file;
    std::string language;
    std::vector<Span> segments;
  };
  const Case cases[] = {
      // Four includes leave out the two between them; a five-line comment
      // stays whole; a struct body and main's body keep their first and last
      // lines; a three-line body stays; the if body inside main's body is no
      // range of its own.
      {"outline.c",
       "c",
       {{"kept", 1, 1},
        {"elided", 2, 3},
        {"kept", 4, 11},
        {"elided", 12, 13},
        {"kept", 14, 22},
        {"elided", 23, 27},
        {"kept", 28, 28}}},
      // Includes end with their newline, so three of them span four lines and
      // the middle one is left out; the namespace body holds everything else.
      {"outline.cpp", "cpp", {{"kept", 1, 1}, {"elided", 2, 2}, {"kept", 3, 5}, {"elided", 6, 24}, {"kept", 25, 25}}},
      {"outline.py",
       "python",
       {{"kept", 1, 1},
        {"elided", 2, 3},
        {"kept", 4, 5},
        {"elided", 6, 7},
        {"kept", 8, 13},
        {"elided", 14, 20},
        {"kept", 21, 21}}},
      // A six-line block comment keeps its first two lines and its last.
      {"outline.rs",
       "rust",
       {{"kept", 1, 1},
        {"elided", 2, 3},
        {"kept", 4, 7},
        {"elided", 8, 10},
        {"kept", 11, 12},
        {"elided", 13, 14},
        {"kept", 15, 17},
        {"elided", 18, 23},
        {"kept", 24, 24}}},
      {"outline.go",
       "go",
       {{"kept", 1, 3},
        {"elided", 4, 5},
        {"kept", 6, 8},
        {"elided", 9, 10},
        {"kept", 11, 13},
        {"elided", 14, 17},
        {"kept", 18, 18}}},
      {"outline.ts",
       "typescript",
       {{"kept", 1, 1},
        {"elided", 2, 3},
        {"kept", 4, 6},
        {"elided", 7, 9},
        {"kept", 10, 12},
        {"elided", 13, 17},
        {"kept", 18, 18}}},
      // Two imports are too short a run; the doc comment, the function body
      // and the object literal are shortened.
      {"outline.js",
       "javascript",
       {{"kept", 1, 5},
        {"elided", 6, 8},
        {"kept", 9, 10},
        {"elided", 11, 14},
        {"kept", 15, 17},
        {"elided", 18, 19},
        {"kept", 20, 20}}},
      {"outline.sh",
       "bash",
       {{"kept", 1, 4},
        {"elided", 5, 7},
        {"kept", 8, 10},
        {"elided", 11, 13},
        {"kept", 14, 16},
        {"elided", 17, 18},
        {"kept", 19, 19}}},
      // YAML has nothing to leave out.
      {"outline.yaml", "yaml", {{"kept", 1, 8}}},
      // The let expression holds the whole body of the module.
      {"outline.nix", "nix", {{"kept", 1, 3}, {"elided", 4, 20}, {"kept", 21, 21}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string source = fixture(c.file);
    SummaryResult result = outline({.source = source, .path = "repo/" + c.file});
    EXPECT_TRUE(result.parsed);
    EXPECT_EQ(result.language, c.language);
    EXPECT_EQ(result.total_lines, lines_of(source).size());
    EXPECT_EQ(result.elided, c.segments.size() > 1);
    expect_outline(result, source, c.segments);
  }
}

// An outline without unfolding looks only for the outermost regions; it is
// what the whole collection gives when unfolding may open nothing.
TEST(SummarizeCode, WithoutUnfoldingTheOutermostRegionsAreTheWholeCollectionsRoots) {
  std::vector<std::pair<std::string, std::string>> sources;
  for (const char* f : {"outline.c", "outline.cpp", "outline.py", "outline.rs", "outline.go", "outline.ts",
                        "outline.js", "outline.sh", "outline.yaml", "outline.nix"}) {
    sources.emplace_back(f, fixture(f));
  }
  // Regions inside regions: comments and imports in bodies, bodies in
  // bodies, short bodies around long ones.
  std::string py = "import os\nimport re\nimport sys\nimport json\n\n";
  for (int i = 0; i < 6; ++i) {
    py += "class C" + std::to_string(i) +
          ":\n    # one\n    # two\n    # three\n    # four\n    # five\n"
          "    # six\n    def f(self):\n        import a\n        import b\n        import c\n        import d\n"
          "        x = [\n            1,\n            2,\n            3,\n        ]\n        return x\n\n"
          "    def g(self): return {'a': 1,\n        'b': 2}\n\n";
  }
  sources.emplace_back("nested.py", py);
  std::string c = "#include <a.h>\n#include <b.h>\n#include <c.h>\n#include <d.h>\n";
  for (int i = 0; i < 4; ++i) {
    c += "/*\n * one\n * two\n * three\n * four\n */\nstruct s" + std::to_string(i) +
         " {\n  int a;\n  int b;\n  int c;\n};\nint f" + std::to_string(i) +
         "(void) {\n  /*\n   * inner\n   * inner\n   * inner\n   * inner\n   */\n  if (1) {\n    return 1;\n"
         "    return 2;\n    return 3;\n  }\n  return 0;\n}\n";
  }
  sources.emplace_back("nested.c", c);
  for (const auto& [name, source] : sources) {
    SCOPED_TRACE(name);
    const SummaryResult fast = outline({.source = source, .path = "repo/" + name});
    const SummaryResult whole = outline({.source = source, .path = "repo/" + name, .target_lines = 1, .max_lines = 0});
    EXPECT_EQ(spans_of(fast), spans_of(whole));
    EXPECT_EQ(fast.elided, whole.elided);
    EXPECT_TRUE(fast.parsed);
  }
}

TEST(SummarizeCode, EmptySourceHasNoSegments) {
  SummaryResult result = outline({.source = "", .language = "python", .target_lines = 10});
  EXPECT_TRUE(result.segments.empty());
  EXPECT_EQ(result.total_lines, 0u);
  EXPECT_FALSE(result.parsed);
  EXPECT_FALSE(result.elided);
  EXPECT_FALSE(result.language.has_value());
}

TEST(SummarizeCode, UnparsedResultKeepsTheWholeTextAndCountsLines) {
  struct Case {
    std::string source;
    std::uint32_t lines;
  };
  const Case cases[] = {
      {"a\nb\n", 2}, {"a\nb", 2}, {"\n", 1}, {"a", 1}, {"\n\n", 2}, {"a\r\nb\r\n", 2}, {"a\rb", 1},
  };
  for (const Case& c : cases) {
    SummaryResult result = outline({.source = c.source, .path = "notes.unknown"});
    EXPECT_EQ(result.total_lines, c.lines) << c.source;
    EXPECT_FALSE(result.parsed);
    EXPECT_FALSE(result.language.has_value());
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0], (SummarySegment{"kept", c.source, 1, c.lines}));
  }
}

TEST(SummarizeCode, ASyntaxErrorAnywhereLeavesTheTextWhole) {
  std::string source = fixture("outline.py") + "\ndef broken(:\n    pass\r\n";
  SummaryResult result = outline({.source = source, .path = "a.py"});
  EXPECT_FALSE(result.parsed);
  EXPECT_FALSE(result.elided);
  EXPECT_FALSE(result.language.has_value());
  ASSERT_EQ(result.segments.size(), 1u);
  EXPECT_EQ(result.segments[0].text, source);
}

TEST(SummarizeCode, ChoosesTheLanguageFromTheNameBeforeThePath) {
  std::string python = fixture("outline.py");
  // An explicit name that matches nothing does not fall back to the path.
  EXPECT_FALSE(outline({.source = python, .language = "snake", .path = "a.py"}).parsed);
  // A blank name does.
  EXPECT_EQ(outline({.source = python, .language = "   ", .path = "a.py"}).language, "python");
  EXPECT_EQ(outline({.source = python, .language = " Py ", .path = "a.rs"}).language, "python");
  EXPECT_EQ(outline({.source = python, .path = "  dir/a.py\t"}).language, "python");
  EXPECT_FALSE(outline({.source = python, .path = "a.txt"}).parsed);
  EXPECT_FALSE(outline({.source = python, .path = "  "}).parsed);
  EXPECT_FALSE(outline({.source = python}).parsed);
}

// Ten one-line declarations, then a function whose body opens on line 11.
std::string c_with_body(int body_lines) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "int v" + std::to_string(i) + ";\n";
  text += "int f(void)\n{\n";
  for (int i = 0; i < body_lines - 2; ++i) text += "  v0++;\n";
  return text + "}\n";
}

TEST(SummarizeCode, BodiesNeedTheMinimumSpan) {
  struct Case {
    int body_lines;
    std::optional<std::uint32_t> min_body_lines;
    std::vector<Span> expected;
  };
  const Case cases[] = {
      {3, std::nullopt, {{"kept", 1, 14}}},                                        // body on lines 12-14
      {4, std::nullopt, {{"kept", 1, 12}, {"elided", 13, 14}, {"kept", 15, 15}}},  // lines 12-15
      {3, 2, {{"kept", 1, 12}, {"elided", 13, 13}, {"kept", 14, 14}}},
      {3, 0, {{"kept", 1, 12}, {"elided", 13, 13}, {"kept", 14, 14}}},  // below 2 counts as 2
      {4, 5, {{"kept", 1, 15}}},
  };
  for (const Case& c : cases) {
    std::string source = c_with_body(c.body_lines);
    SCOPED_TRACE(source);
    SummaryResult result = outline({.source = source, .path = "f.c", .min_body_lines = c.min_body_lines});
    expect_outline(result, source, c.expected);
  }
}

TEST(SummarizeCode, LongCommentsKeepTheirFirstTwoAndLastLines) {
  auto c_with_comment = [](int lines) {
    std::string text = "int a;\nint b;\nint c;\nint d;\n/* first\n";
    for (int i = 0; i < lines - 2; ++i) text += " * more\n";
    return text + " */\nint e;\n";
  };
  struct Case {
    int comment_lines;  // starting on line 5
    std::optional<std::uint32_t> min_comment_lines;
    std::vector<Span> expected;
  };
  const Case cases[] = {
      {6, std::nullopt, {{"kept", 1, 6}, {"elided", 7, 9}, {"kept", 10, 11}}},
      {5, std::nullopt, {{"kept", 1, 10}}},
      {5, 5, {{"kept", 1, 6}, {"elided", 7, 8}, {"kept", 9, 10}}},
      {4, 0, {{"kept", 1, 6}, {"elided", 7, 7}, {"kept", 8, 9}}},  // below 4 counts as 4
      {3, 0, {{"kept", 1, 8}}},
  };
  for (const Case& c : cases) {
    std::string source = c_with_comment(c.comment_lines);
    SCOPED_TRACE(source);
    SummaryResult result = outline({.source = source, .path = "f.c", .min_comment_lines = c.min_comment_lines});
    expect_outline(result, source, c.expected);
  }
}

TEST(SummarizeCode, RunsOfImportsKeepTheirFirstAndLastMember) {
  struct Case {
    std::string source;
    std::optional<std::uint32_t> min_body_lines;
    std::vector<Span> expected;
  };
  const Case cases[] = {
      {"import a\nimport b\nimport c\nimport d\nx = 1\n",
       std::nullopt,
       {{"kept", 1, 1}, {"elided", 2, 3}, {"kept", 4, 5}}},
      {"import a\nimport b\nimport c\nx = 1\n", std::nullopt, {{"kept", 1, 4}}},
      {"import a\nimport b\nimport c\nx = 1\n", 3, {{"kept", 1, 1}, {"elided", 2, 2}, {"kept", 3, 4}}},
      // A comment between two imports makes two runs of one.
      {"import a\n# note\n\n\nimport b\n", 2, {{"kept", 1, 5}}},
      // Runs inside a function body are found too (the body itself is short
      // enough to stay).
      {"def f():\n    import a\n    from b import c\n\n    import d\n",
       2,
       {{"kept", 1, 2}, {"elided", 3, 4}, {"kept", 5, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    SummaryResult result = outline(
        {.source = c.source, .language = "python", .min_body_lines = c.min_body_lines.value_or(4)});
    expect_outline(result, c.source, c.expected);
  }
}

TEST(SummarizeCode, OverlappingRangesMergeIntoOneSegment) {
  // The run of imports (lines 2-6 left out) overlaps the parenthesised
  // import's own body (lines 3-5).
  std::string source =
      "import os\n"
      "from a import (\n"
      "    b,\n"
      "    c,\n"
      "    d,\n"
      ")\n"
      "import sys\n"
      "x = 1\n";
  SummaryResult result = outline({.source = source, .path = "m.py"});
  expect_outline(result, source, {{"kept", 1, 1}, {"elided", 2, 6}, {"kept", 7, 8}});
}

TEST(SummarizeCode, CarriageReturnsAreDroppedFromKeptText) {
  std::string unix_text = fixture("outline.c");
  std::string crlf;
  for (char c : unix_text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  SummaryResult a = outline({.source = unix_text, .path = "a.c"});
  SummaryResult b = outline({.source = crlf, .path = "a.c"});
  ASSERT_TRUE(b.parsed);
  EXPECT_EQ(a.segments, b.segments);
  for (const SummarySegment& s : b.segments) {
    if (s.text) {
      EXPECT_EQ(s.text->find('\r'), std::string::npos);
    }
  }
}

TEST(SummarizeCode, NothingToLeaveOutGivesOneParsedSegment) {
  std::string source = "int x;\nint f(void) { return x; }\n";
  SummaryResult result = outline({.source = source, .language = "C"});
  EXPECT_TRUE(result.parsed);
  EXPECT_FALSE(result.elided);
  EXPECT_EQ(result.language, "c");
  expect_outline(result, source, {{"kept", 1, 2}});
}

// A list whose inside spans lines 2-81 (80 lines), followed by 38 more lines:
// 120 lines, 40 of them shown.
std::string long_list_module() {
  std::string text = "x = [\n";
  for (int i = 0; i < 80; ++i) text += "    " + std::to_string(i) + ",\n";
  text += "]\n";
  for (int i = 0; i < 38; ++i) text += "y" + std::to_string(i) + " = 0\n";
  return text;
}

TEST(SummarizeCode, UnfoldingNeverPassesTheMaximum) {
  std::string source = long_list_module();
  const std::vector<Span> closed = {{"kept", 1, 1}, {"elided", 2, 81}, {"kept", 82, 120}};
  const std::vector<Span> open = {{"kept", 1, 120}};
  struct Case {
    std::optional<std::uint32_t> target;
    std::optional<std::uint32_t> max;
    std::vector<Span> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, closed},
      {30, std::nullopt, closed},  // already above the target
      {50, std::nullopt, closed},  // opening would show 120 > 100
      {50, 100, closed},
      {50, 119, closed},
      {50, 120, open},
      {60, std::nullopt, open},  // maximum 120
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "target " << c.target.value_or(0) << " max " << c.max.value_or(0));
    SummaryResult result = outline({.source = source, .path = "m.py", .target_lines = c.target, .max_lines = c.max});
    EXPECT_TRUE(result.parsed);
    EXPECT_EQ(result.elided, c.expected.size() > 1);
    expect_outline(result, source, c.expected);
  }
}

TEST(SummarizeCode, UnfoldingOpensFromTheOutsideIn) {
  std::string source =
      "data = [\n"
      "    [\n"
      "        1,\n"
      "        2,\n"
      "        3,\n"
      "        4,\n"
      "    ],\n"
      "    5,\n"
      "    6,\n"
      "]\n";
  struct Case {
    std::uint32_t target;
    std::optional<std::uint32_t> max;
    std::vector<Span> expected;
  };
  const Case cases[] = {
      // Outer inside (2-9) holds the inner one (3-6): opening the outer shows
      // 6 lines, and the inner one is then left out on its own.
      {5, std::nullopt, {{"kept", 1, 2}, {"elided", 3, 6}, {"kept", 7, 10}}},
      {8, std::nullopt, {{"kept", 1, 10}}},
      {5, 5, {{"kept", 1, 1}, {"elided", 2, 9}, {"kept", 10, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    SummaryResult result = outline({.source = source, .path = "d.py", .target_lines = c.target, .max_lines = c.max});
    expect_outline(result, source, c.expected);
  }
}

// Runs `body` on a thread with a small stack, as a stand-in for input nested
// far deeper than any default stack would take if each level cost a frame.
void on_small_stack(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(SummarizeCode, DeeplyNestedInputDoesNotExhaustTheStack) {
  constexpr int depth = 10000;
  std::string lines = "x = [\n";
  for (int i = 0; i < depth; ++i) lines += "[\n";
  for (int i = 0; i < depth; ++i) lines += "],\n";
  lines += "]\n";
  SummaryResult nested;
  on_small_stack([&] { nested = outline({.source = lines, .path = "deep.py"}); });
  ASSERT_TRUE(nested.parsed);
  expect_outline(nested, lines, {{"kept", 1, 1}, {"elided", 2, 2 * depth + 1}, {"kept", 2 * depth + 2, 2 * depth + 2}});
}

// The Kotlin scanner keeps one byte per open string; a file opening more
// strings inside interpolations than it has room for is a syntax error, not
// the end of the process.
TEST(SummarizeCode, KotlinStringsNestedPastTheScannerStateAreASyntaxError) {
  auto nested_strings = [](int depth) {
    std::string source = "fun f() {\n  val s = ";
    for (int i = 0; i < depth; ++i) source += "\"${";
    source += "1";
    for (int i = 0; i < depth; ++i) source += "}\"";
    source += "\n}\n";
    return source;
  };
  SummaryResult within = outline({.source = nested_strings(1000), .path = "Deep.kt"});
  EXPECT_TRUE(within.parsed);
  SummaryResult past = outline({.source = nested_strings(1100), .path = "Deep.kt"});
  EXPECT_FALSE(past.parsed);
  EXPECT_EQ(past.total_lines, 3u);
}

TEST(SummarizeCode, RunsConcurrentlyOnManyThreads) {
  const std::vector<std::string> files = {"outline.c", "outline.py", "outline.rs", "outline.ts", "outline.nix"};
  std::vector<SummaryResult> expected;
  for (const std::string& f : files) expected.push_back(outline({.source = fixture(f), .path = f}));

  std::vector<std::jthread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < files.size(); ++i) {
          auto r = summarize_code({.source = fixture(files[i]), .path = files[i]});
          if (!r || r->segments != expected[i].segments) ++mismatches[t];
        }
      }
    });
  }
  threads.clear();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(ElidableForest, PushesRootsAndChildrenInOrder) {
  ElidableForest forest;
  EXPECT_EQ(forest.push(std::nullopt, 2, 9), 0u);
  EXPECT_EQ(forest.push(0, 3, 4), 1u);
  EXPECT_EQ(forest.push(0, 6, 8), 2u);
  EXPECT_EQ(forest.push(std::nullopt, 12, 20), 3u);
  EXPECT_EQ(forest.roots, (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(forest.nodes[0].children, (std::vector<std::size_t>{1, 2}));
  EXPECT_TRUE(forest.nodes[1].children.empty());
  EXPECT_EQ(forest.nodes[2].start_line, 6u);
  EXPECT_EQ(forest.nodes[2].end_line, 8u);
}

TEST(NodeKinds, LookupsFollowTheLanguageTables) {
  EXPECT_TRUE(is_elidable_kind(SupportLang::Nix, "attrset_expression"));
  EXPECT_FALSE(is_elidable_kind(SupportLang::Nix, "Attrset_expression"));
  EXPECT_TRUE(is_elidable_kind(SupportLang::Zig, "Block"));
  EXPECT_FALSE(is_elidable_kind(SupportLang::Yaml, "block_mapping"));
  EXPECT_EQ(comment_kind(SupportLang::Rust), "block_comment");
  EXPECT_EQ(comment_kind(SupportLang::Python), "comment");
  EXPECT_EQ(comment_kind(SupportLang::Nix), std::nullopt);
  EXPECT_EQ(grouped_kinds(SupportLang::Python).size(), 3u);
  EXPECT_TRUE(grouped_kinds(SupportLang::Bash).empty());
  std::size_t with_elidable = 0;
  for (SupportLang lang : SupportLang::all()) with_elidable += elidable_kinds(lang).empty() ? 0 : 1;
  EXPECT_EQ(with_elidable, 51u);
}

}  // namespace
}  // namespace ravlin::tovik::ast::summary
