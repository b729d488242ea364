/*
 * Checks the way from an rg command line to the settings of a run. The helper parse() puts the
 * program name in front, lets rg_command() parse the words and turns the matches into an RgCli
 * record; parse_ok and parse_error then take the side of the result that a test expects. Records
 * are compared as a whole and error texts word for word, so both a stray field and a changed
 * message fail. The last test starts from hand-made records and covers how RgRunOptions settles
 * options that overlap or contradict each other.
 */
#include "tovik/grep/rg_cli.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ravlin::tovik::grep::rg {
namespace {

// Takes the words by value because it puts the program name in front of them. Requests for help
// and version also come back as a ParseError, told apart by its kind.
std::variant<RgCli, args::ParseError> parse(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "rg");
  auto parsed = rg_command().parse(argv);
  if (auto* e = std::get_if<args::ParseError>(&parsed)) return *e;
  auto cli = RgCli::from_matches(std::move(std::get<args::Matches>(parsed)));
  EXPECT_TRUE(cli.has_value());
  return *cli;
}

// Returns a value, so it cannot use a fatal assertion: it records the failure and hands back an
// empty record, and the remaining cases still run.
RgCli parse_ok(const std::vector<std::string>& argv) {
  auto r = parse(argv);
  if (auto* e = std::get_if<args::ParseError>(&r)) {
    ADD_FAILURE() << e->text;
    return {};
  }
  return std::get<RgCli>(r);
}

// The mirror of parse_ok: here a command line that parses is the failure, and the empty text
// returned then will not match the expected message either.
std::string parse_error(const std::vector<std::string>& argv) {
  auto r = parse(argv);
  if (auto* e = std::get_if<args::ParseError>(&r)) return e->text;
  ADD_FAILURE() << "parsed without error";
  return {};
}

// The frame shared by all usage errors, so that the cases list only the message in the middle.
std::string usage_error(const std::string& message) {
  return "error: " + message + "\n\nUsage: rg [OPTIONS] [ARGS]...\n\nFor more information, try '--help'.\n";
}

// Pins the table's size and order through samples at both ends and in between. An option added,
// removed or moved shifts these positions, and the numbers here must change with it.
TEST(RgCli, TableHas104IdentifiersInDeclarationOrder) {
  const auto ids = RgCli::field_ids();
  ASSERT_EQ(ids.size(), 104u);
  EXPECT_EQ(ids.front(), "patterns");
  EXPECT_EQ(ids[4], "engine");
  EXPECT_EQ(ids[52], "max_depth");
  EXPECT_EQ(ids[73], "replacement");
  EXPECT_EQ(ids[96], "_color");
  EXPECT_EQ(ids.back(), "args");
  const args::Command cmd = rg_command();
  // The command must list the same identifiers in the same order as the record, so that the two
  // tables cannot drift apart.
  EXPECT_EQ(cmd.group_members(), ids);
  std::size_t flags = 0, valued = 0;
  // Picks one of the two counters by reference and increments it. 79 flags and 25 arguments with a
  // value make up the 104 identifiers.
  for (const auto& a : cmd.args()) (a.action == args::Action::Flag ? flags : valued)++;
  EXPECT_EQ(flags, 79u);
  EXPECT_EQ(valued, 25u);
}

TEST(RgCli, OnlyTheProgramNameGivesTheEmptyRecord) { EXPECT_EQ(parse_ok({}), RgCli{}); }

// Each case names the fields that differ from an empty record. Fields it does not name must stay
// at their defaults, which is how a case shows that an overridden option has left no trace.
TEST(RgCli, ParsesCommandLinesIntoFields) {
  struct Case {
    std::vector<std::string> argv;
    std::function<void(RgCli&)> expect;
  };
  // For many pairs the later option clears the earlier one: "--json --no-json" leaves only
  // no_json. Others, such as --hidden and --no-hidden, keep both fields set. Repeated -u counts up
  // and stops at 255, so 300 of them give 255. In a cluster the first option that takes a value
  // uses up the rest: "-inC3" is -i, -n and a context of 3. One "=" after a short option is
  // dropped, so "-d=+3" gives 3.
  const std::vector<Case> cases = {
      {{"-uuu"}, [](RgCli& c) { c.unrestricted = 3; }},
      {{"-u", "-u", "--unrestricted"}, [](RgCli& c) { c.unrestricted = 3; }},
      {{std::string("-") + std::string(300, 'u')}, [](RgCli& c) { c.unrestricted = 255; }},
      {{"--max-count", "5", "--max-count", "7"}, [](RgCli& c) { c.max_count = 7; }},
      {{"-i", "--ignore-case"}, [](RgCli& c) { c.ignore_case = true; }},
      {{"--pcre2", "--engine", "auto"}, [](RgCli& c) { c.engine = RgEngine::Auto; }},
      {{"--engine", "pcre2", "--no-pcre2"}, [](RgCli& c) { c.no_pcre2 = true; }},
      {{"--engine=default", "-P"}, [](RgCli& c) { c.pcre2 = true; }},
      {{"--json", "--no-json"}, [](RgCli& c) { c.no_json = true; }},
      {{"--no-json", "--json"}, [](RgCli& c) { c.json = true; }},
      {{"-F", "--no-fixed-strings"}, [](RgCli& c) { c.fixed_strings = c.no_fixed_strings = true; }},
      {{"-A", "2", "-C", "5"}, [](RgCli& c) { c.after_context = 2, c.context = 5; }},
      {{"--maxdepth", "3"}, [](RgCli& c) { c.max_depth = 3; }},
      {{"--max-depth=3"}, [](RgCli& c) { c.max_depth = 3; }},
      {{"-d3"}, [](RgCli& c) { c.max_depth = 3; }},
      {{"-d=+3"}, [](RgCli& c) { c.max_depth = 3; }},
      {{"--passthrough"}, [](RgCli& c) { c.passthru = true; }},
      {{"-g", "*.{rs,c}", "-g", "a,b"},
       [](RgCli& c) {
         // Commas do not split a value: "a,b" stays one glob, and repeated options add to the list
         // in order.
         c.globs = {"*.{rs,c}", "a,b"};
       }},
      {{"-e", "a", "-e", "b", "x"},
       [](RgCli& c) {
         // A bare word goes to args whether or not -e is given; the parser does not decide here
         // which word is a pattern.
         c.patterns = {"a", "b"}, c.args = {"x"};
       }},
      {{"one", "two", "three"},
       [](RgCli& c) {
         c.args = {"one", "two", "three"};
       }},
      {{"a", "-n", "b"},
       [](RgCli& c) {
         // Options may stand between the bare words without ending them.
         c.line_number = true, c.args = {"a", "b"};
       }},
      {{"--", "-x", "--json"},
       [](RgCli& c) {
         // After "--" even words that look like options are taken as bare words.
         c.args = {"-x", "--json"};
       }},
      {{"-e=-x"}, [](RgCli& c) { c.patterns = {"-x"}; }},
      {{"--regexp=-x"}, [](RgCli& c) { c.patterns = {"-x"}; }},
      {{"-e-x"}, [](RgCli& c) { c.patterns = {"-x"}; }},
      {{"-f", "-"}, [](RgCli& c) { c.pattern_files = {"-"}; }},
      {{"-ie", "foo"}, [](RgCli& c) { c.ignore_case = true, c.patterns = {"foo"}; }},
      {{"-inC3", "x"}, [](RgCli& c) { c.ignore_case = c.line_number = true, c.context = 3, c.args = {"x"}; }},
      {{"-."}, [](RgCli& c) { c.hidden = true; }},
      {{"-0", "--null-data"}, [](RgCli& c) { c.null = c.null_data = true; }},
      {{"--unicode", "--no-unicode"}, [](RgCli& c) { c.no_unicode = true; }},
      {{"--no-glob-case-insensitive"}, [](RgCli& c) { c.no_glob_case_insensitive = true; }},
      {{"--one-file-system", "--no-one-file-system"}, [](RgCli& c) { c.no_one_file_system = true; }},
      {{"-b", "--no-byte-offset"}, [](RgCli& c) { c.no_byte_offset = true; }},
      {{"--line-buffered", "--no-line-buffered"}, [](RgCli& c) { c.no_line_buffered = true; }},
      {{"-z", "--no-search-zip"}, [](RgCli& c) { c.no_search_zip = true; }},
      {{"-E", "latin1", "--no-encoding"}, [](RgCli& c) { c.no_encoding = true; }},
      {{"--crlf", "--no-crlf", "--crlf"}, [](RgCli& c) { c.crlf = true; }},
      {{"-L", "--no-follow"}, [](RgCli& c) { c.no_follow = true; }},
      {{"--hidden", "--no-hidden"}, [](RgCli& c) { c.hidden = c.no_hidden = true; }},
      {{"-r", "$1", "-M", "80", "--sortr", "path"},
       [](RgCli& c) { c.replacement = "$1", c.max_columns = 80, c.sortr = "path"; }},
      {{"--color=never", "--colors", "x", "--colors", "y", "-p", "--heading", "--stats"},
       [](RgCli& c) {
         c._color = "never", c._colors = {"x", "y"};
         c._pretty = c._heading = c._stats = true;
       }},
      {{"--max-count", "18446744073709551615"}, [](RgCli& c) { c.max_count = UINT64_MAX; }},
      {{"-f", "\xff.txt", "\xfe"}, [](RgCli& c) { c.pattern_files = {"\xff.txt"}, c.args = {"\xfe"}; }},
      // The agent's code search.
      {{"--json", "--color=never", "--text", "--glob", "!.git/**/*", "--glob", "!result/**/*", "--", "-pat", "."},
       [](RgCli& c) {
         // "-pat" lands in args only because of the "--" before it; without that it would be read
         // as a cluster of short options.
         c.json = c.text = true;
         c._color = "never";
         c.globs = {"!.git/**/*", "!result/**/*"};
         c.args = {"-pat", "."};
       }},
  };
  for (const auto& tc : cases) {
    RgCli want;
    tc.expect(want);
    std::string joined;
    for (const auto& a : tc.argv) joined += a + " ";
    // Compares the whole record, with the joined words as the label of a failure.
    EXPECT_EQ(parse_ok(tc.argv), want) << joined;
  }
}

TEST(RgCli, UsageErrorsNameTheOffendingPiece) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  // The message names the smallest wrong piece: "--foo=1" is reported without its value, and "-iy"
  // only as "-y". A value in its own word may not start with a dash, so "-e -x" lacks a value
  // although "-e-x" and "-e=-x" are accepted. 18446744073709551616 is one more than 64 bits can
  // hold. The byte 0xFF is refused in a pattern or glob, while file names and bare words keep it;
  // in the --engine message it appears as the replacement character.
  const std::vector<Case> cases = {
      {{"--foo"}, "unexpected argument '--foo' found"},
      {{"--foo=1"}, "unexpected argument '--foo' found"},
      {{"--passthr"}, "unexpected argument '--passthr' found"},
      {{"-y"}, "unexpected argument '-y' found"},
      {{"-iy"}, "unexpected argument '-y' found"},
      {{"-e"}, "a value is required for '--regexp <PATTERN>' but none was supplied"},
      {{"-e", "-x"}, "a value is required for '--regexp <PATTERN>' but none was supplied"},
      {{"--max-count", "--json"}, "a value is required for '--max-count <NUM>' but none was supplied"},
      {{"--engine", "PCRE2"},
       "invalid value 'PCRE2' for '--engine <ENGINE>'\n  [possible values: default, pcre2, auto]"},
      {{"--engine", "\xff"},
       "invalid value '\xEF\xBF\xBD' for '--engine <ENGINE>'\n  [possible values: default, pcre2, auto]"},
      {{"-m", "x"}, "invalid value 'x' for '--max-count <NUM>': invalid digit found in string"},
      {{"-m="}, "invalid value '' for '--max-count <NUM>': cannot parse integer from empty string"},
      {{"-m", "+"}, "invalid value '+' for '--max-count <NUM>': invalid digit found in string"},
      {{"--max-depth=-1"}, "invalid value '-1' for '--max-depth <NUM>': invalid digit found in string"},
      {{"-m", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--max-count <NUM>': number too large to fit in target type"},
      {{"--json=yes"}, "unexpected value 'yes' for '--json' found; no more were expected"},
      {{"-i=yes"}, "unexpected value 'yes' for '--ignore-case' found; no more were expected"},
      {{"-g", "\xff"}, "invalid UTF-8 was detected in one or more arguments"},
      {{"-e", "a\xffz"}, "invalid UTF-8 was detected in one or more arguments"},
  };
  for (const auto& tc : cases) EXPECT_EQ(parse_error(tc.argv), usage_error(tc.message)) << tc.argv[0];
}

// Asking for help or the version ends parsing with a text to show instead of a record, even when
// valid options such as -n come first.
TEST(RgCli, HelpAndVersion) {
  auto help = parse(std::vector<std::string>{"-n", "--help"});
  // Fatal, because std::get on the wrong alternative would throw.
  ASSERT_TRUE(std::holds_alternative<args::ParseError>(help));
  const auto& h = std::get<args::ParseError>(help);
  EXPECT_EQ(h.kind, args::ParseError::Kind::DisplayHelp);
  EXPECT_TRUE(h.text.starts_with(
      "rg recursively searches the current directory for lines matching a regex pattern.\n\nUsage: rg [OPTIONS] "
      "[ARGS]...\n"))
      << h.text;
  // Samples of the layout: an option without a short form is indented so that its long name lines
  // up with the others.
  for (const char* shown :
       {"  -e, --regexp <PATTERN>", "A pattern to search for. May be repeated", "      --engine <ENGINE>",
        "[possible values: default, pcre2, auto]", "  -., --hidden", "  -d, --max-depth <NUM>", "  [ARGS]...",
        "Arguments: PATTERN followed by PATHs unless -e/-f/--files is used", "  -h, --help", "  -V, --version",
        "      --color <WHEN>"})
    EXPECT_NE(h.text.find(shown), std::string::npos) << shown;
  // These spellings are accepted by the parser, as the command lines tested above show, but are
  // kept out of the help text.
  for (const char* hidden : {"--unicode ", "--no-glob-case-insensitive", "--no-one-file-system", "--no-byte-offset",
                             "--no-json", "--no-line-buffered", "--maxdepth", "--passthrough"})
    EXPECT_EQ(h.text.find(hidden), std::string::npos) << hidden;
  // The short and the long form give the same text; there is no shorter help for -h.
  EXPECT_EQ(parse_error({"-h"}), h.text);

  auto version = parse(std::vector<std::string>{"-V"});
  const auto& v = std::get<args::ParseError>(version);
  EXPECT_EQ(v.kind, args::ParseError::Kind::DisplayVersion);
  EXPECT_EQ(v.text, "rg 15.1.0\n");
  EXPECT_EQ(parse_error({"--version"}), "rg 15.1.0\n");
  // An error before the help request wins.
  EXPECT_EQ(parse_error({"--nope", "--help"}), usage_error("unexpected argument '--nope' found"));
}

// The first record sets options that compete. The specific after_context of 1 beats the general
// context of 3, which still supplies the 3 lines before. Together with only_matching, count turns
// into count_matches. Of the two file lists the one without matches wins, and no_trim beats trim.
// The record asks for neither line numbers nor columns, yet vimgrep turns both on.
TEST(RgRunOptions, DerivesTheRunSettings) {
  RgCli c;
  c.context = 3;
  c.after_context = 1;
  c.vimgrep = true;
  c.count = true;
  c.only_matching = true;
  c.files_with_matches = c.files_without_match = true;
  c.trim = c.no_trim = true;
  c.no_messages = true;
  c.line_buffered = true;
  RgRunOptions o = RgRunOptions::derive(c);
  EXPECT_EQ(o.before_context, 3u);
  EXPECT_EQ(o.after_context, 1u);
  EXPECT_TRUE(o.line_number);
  EXPECT_TRUE(o.column);
  EXPECT_TRUE(o.count_matches);
  EXPECT_FALSE(o.count);
  EXPECT_FALSE(o.files_with_matches);
  EXPECT_TRUE(o.files_without_match);
  EXPECT_FALSE(o.trim);
  EXPECT_TRUE(o.suppress_messages);

  // Starts again from an empty record, since a leftover only_matching would turn count into
  // count_matches once more.
  c = RgCli{};
  c.column = true;
  // Switching line numbers off holds even when columns are asked for, and the column setting
  // itself stays on.
  c.no_line_number = true;
  c.count = true;
  // With both set, messages wins and nothing is suppressed.
  c.no_messages = c.messages = true;
  o = RgRunOptions::derive(c);
  EXPECT_FALSE(o.line_number);
  EXPECT_TRUE(o.column);
  EXPECT_TRUE(o.count);
  EXPECT_FALSE(o.count_matches);
  EXPECT_FALSE(o.suppress_messages);
  EXPECT_EQ(o.before_context, 0u);
}

}  // namespace
}  // namespace ravlin::tovik::grep::rg
