// The whole `rg` command over temporary files and piped standard input:
// exact output of each mode, diagnostics and exit codes.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "rg_harness.hpp"
#include "testing/temp_dir.hpp"
#include "tovik/grep/rg.hpp"

namespace ravlin::tovik::grep {
namespace {

using testing::RgInvocation;
using testing::RgResult;
using testing::run_rg;

// GoogleTest builds a new fixture object for each TEST_F, so every test starts with its own dir_
// and freshly written files. The byte counts of these files are built into expected offsets,
// columns and JSON totals further down, so changing a file's content means recomputing those
// numbers.
class RgRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Line lengths with newlines are 12, 8 and 12 bytes, so the lines start at offsets 0, 12 and
    // 20 and the file has 32 bytes. With the 13 bytes of b.txt this gives the 45 in the JSON
    // summary.
    dir_.write("a.txt", "hello world\nfoo bar\nbaz foo foo\n");
    dir_.write("b.txt", "nothing here\n");
    // Lines start at offsets 0, 2, 4, 7, 9, 11, 13, 15 and 18. The two lines with an x are five
    // apart, so one line of context around each leaves a gap and a separator is expected.
    dir_.write("c.txt", "1\n2\nx3\n4\n5\n6\n7\nx8\n9\n");
    // The first line is 10 bytes of text plus a newline, which the -M cases at 9 and 10 depend on.
    // The second begins with a carriage return, so --trim leaves the tab behind it alone. The last
    // has no newline, yet its expected output ends with one.
    dir_.write("d.txt", "  \t lead x\n\r\tcr x\nnofinal x");
    // The explicit length is needed because construction from a plain literal would stop at the
    // NUL. The NUL sits at offset 5, after the three bytes of "x1\n" and the two of "ab".
    dir_.write("bin.dat", std::string("x1\nab\0x2\nx3\n", 12));
    // A lone E9 byte is "é" in Latin-1 but not valid UTF-8, so this file serves the encoding
    // cases, the base64 JSON case and the rejected pattern file.
    dir_.write("latin.txt", "caf\xE9 x\nplain x\n");
    // Three patterns: "foo" with a CRLF ending, an empty one, and "zzz" without a final newline.
    dir_.write("pats.txt", "foo\r\n\nzzz");
    dir_.write("empty.txt", "");
    dir_.write("crlf.txt", "one x\r\ntwo\r\n");
    // Three records separated by NUL, the last unterminated. The length 18 counts both NULs, which
    // would otherwise cut the string short.
    dir_.write("nul.dat", std::string("rec x\0other\0last x", 18));
  }

  // Leaving stdin_data as nullopt is distinct from passing an empty string, and the distinction is
  // handed on to the harness. The arguments start after the program name, unlike the direct calls
  // to rg::run and rg::run_in_scope below, which include "rg" themselves.
  RgResult rg(std::vector<std::string> args, std::optional<std::string> stdin_data = std::nullopt) {
    RgInvocation how;
    // Lets the cases use bare names such as a.txt, which also keeps the temporary directory's path
    // out of the expected output.
    how.cwd = dir_.path();
    how.stdin_data = std::move(stdin_data);
    return run_rg(args, std::move(how));
  }

  ravlin::testing::TempDir dir_{"rg-run"};
};

// Filled by position in the tables, so the member order matters. The trailing defaults mean
// success, silent standard error and no input; a case that supplies stdin_data must spell out code
// and err first.
struct Case {
  std::vector<std::string> args;
  std::string out;
  int code = 0;
  std::string err = "";
  std::optional<std::string> stdin_data = std::nullopt;
};

// Runs the whole table using EXPECT rather than ASSERT, so one failing case does not hide later
// ones. The joined arguments label each failure, since all cases share the same source lines. The
// runner is passed in because this free function cannot reach the fixture's protected rg().
void check(const std::vector<Case>& cases, const std::function<RgResult(const Case&)>& runner) {
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const RgResult r = runner(c);
    EXPECT_EQ(r.out, c.out) << joined;
    // Compared for every case, so an unexpected diagnostic fails a case even when its output and
    // exit code are right.
    EXPECT_EQ(r.err, c.err) << joined;
    EXPECT_EQ(r.code, c.code) << joined;
  }
}

TEST_F(RgRun, PlainOutputModes) {
  // Strings holding a NUL carry explicit lengths: "a.txt", NUL and ":2\n" take 9 bytes, and the
  // b.txt entry brings the total to 18. The file name prefix appears once two paths are given, or
  // with -H. In bin.dat the NUL acts as a line break, so the match after it prints as "x2" without
  // the "ab" before it. With -U, "r\n" starts at offset 12 + 6 = 18, and -o prints the matched
  // newline followed by one of its own, leaving a blank line.
  const std::vector<Case> cases = {
      {{"foo", "a.txt"}, "foo bar\nbaz foo foo\n"},
      {{"world", "a.txt", "b.txt"}, "a.txt:hello world\n"},
      {{"-n", "--column", "world", "a.txt", "b.txt"}, "a.txt:1:7:hello world\n"},
      {{"-n", "foo", "a.txt"}, "2:foo bar\n3:baz foo foo\n"},
      {{"-H", "-n", "--column", "foo", "a.txt"}, "a.txt:2:1:foo bar\na.txt:3:5:baz foo foo\n"},
      {{"-I", "--vimgrep", "o", "b.txt", "a.txt"},
       "1:2:nothing here\n"
       "1:5:hello world\n1:8:hello world\n"
       "2:2:foo bar\n2:3:foo bar\n"
       "3:6:baz foo foo\n3:7:baz foo foo\n3:10:baz foo foo\n3:11:baz foo foo\n"},
      {{"-b", "foo", "a.txt"}, "12:foo bar\n20:baz foo foo\n"},
      {{"-N", "--column", "foo", "a.txt"}, "1:foo bar\n5:baz foo foo\n"},
      {{"-o", "foo", "a.txt"}, "foo\nfoo\nfoo\n"},
      {{"-o", "-n", "--column", "-b", "foo", "a.txt"}, "2:1:12:foo\n3:5:24:foo\n3:9:28:foo\n"},
      {{"-o", "x*", "a.txt"}, "", 0},
      {{"--vimgrep", "foo", "a.txt"}, "a.txt:2:1:foo bar\na.txt:3:5:baz foo foo\na.txt:3:9:baz foo foo\n"},
      {{"--vimgrep", "-v", "foo", "a.txt"}, "a.txt:1:1:hello world\n"},
      {{"--vimgrep", "z*$", "b.txt"}, "b.txt:1:13:nothing here\n"},
      {{"-r", "X", "foo", "a.txt"}, "X bar\nbaz X X\n"},
      {{"-r", "<$1>", "(o+)", "a.txt"}, "hell<o> w<o>rld\nf<oo> bar\nbaz f<oo> f<oo>\n"},
      {{"-r", "${w}$$", "(?P<w>b)a", "a.txt"}, "foo b$r\nb$z foo foo\n"},
      {{"-r", "-", "x*", "b.txt"}, "-n-o-t-h-i-n-g- -h-e-r-e-\n"},
      {{"-o", "-r", "[$0]", "o+", "a.txt"}, "[o]\n[o]\n[oo]\n[oo]\n[oo]\n"},
      {{"-c", "foo", "a.txt", "b.txt"}, "a.txt:2\nb.txt:0\n"},
      {{"-c", "foo", "a.txt"}, "2\n"},
      {{"--count-matches", "foo", "a.txt", "b.txt"}, "a.txt:3\nb.txt:0\n"},
      {{"-c", "-o", "foo", "a.txt"}, "3\n"},
      {{"--count-matches", "-v", "foo", "a.txt"}, "1\n"},
      {{"-c", "-0", "foo", "a.txt", "b.txt"}, std::string("a.txt\0:2\nb.txt\0:0\n", 18)},
      {{"-l", "foo", "a.txt", "b.txt"}, "a.txt\n"},
      {{"-l", "-0", "foo", "a.txt", "b.txt"}, std::string("a.txt\0\n", 7)},
      {{"--files-without-match", "foo", "a.txt", "b.txt"}, "b.txt\n"},
      {{"-l", "--files-without-match", "foo", "a.txt", "b.txt"}, "b.txt\n"},
      {{"-0", "-H", "foo", "a.txt"}, std::string("a.txt\0:foo bar\na.txt\0:baz foo foo\n", 34)},
      {{"-q", "foo", "a.txt", "b.txt"}, "", 0},
      {{"-q", "zzz", "a.txt"}, "", 1},
      {{"zzz", "a.txt"}, "", 1},
      {{"-v", "foo", "a.txt"}, "hello world\n"},
      {{"-m", "1", "foo", "a.txt"}, "foo bar\n"},
      {{"-x", "foo bar", "a.txt"}, "foo bar\n"},
      {{"-x", "foo", "a.txt"}, "", 1},
      {{"-w", "fo", "a.txt"}, "", 1},
      {{"-w", "-o", "foo", "a.txt"}, "foo\nfoo\nfoo\n"},
      {{"-F", "o b", "a.txt"}, "foo bar\n"},
      {{"-F", "o.b", "a.txt"}, "", 1},
      {{"o.b", "a.txt"}, "foo bar\n"},
      {{"-i", "HELLO", "a.txt"}, "hello world\n"},
      {{"-S", "HELLO", "a.txt"}, "", 1},
      {{"-S", "hELlo", "a.txt"}, "", 1},
      {{"-S", "hello", "a.txt"}, "hello world\n"},
      {{"-i", "-s", "HELLO", "a.txt"}, "", 1},
      {{"-e", "hello", "-e", "bar", "a.txt"}, "hello world\nfoo bar\n"},
      {{"-e", "hello", "b.txt", "a.txt"}, "a.txt:hello world\n"},
      {{"--line-buffered", "foo", "a.txt"}, "foo bar\nbaz foo foo\n"},
      {{"--trim", "x", "d.txt"}, "lead x\n\r\tcr x\nnofinal x\n"},
      {{"x", "d.txt"}, "  \t lead x\n\r\tcr x\nnofinal x\n"},
      {{"-M", "10", "x", "d.txt"}, "[Omitted long matching line]\n\r\tcr x\nnofinal x\n"},
      {{"-M", "10", "--max-columns-preview", "x", "d.txt"}, "  \t lead x\n\r\tcr x\nnofinal x\n"},
      {{"-M", "9", "--max-columns-preview", "x", "d.txt"}, "  \t lead \n\r\tcr x\nnofinal x\n"},
      {{"-M", "0", "x", "d.txt"}, "  \t lead x\n\r\tcr x\nnofinal x\n"},
      {{"x$", "crlf.txt"}, "", 1},
      {{"--crlf", "-o", "x$", "crlf.txt"}, "x\n"},
      {{"--crlf", "-r", "Y", "x$", "crlf.txt"}, "one Y\r\n"},
      {{"--null-data", "x$", "nul.dat"}, std::string("rec x\0\nlast x\n", 14)},
      {{"-U", "bar\\nbaz", "a.txt"}, "foo bar\nbaz foo foo\n"},
      {{"-U", "-n", "bar\\nbaz", "a.txt"}, "2:foo bar\nbaz foo foo\n"},
      {{"-U", "-c", "(?s)o.*o", "a.txt"}, "1\n"},
      // A multi-line match may end with the line terminator it spans.
      {{"-U", "-r", "X", "r\\n", "a.txt"}, "foo baX\n"},
      {{"-U", "-o", "-b", "r\\nb", "a.txt"}, "18:r\nb\n"},
      {{"-U", "-o", "-b", "r\\n", "a.txt"}, "18:r\n\n"},
      {{"-U", "--vimgrep", "d\\n", "a.txt"}, "a.txt:1:11:hello world\n"},
      {{"-P", "(?<=f)oo", "-o", "a.txt"}, "oo\noo\noo\n"},
      {{"--engine", "auto", "-c", "(?<=f)oo", "a.txt"}, "2\n"},
      {{"--engine", "pcre2", "-c", "\\bfoo\\b", "a.txt"}, "2\n"},
      {{"x", "bin.dat"}, "x1\nx2\nx3\n"},
      {{"-a", "-c", "x", "bin.dat"}, "3\n"},
      {{"caf\xC3\xA9", "latin.txt"}, "", 1},
      {{"-E", "latin1", "caf\xC3\xA9", "latin.txt"}, "caf\xC3\xA9 x\n"},
      {{"--no-unicode", "-c", "caf.", "latin.txt"}, "1\n"},
      {{"-c", "caf.", "latin.txt"}, "0\n", 1},
  };
  check(cases, [&](const Case& c) { return rg(c.args, c.stdin_data); });
}

TEST_F(RgRun, ContextLines) {
  const std::vector<Case> cases = {
      {{"-n", "-C1", "x", "c.txt"}, "2-2\n3:x3\n4-4\n--\n7-7\n8:x8\n9-9\n"},
      {{"-n", "-A1", "x", "c.txt"}, "3:x3\n4-4\n--\n8:x8\n9-9\n"},
      {{"-B2", "-A0", "-C9", "x", "c.txt"}, "1\n2\nx3\n--\n6\n7\nx8\n"},
      {{"-H", "-n", "-b", "--column", "-B1", "x8", "c.txt"}, "c.txt-7-1-13-7\nc.txt:8:1:15:x8\n"},
      {{"-n", "--passthru", "x", "c.txt"}, "1-1\n2-2\n3:x3\n4-4\n5-5\n6-6\n7-7\n8:x8\n9-9\n"},
      {{"-C1", "-c", "x", "c.txt"}, "2\n"},
      {{"-C1", "-o", "x", "c.txt"}, "x\nx\n"},
      {{"-C1", "--vimgrep", "x3", "c.txt"}, "c.txt:3:1:x3\n"},
      {{"-C1", "-v", "[2-8]", "c.txt"}, "1\n2\n--\nx8\n9\n"},
      // Context delivered before the first match is not held back by --quiet.
      {{"-q", "-B1", "x3", "c.txt"}, "2\n", 0},
  };
  check(cases, [&](const Case& c) { return rg(c.args, c.stdin_data); });
}

// Standard input is searched when no path is given or when "-" is named, and it is labelled
// <stdin> once names are shown. With "-f -" it supplies the patterns instead, so a.txt must be
// named as the file to search. An empty pattern file holds no patterns and matches nothing, unlike
// an empty line within one. With -e the pattern is already given, so positional arguments are all
// paths.
TEST_F(RgRun, StandardInputAndPatternFiles) {
  const std::vector<Case> cases = {
      {{"foo"}, "foo bar\n", 0, "", "x\nfoo bar\n"},
      {{"-H", "foo"}, "<stdin>:foo bar\n", 0, "", "foo bar\n"},
      {{"foo", "-", "a.txt"}, "<stdin>:foo\na.txt:foo bar\na.txt:baz foo foo\n", 0, "", "foo\n"},
      {{"-c", "foo", "-"}, "1\n", 0, "", "foo\n"},
      {{"-f", "pats.txt", "-c", "a.txt"}, "3\n"},  // the empty middle line matches every line
      {{"-f", "pats.txt", "-o", "a.txt"}, "foo\nfoo\nfoo\n"},
      {{"-f", "empty.txt", "a.txt"}, "", 1},
      {{"-f", "-", "a.txt"}, "hello world\n", 0, "", "world\nzzz"},
      {{"-f", "missing.txt", "a.txt"}, "", 2, "rg: missing.txt: No such file or directory (os error 2)\n"},
      {{"-f", "latin.txt", "a.txt"}, "", 2, "rg: latin.txt: stream did not contain valid UTF-8\n"},
      {{"-f", "-", "a.txt"}, "", 2, "rg: -: stream did not contain valid UTF-8\n", "\xff\n"},
      {{"-e", "foo"}, "foo\n", 0, "", "foo\n"},
  };
  check(cases, [&](const Case& c) { return rg(c.args, c.stdin_data); });
}

// Exit code 0 means a match, 1 none and 2 an error. An error outranks a match in normal mode, but
// under -q a match wins: "-q foo missing.txt a.txt" reports the missing file and still exits 0. In
// the reverse order the run stops at a.txt and the missing file goes unreported. --no-messages
// hides the text but keeps code 2. Among opposing flags the later one wins, as with --json then
// --no-json, or -P then --engine default.
TEST_F(RgRun, DiagnosticsAndExitCodes) {
  // Only the unknown-argument error carries this usage text; the other failures are a single line
  // starting with "rg: ".
  const std::string usage_tail = "\n\nUsage: rg [OPTIONS] [ARGS]...\n\nFor more information, try '--help'.\n";
  const std::vector<Case> cases = {
      {{}, "", 2, "rg: required pattern missing\n"},
      {{"--nope", "x"}, "", 2, "error: unexpected argument '--nope' found" + usage_tail},
      {{"-V"}, "rg 15.1.0\n", 0},
      {{"foo", "a.txt", "missing.txt"},
       "a.txt:foo bar\na.txt:baz foo foo\n",
       2,
       "rg: missing.txt: No such file or directory (os error 2)\n"},
      {{"--no-messages", "foo", "missing.txt", "a.txt"}, "a.txt:foo bar\na.txt:baz foo foo\n", 2},
      {{"--no-messages", "--messages", "zzz", "missing.txt"},
       "",
       2,
       "rg: missing.txt: No such file or directory (os error 2)\n"},
      {{"-q", "foo", "a.txt", "missing.txt"}, "", 0},
      {{"-q", "foo", "missing.txt", "a.txt"}, "", 0, "rg: missing.txt: No such file or directory (os error 2)\n"},
      {{"-q", "zzz", "missing.txt", "a.txt"}, "", 2, "rg: missing.txt: No such file or directory (os error 2)\n"},
      {{"--json", "-c", "foo", "a.txt"}, "", 2, "rg: --json cannot be combined with summary modes\n"},
      {{"--json", "--files"}, "", 2, "rg: --json cannot be combined with summary modes\n"},
      {{"--json", "-o", "foo", "a.txt"}, "", 2, "rg: --json cannot be combined with summary modes\n"},
      {{"--json", "-c", "--no-json", "foo", "a.txt"}, "2\n", 0},
      {{"(", "a.txt"}, "", 2, "rg: regex parse error: missing ): (\n"},
      {{"-P", "(", "a.txt"}, "", 2, "rg: PCRE2: error compiling pattern at offset 1: missing closing parenthesis\n"},
      {{"--engine", "auto", "(", "a.txt"},
       "",
       2,
       "rg: PCRE2: error compiling pattern at offset 1: missing closing parenthesis\n"},
      {{"-P", "--engine", "default", "(?<=f)oo", "a.txt"},
       "",
       2,
       "rg: regex parse error: invalid perl operator: (?<\n"},
      {{"-E", "klingon", "foo", "a.txt"}, "", 2, "rg: unknown encoding: klingon\n"},
      {{"-m", "0", "foo", "a.txt"}, "", 1},
  };
  check(cases, [&](const Case& c) { return rg(c.args, c.stdin_data); });

  const RgResult help = rg({"--help"});
  EXPECT_EQ(help.code, 0);
  // Only the opening words are checked, so the rest of the help text can change without touching
  // this test.
  EXPECT_TRUE(help.out.starts_with("rg recursively searches")) << help.out;
  EXPECT_EQ(help.err, "");
}

// The path is inserted without JSON escaping, so pass only names that need none, such as a.txt.
std::string begin(const std::string& path) { return R"({"type":"begin","data":{"path":{"text":")" + path + "\"}}}\n"; }

// Compares the whole stream byte for byte, including key order, which differs between records: the
// end record starts with its type, while the summary starts with its data. Elapsed times are
// expected to be zero, which the exact comparison depends on. b.txt has no match and so produces
// no records of its own, but the summary still counts it.
TEST_F(RgRun, JsonLines) {
  const RgResult r = rg({"--json", "foo", "a.txt", "b.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string b = begin("a.txt");
  // Inside the raw strings "\n" is the two-character JSON escape; the ordinary literal that
  // follows adds the real newline ending the record.
  const std::string m1 =
      R"({"type":"match","data":{"path":{"text":"a.txt"},"lines":{"text":"foo bar\n"},"line_number":2,)"
      R"("absolute_offset":12,"submatches":[{"match":{"text":"foo"},"start":0,"end":3}]}})"
      "\n";
  // Submatch positions are zero-based bytes within the line, with the end exclusive: the two foos
  // in "baz foo foo" span 4 to 7 and 8 to 11.
  const std::string m2 =
      R"({"type":"match","data":{"path":{"text":"a.txt"},"lines":{"text":"baz foo foo\n"},"line_number":3,)"
      R"("absolute_offset":20,"submatches":[{"match":{"text":"foo"},"start":4,"end":7},)"
      R"({"match":{"text":"foo"},"start":8,"end":11}]}})"
      "\n";
  // bytes_printed covers the begin and match records but not the end record that reports it, and
  // the summary repeats the same number. Taking it from the string sizes keeps it right if those
  // records change.
  const std::size_t printed = b.size() + m1.size() + m2.size();
  // Doubled braces are fmt escapes for literal ones; the single {} takes the printed count.
  const std::string end = fmt::format(
      R"({{"type":"end","data":{{"path":{{"text":"a.txt"}},"binary_offset":null,"stats":{{"elapsed":{{"secs":0,)"
      R"("nanos":0,"human":"0.000000s"}},"searches":1,"searches_with_match":1,"bytes_searched":32,)"
      R"("bytes_printed":{},"matched_lines":2,"matches":3}}}}}})"
      "\n",
      printed);
  // Totals over both files: 32 + 13 = 45 bytes and two searches, one of them with a match.
  const std::string summary = fmt::format(
      R"({{"data":{{"stats":{{"bytes_printed":{},"bytes_searched":45,"elapsed":{{"human":"0ns","nanos":0,)"
      R"("secs":0}},"matched_lines":2,"matches":3,"searches":2,"searches_with_match":1}}}},"type":"summary"}})"
      "\n",
      printed);
  EXPECT_EQ(r.out, b + m1 + m2 + end + summary);
}

TEST_F(RgRun, JsonDetails) {
  // Nothing matched: only the summary, still counting the search.
  RgResult r = rg({"--json", "zzz", "a.txt"});
  // Reaching the end without a match gives code 1 in JSON mode too, even though a summary is
  // printed.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            R"({"data":{"stats":{"bytes_printed":0,"bytes_searched":32,"elapsed":{"human":"0ns","nanos":0,"secs":0},)"
            R"("matched_lines":0,"matches":0,"searches":1,"searches_with_match":0}},"type":"summary"})"
            "\n");

  // Bytes that are not UTF-8 are base64; the path is always text.
  r = rg({"--json", "caf", "latin.txt"});
  // The base64 decodes to "caf", the byte E9, " x" and a newline, so the raw line survives
  // unchanged.
  EXPECT_NE(r.out.find(R"("lines":{"bytes":"Y2Fm6SB4Cg=="})"), std::string::npos) << r.out;
  // Text or bytes is chosen for each field separately: the match "caf" is valid UTF-8 and stays
  // text although its line does not.
  EXPECT_NE(r.out.find(R"("submatches":[{"match":{"text":"caf"},"start":0,"end":3}])"), std::string::npos);

  // Replacement and context lines; context carries submatches only when inverted.
  r = rg({"--json", "-r", "<$0>", "-A1", "x3", "c.txt"});
  EXPECT_NE(r.out.find(R"({"match":{"text":"x3"},"replacement":{"text":"<x3>"},"start":0,"end":2})"), std::string::npos)
      << r.out;
  // The context line "4" starts at offset 2 + 2 + 3 = 7, after the lines "1", "2" and "x3".
  EXPECT_NE(r.out.find(R"({"type":"context","data":{"path":{"text":"c.txt"},"lines":{"text":"4\n"},"line_number":4,)"
                       R"("absolute_offset":7,"submatches":[]}})"),
            std::string::npos)
      << r.out;
  r = rg({"--json", "-v", "-A1", "x", "c.txt"});
  EXPECT_NE(r.out.find(R"({"type":"context","data":{"path":{"text":"c.txt"},"lines":{"text":"x3\n"},"line_number":3,)"
                       R"("absolute_offset":4,"submatches":[{"match":{"text":"x"},"start":0,"end":1}]}})"),
            std::string::npos)
      << r.out;

  // Binary data: the explicit file is searched through and the NUL reported.
  r = rg({"--json", "-c", "--no-json", "x", "bin.dat"});
  EXPECT_EQ(r.out, "3\n");
  r = rg({"--json", "x2", "bin.dat"});
  // Offset 5 is the position of the NUL in the file, not that of the match, which comes after it.
  EXPECT_NE(r.out.find(R"("binary_offset":5,)"), std::string::npos) << r.out;

  // Multi-line matches are found again in their block, terminators included.
  r = rg({"--json", "-U", "r\\n", "a.txt"});
  // "r\n" covers bytes 6 and 7 of "foo bar\n", so the exclusive end is 8, the full length
  // including the newline.
  EXPECT_NE(r.out.find(R"("lines":{"text":"foo bar\n"},"line_number":2,"absolute_offset":12,)"
                       R"("submatches":[{"match":{"text":"r\n"},"start":6,"end":8}]}})"),
            std::string::npos)
      << r.out;

  // Standard input is unnamed unless file names are shown.
  r = rg({"--json", "foo"}, "foo\n");
  EXPECT_TRUE(r.out.starts_with(R"({"type":"begin","data":{"path":null}})"
                                "\n"))
      << r.out;
  r = rg({"--json", "-H", "foo"}, "foo\n");
  EXPECT_TRUE(r.out.starts_with(begin("<stdin>"))) << r.out;
}

TEST_F(RgRun, CancellationEndsTheRunWithoutAMessage) {
  RgInvocation how;
  how.cwd = dir_.path();
  std::stop_source stopped;
  // Stopping before the run starts makes the outcome independent of timing. Since a.txt matches,
  // an uncancelled run would exit 0, so the code 2 expected below is what shows the cancellation.
  stopped.request_stop();
  how.cancel = stopped.get_token();
  const RgResult r = run_rg({"foo", "a.txt", "b.txt"}, std::move(how));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "a.txt:foo bar\na.txt:baz foo foo\n");  // the first path is searched before the check
}

// Standard output that refuses every write.
class BrokenOutput final : public ctx::OutputStream {
 public:
  // EPIPE is error 32 on Linux, which gives the "Broken pipe (os error 32)" text expected below.
  Result<std::size_t> write(std::string_view) override { return fail(Error::from_errno("", EPIPE)); }
  // Flushing succeeds, so the failure under test can come only from write.
  Result<void> flush() override { return {}; }
};

TEST_F(RgRun, OutputWriteFailuresAreTheFilesError) {
  // Shared ownership lets the test read the buffer after io, and the stream writing to it, have
  // been moved into the run.
  auto err = std::make_shared<ctx::SharedBuffer>();
  ctx::ScopeIo io;
  io.cwd = dir_.path();
  io.stdout = std::make_unique<BrokenOutput>();
  io.stderr = std::make_unique<ctx::SharedBufferOutput>(err);
  const int code = rg::run_in_scope(std::move(io), {"rg", "--line-buffered", "foo", "a.txt", "b.txt"});
  EXPECT_EQ(code, 2);
  // Only a.txt contains foo, so it is the only file with output to write, and the message names it
  // rather than standard output.
  EXPECT_EQ(err->take(), "rg: a.txt: Broken pipe (os error 32)\n");
}

TEST_F(RgRun, RunsWithoutAContextRelativeToTheProcess) {
  // Outside any scope: working directory ".", never cancelled, output dropped.
  EXPECT_EQ(rg::run({"rg", "-q", "zzz-not-anywhere", (dir_.path() / "a.txt").string()}), 1);
  // Paths are built from dir_ because no working directory is passed here, and the exit code is
  // the only result these calls return.
  EXPECT_EQ(rg::run({"rg", "-q", "foo", (dir_.path() / "a.txt").string()}), 0);
}

}  // namespace
}  // namespace ravlin::tovik::grep
