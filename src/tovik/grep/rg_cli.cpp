/*
 * Describes the command line as one table whose rows pair a parser entry with the RgCli field it
 * fills. rg_command hands the entries to the parser; after parsing, from_matches goes over the
 * same rows and converts each result according to the C++ type of its field. RgRunOptions::derive
 * then turns the raw record into run settings, deciding between options that affect each other.
 * Parser and record are joined only by the row's id, so a new option needs a field and a row but
 * no change to the conversion, unless its field has a new type.
 */
#include "tovik/grep/rg_cli.hpp"

#include <algorithm>
#include <cctype>
#include <variant>

namespace ravlin::tovik::grep::rg {
namespace {

using args::Action;
using args::ValueKind;

using FieldRef = std::variant<bool RgCli::*, std::uint8_t RgCli::*, std::optional<std::string> RgCli::*,
                              std::optional<std::uint64_t> RgCli::*, std::optional<RgEngine> RgCli::*,
                              std::vector<std::string> RgCli::*>;

// One row of the option table: the parser entry and the record field it fills.
struct Row {
  // Its id is the key from_matches uses to look up the parsed result, so it must be unique in the
  // table.
  args::ArgSpec arg_spec;
  // Which alternative the variant holds decides how the result is converted; no separate type tag
  // has to be kept in step.
  FieldRef field;
};

// The rarely used parts of a row. Doubled braces in the table, as in {{"no_crlf"}}, fill
// overrides, the first member; rows that set hidden or aliases name the members, which must then
// appear in declaration order.
struct Extra {
  std::vector<std::string> overrides = {};
  bool hidden = false;
  std::vector<std::string> aliases = {};
};

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Builds the row of a switch that takes no value. The field type is fixed to bool, so presence on
// the command line is all it can record. The value name is derived from the id: "search_zip" gives
// "SEARCH_ZIP".
Row flag(const char* id, bool RgCli::*field, const char* long_name, char short_name, const char* help,
         Extra extra = {}) {
  return Row{args::ArgSpec{id,
                           long_name,
                           short_name,
                           upper(id),
                           Action::Flag,
                           ValueKind::None,
                           help,
                           std::move(extra.overrides),
                           std::move(extra.aliases),
                           extra.hidden,
                           {}},
             field};
}

// F is deduced from the member pointer and must be one of the FieldRef types, or the row does not
// compile. Whether action and kind suit the field is not checked by the compiler: a list goes with
// Append, an optional with Set, the uint8_t counter with Count. A kind that delivers another type
// than the field expects shows up only when from_matches fails.
template <typename F>
Row valued(const char* id, F RgCli::*field, const char* long_name, char short_name, const char* value_name,
           Action action, ValueKind kind, const char* help, Extra extra = {}) {
  return Row{args::ArgSpec{id,
                           long_name,
                           short_name,
                           value_name,
                           action,
                           kind,
                           help,
                           std::move(extra.overrides),
                           std::move(extra.aliases),
                           extra.hidden,
                           {}},
             field};
}

// Built on the first call and kept for the rest of the program. The initialization of a local
// static is synchronized by the language, and nothing changes the rows afterwards, so runs on
// several threads can read the same table.
const std::vector<Row>& option_table() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> r;
    // The Append rows fill vectors, so repeating the option adds to the list instead of replacing
    // what came before.
    r.push_back(valued("patterns", &RgCli::patterns, "regexp", 'e', "PATTERN", Action::Append, ValueKind::Text,
                       "A pattern to search for. May be repeated"));
    // Taken as Bytes because a file name need not be valid UTF-8; run converts it only for showing
    // it in an error message.
    r.push_back(valued("pattern_files", &RgCli::pattern_files, "file", 'f', "PATTERNFILE", Action::Append,
                       ValueKind::Bytes, "Read patterns from a file, one pattern per line"));
    // This row and the next name each other as overrides. process_file still tests both fields,
    // and there the negative one wins.
    r.push_back(flag("search_zip", &RgCli::search_zip, "search-zip", 'z',
                     "Search supported compressed files through external decompressors", {{"no_search_zip"}}));
    r.push_back(flag("no_search_zip", &RgCli::no_search_zip, "no-search-zip", 0, "Disable compressed-file searching",
                     {{"search_zip"}}));
    {
      // This row is made as a local first because its choices have no parameter in valued and must
      // be set afterwards.
      Row engine = valued("engine", &RgCli::engine, "engine", 0, "ENGINE", Action::Set, ValueKind::Choice,
                          "Select the regular expression engine", {{"pcre2", "no_pcre2"}});
      // The order matters: a choice is delivered as its position, which from_matches casts to
      // RgEngine, so "auto" becomes 2. Reordering the list or the enum alone would select the
      // wrong engine, and a fourth choice also needs the upper bound there raised.
      engine.arg_spec.choices = {"default", "pcre2", "auto"};
      r.push_back(std::move(engine));
    }
    // The three engine options each name the other two. In run, a named engine is looked at before
    // this flag.
    r.push_back(flag("pcre2", &RgCli::pcre2, "pcre2", 'P', "Use the PCRE2 regular expression engine",
                     {{"engine", "no_pcre2"}}));
    r.push_back(flag("no_pcre2", &RgCli::no_pcre2, "no-pcre2", 0, "Restore the default regular expression engine",
                     {{"engine", "pcre2"}}));
    r.push_back(valued("encoding", &RgCli::encoding, "encoding", 'E', "ENCODING", Action::Set, ValueKind::Text,
                       "Decode input using ENCODING before searching", {{"no_encoding"}}));
    r.push_back(flag("no_encoding", &RgCli::no_encoding, "no-encoding", 0,
                     "Restore automatic BOM-based encoding detection", {{"encoding"}}));
    r.push_back(flag("crlf", &RgCli::crlf, "crlf", 0, "Treat CRLF as a single line terminator", {{"no_crlf"}}));
    r.push_back(flag("no_crlf", &RgCli::no_crlf, "no-crlf", 0, "Restore LF line terminators", {{"crlf"}}));
    r.push_back(flag("no_unicode", &RgCli::no_unicode, "no-unicode", 0, "Disable Unicode regex mode", {{"unicode"}}));
    r.push_back(flag("unicode", &RgCli::unicode, "unicode", 0, "Enable Unicode regex mode",
                     {.overrides = {"no_unicode"}, .hidden = true}));
    // This pair has no overrides, so both fields can be true in one record; whoever reads them has
    // to test both.
    r.push_back(flag("fixed_strings", &RgCli::fixed_strings, "fixed-strings", 'F',
                     "Treat patterns as literals instead of regular expressions"));
    r.push_back(flag("no_fixed_strings", &RgCli::no_fixed_strings, "no-fixed-strings", 0,
                     "Re-enable regex parsing after --fixed-strings"));
    // The three case options are independent flags here. Their ranking is not part of the table
    // and falls to the code that reads the record.
    r.push_back(flag("ignore_case", &RgCli::ignore_case, "ignore-case", 'i', "Search case-insensitively"));
    r.push_back(flag("case_sensitive", &RgCli::case_sensitive, "case-sensitive", 's', "Search case-sensitively"));
    r.push_back(flag("smart_case", &RgCli::smart_case, "smart-case", 'S',
                     "Search case-insensitively when the pattern is all lowercase"));
    r.push_back(flag("invert_match", &RgCli::invert_match, "invert-match", 'v', "Invert matching"));
    r.push_back(flag("word_regexp", &RgCli::word_regexp, "word-regexp", 'w', "Match only whole words"));
    r.push_back(flag("line_regexp", &RgCli::line_regexp, "line-regexp", 'x', "Match only whole lines"));
    // The field is optional, so a limit of 0 stays distinct from no limit given.
    r.push_back(valued("max_count", &RgCli::max_count, "max-count", 'm', "NUM", Action::Set, ValueKind::U64,
                       "Limit matching lines per searched file"));
    r.push_back(flag("multiline", &RgCli::multiline, "multiline", 'U', "Enable multiline search"));
    r.push_back(flag("multiline_dotall", &RgCli::multiline_dotall, "multiline-dotall", 0,
                     "Make . match line terminators in multiline mode"));
    r.push_back(flag("text", &RgCli::text, "text", 'a', "Search binary files as text"));
    r.push_back(flag("binary", &RgCli::binary, "binary", 0, "Search binary files"));
    // Goes through valued although it takes no value, because its field counts repetitions: "-uu"
    // is recorded as 2.
    r.push_back(valued("unrestricted", &RgCli::unrestricted, "unrestricted", 'u', "UNRESTRICTED", Action::Count,
                       ValueKind::None, "Reduce smart filtering. Repeating includes hidden and binary files"));
    r.push_back(flag("follow", &RgCli::follow, "follow", 'L', "Follow symbolic links", {{"no_follow"}}));
    r.push_back(flag("no_follow", &RgCli::no_follow, "no-follow", 0, "Do not follow symbolic links", {{"follow"}}));
    r.push_back(flag("glob_case_insensitive", &RgCli::glob_case_insensitive, "glob-case-insensitive", 0,
                     "Apply -g/--glob patterns case insensitively", {{"no_glob_case_insensitive"}}));
    r.push_back(flag("no_glob_case_insensitive", &RgCli::no_glob_case_insensitive, "no-glob-case-insensitive", 0,
                     "Restore case-sensitive -g/--glob matching",
                     {.overrides = {"glob_case_insensitive"}, .hidden = true}));
    r.push_back(valued("globs", &RgCli::globs, "glob", 'g', "GLOB", Action::Append, ValueKind::Text,
                       "Include or exclude paths with a gitignore-style glob"));
    // Stored apart from the -g list. Order is kept within each list, but how --glob and --iglob
    // were interleaved on the command line is not recorded.
    r.push_back(valued("iglobs", &RgCli::iglobs, "iglob", 0, "GLOB", Action::Append, ValueKind::Text,
                       "Case-insensitive include/exclude glob"));
    r.push_back(flag("hidden", &RgCli::hidden, "hidden", '.', "Search hidden files and directories"));
    r.push_back(flag("no_hidden", &RgCli::no_hidden, "no-hidden", 0, "Do not search hidden files and directories"));
    r.push_back(flag("no_ignore", &RgCli::no_ignore, "no-ignore", 0, "Ignore .gitignore, .ignore and .rgignore files"));
    r.push_back(flag("ignore", &RgCli::ignore, "ignore", 0, "Respect ignore files"));
    r.push_back(valued("ignore_files", &RgCli::ignore_files, "ignore-file", 0, "PATH", Action::Append, ValueKind::Bytes,
                       "Apply additional gitignore-formatted rules from PATH"));
    r.push_back(flag("no_ignore_dot", &RgCli::no_ignore_dot, "no-ignore-dot", 0, "Ignore .ignore and .rgignore files"));
    r.push_back(flag("ignore_dot", &RgCli::ignore_dot, "ignore-dot", 0, "Respect .ignore and .rgignore files"));
    r.push_back(flag("no_ignore_exclude", &RgCli::no_ignore_exclude, "no-ignore-exclude", 0,
                     "Ignore repository exclude files"));
    r.push_back(
        flag("ignore_exclude", &RgCli::ignore_exclude, "ignore-exclude", 0, "Respect repository exclude files"));
    r.push_back(
        flag("no_ignore_global", &RgCli::no_ignore_global, "no-ignore-global", 0, "Ignore global gitignore files"));
    r.push_back(flag("ignore_global", &RgCli::ignore_global, "ignore-global", 0, "Respect global gitignore files"));
    r.push_back(
        flag("no_ignore_parent", &RgCli::no_ignore_parent, "no-ignore-parent", 0, "Ignore parent ignore files"));
    r.push_back(flag("ignore_parent", &RgCli::ignore_parent, "ignore-parent", 0, "Respect parent ignore files"));
    r.push_back(flag("no_ignore_vcs", &RgCli::no_ignore_vcs, "no-ignore-vcs", 0, "Ignore VCS ignore files"));
    r.push_back(flag("ignore_vcs", &RgCli::ignore_vcs, "ignore-vcs", 0, "Respect VCS ignore files"));
    r.push_back(flag("no_require_git", &RgCli::no_require_git, "no-require-git", 0,
                     "Respect VCS ignores even outside a repository"));
    r.push_back(
        flag("require_git", &RgCli::require_git, "require-git", 0, "Require a repository for VCS ignore files"));
    r.push_back(flag("one_file_system", &RgCli::one_file_system, "one-file-system", 0,
                     "Do not cross filesystem boundaries while traversing a root", {{"no_one_file_system"}}));
    r.push_back(flag("no_one_file_system", &RgCli::no_one_file_system, "no-one-file-system", 0,
                     "Permit traversal across filesystem boundaries",
                     {.overrides = {"one_file_system"}, .hidden = true}));
    r.push_back(valued("max_depth", &RgCli::max_depth, "max-depth", 'd', "NUM", Action::Set, ValueKind::Usize,
                       "Limit directory traversal depth", {.aliases = {"maxdepth"}}));
    // Kept as text although the help calls it NUM; from_matches does not interpret it, so a
    // malformed size has to be caught by the code that reads the field.
    r.push_back(valued("max_filesize", &RgCli::max_filesize, "max-filesize", 0, "NUM", Action::Set, ValueKind::Text,
                       "Ignore files larger than this size"));
    r.push_back(valued("types", &RgCli::types, "type", 't', "TYPE", Action::Append, ValueKind::Text,
                       "Search only files matching a type"));
    r.push_back(valued("type_nots", &RgCli::type_nots, "type-not", 'T', "TYPE", Action::Append, ValueKind::Text,
                       "Do not search files matching a type"));
    r.push_back(valued("type_adds", &RgCli::type_adds, "type-add", 0, "TYPESPEC", Action::Append, ValueKind::Text,
                       "Add a file type glob"));
    r.push_back(valued("type_clears", &RgCli::type_clears, "type-clear", 0, "TYPE", Action::Append, ValueKind::Text,
                       "Clear a file type definition"));
    r.push_back(valued("after_context", &RgCli::after_context, "after-context", 'A', "NUM", Action::Set,
                       ValueKind::Usize, "Show NUM lines after each match"));
    r.push_back(valued("before_context", &RgCli::before_context, "before-context", 'B', "NUM", Action::Set,
                       ValueKind::Usize, "Show NUM lines before each match"));
    // Acts as a fallback for the two options above; derive uses it only for a side that has no
    // value of its own.
    r.push_back(valued("context", &RgCli::context, "context", 'C', "NUM", Action::Set, ValueKind::Usize,
                       "Show NUM lines before and after each match"));
    r.push_back(flag("line_number", &RgCli::line_number, "line-number", 'n', "Show line numbers"));
    // There are no overrides between this and the row above: derive lets the suppressing flag win
    // in whichever order they were given.
    r.push_back(flag("no_line_number", &RgCli::no_line_number, "no-line-number", 'N', "Suppress line numbers"));
    r.push_back(flag("column", &RgCli::column, "column", 0, "Show column numbers"));
    r.push_back(flag("byte_offset", &RgCli::byte_offset, "byte-offset", 'b',
                     "Show the zero-based byte offset for each result", {{"no_byte_offset"}}));
    r.push_back(flag("no_byte_offset", &RgCli::no_byte_offset, "no-byte-offset", 0, "Suppress byte offsets",
                     {.overrides = {"byte_offset"}, .hidden = true}));
    r.push_back(flag("with_filename", &RgCli::with_filename, "with-filename", 'H', "Print file paths with matches"));
    r.push_back(flag("no_filename", &RgCli::no_filename, "no-filename", 'I', "Suppress file paths with matches"));
    // When given together with the next option, derive drops this one.
    r.push_back(flag("files_with_matches", &RgCli::files_with_matches, "files-with-matches", 'l',
                     "Print only files containing matches"));
    r.push_back(flag("files_without_match", &RgCli::files_without_match, "files-without-match", 0,
                     "Print only files containing no matches"));
    // Together with --only-matching this turns into a count of single matches; see derive.
    r.push_back(flag("count", &RgCli::count, "count", 'c', "Print matching-line counts per file"));
    r.push_back(
        flag("count_matches", &RgCli::count_matches, "count-matches", 0, "Print individual match counts per file"));
    r.push_back(flag("only_matching", &RgCli::only_matching, "only-matching", 'o', "Print only matching spans"));
    // Bytes again, so the replacement is not required to be valid UTF-8. An absent option leaves
    // the field empty, which differs from replacing matches with nothing.
    r.push_back(valued("replacement", &RgCli::replacement, "replace", 'r', "REPLACEMENT", Action::Set, ValueKind::Bytes,
                       "Replace each printed match with REPLACEMENT"));
    // run refuses this together with the listing, count and quiet modes, and that check is not
    // expressed in the table.
    r.push_back(flag("json", &RgCli::json, "json", 0, "Emit rg-compatible JSON Lines messages", {{"no_json"}}));
    r.push_back(flag("no_json", &RgCli::no_json, "no-json", 0, "Disable JSON Lines output",
                     {.overrides = {"json"}, .hidden = true}));
    r.push_back(flag("quiet", &RgCli::quiet, "quiet", 'q', "Suppress normal output and exit on the first match"));
    r.push_back(flag("vimgrep", &RgCli::vimgrep, "vimgrep", 0, "Print every match in vimgrep format"));
    r.push_back(flag("null", &RgCli::null, "null", '0', "Print path names followed by NUL"));
    r.push_back(flag("null_data", &RgCli::null_data, "null-data", 0, "Use NUL as a line terminator"));
    r.push_back(flag("line_buffered", &RgCli::line_buffered, "line-buffered", 0,
                     "Flush output after every result record", {{"no_line_buffered"}}));
    r.push_back(flag("no_line_buffered", &RgCli::no_line_buffered, "no-line-buffered", 0,
                     "Restore block-buffered output", {.overrides = {"line_buffered"}, .hidden = true}));
    // Besides choosing the listing, this makes run treat the first positional argument as a path
    // instead of a pattern.
    r.push_back(flag("files", &RgCli::files, "files", 0, "Print files that would be searched"));
    r.push_back(flag("type_list", &RgCli::type_list, "type-list", 0, "Print all supported file types"));
    r.push_back(flag("no_messages", &RgCli::no_messages, "no-messages", 0, "Suppress file-open/read diagnostics"));
    r.push_back(flag("messages", &RgCli::messages, "messages", 0, "Re-enable diagnostics"));
    // The sort key is plain text and not a Choice, so an unknown key passes from_matches and is
    // left to the reader of the field.
    r.push_back(
        valued("sort", &RgCli::sort, "sort", 0, "SORTBY", Action::Set, ValueKind::Text, "Sort paths before searching"));
    r.push_back(valued("sortr", &RgCli::sortr, "sortr", 0, "SORTBY", Action::Set, ValueKind::Text,
                       "Sort paths descending before searching"));
    r.push_back(flag("sort_files", &RgCli::sort_files, "sort-files", 0, "Deprecated alias for --sort=path"));
    r.push_back(flag("no_sort_files", &RgCli::no_sort_files, "no-sort-files", 0, "Disable --sort-files"));
    r.push_back(flag("passthru", &RgCli::passthru, "passthru", 0, "Print both matching and non-matching lines",
                     {.aliases = {"passthrough"}}));
    r.push_back(flag("trim", &RgCli::trim, "trim", 0, "Trim leading ASCII whitespace from printed lines"));
    r.push_back(flag("no_trim", &RgCli::no_trim, "no-trim", 0, "Disable --trim"));
    r.push_back(valued("max_columns", &RgCli::max_columns, "max-columns", 'M', "NUM", Action::Set, ValueKind::Usize,
                       "Omit matching lines longer than this many bytes"));
    r.push_back(flag("max_columns_preview", &RgCli::max_columns_preview, "max-columns-preview", 0,
                     "Preview lines omitted by --max-columns"));
    r.push_back(flag("no_max_columns_preview", &RgCli::no_max_columns_preview, "no-max-columns-preview", 0,
                     "Disable --max-columns-preview"));
    // The options with a leading underscore in their ids are parsed and stored so that command
    // lines using them are accepted; derive reads none of them.
    r.push_back(valued("_color", &RgCli::_color, "color", 0, "WHEN", Action::Set, ValueKind::Text,
                       "Disable colors (accepted for CLI compatibility; output is plain text)"));
    r.push_back(valued("_colors", &RgCli::_colors, "colors", 0, "COLOR_SPEC", Action::Append, ValueKind::Text,
                       "Color style (accepted for CLI compatibility; output is plain text)"));
    r.push_back(flag("_heading", &RgCli::_heading, "heading", 0,
                     "Heading mode (accepted; non-TTY builtin output remains grep-like)"));
    r.push_back(flag("_no_heading", &RgCli::_no_heading, "no-heading", 0, "Disable heading mode"));
    r.push_back(flag("_pretty", &RgCli::_pretty, "pretty", 'p',
                     "Pretty output alias (accepted; colors/headings are not emitted)"));
    r.push_back(
        flag("_stats", &RgCli::_stats, "stats", 0, "Output aggregate stats (accepted; not emitted by this builtin)"));
    r.push_back(flag("_no_stats", &RgCli::_no_stats, "no-stats", 0, "Disable aggregate stats"));
    // Holds the pattern and the paths in one list, since only run can tell whether the first entry
    // is a pattern. That depends on other options, which may also come after it.
    r.push_back(valued("args", &RgCli::args, "", 0, "ARGS", Action::Positional, ValueKind::Bytes,
                       "Arguments: PATTERN followed by PATHs unless -e/-f/--files is used"));
    return r;
  }();
  return rows;
}

}  // namespace

std::vector<std::string> RgCli::field_ids() {
  std::vector<std::string> ids;
  for (const auto& row : option_table()) ids.push_back(row.arg_spec.id);
  return ids;
}

// The ids of the group and the added entries come from the same table and therefore cannot drift
// apart. The command is changed in place and returned for chaining.
args::Command& RgCli::augment_args(args::Command& cmd) {
  cmd.group("RgCli", field_ids());
  for (const auto& row : option_table()) cmd.arg(row.arg_spec);
  cmd.about(kRgAbout).version(kRgVersion);
  return cmd;
}

// Converts the parser's results row by row. The first value of an unexpected type ends the
// conversion with an error naming the option, and the half-filled record is dropped. Fields whose
// option was absent end up false, 0, empty or without a value.
Result<RgCli> RgCli::from_matches(args::Matches&& matches) {
  RgCli cli;
  for (const auto& row : option_table()) {
    const std::string& id = row.arg_spec.id;
    // Set from inside the visitor: a return there leaves only the lambda, so the failure has to be
    // carried out to the loop in this variable.
    bool ok = true;
    // The lambda is compiled once for each FieldRef alternative. The tests must be if constexpr,
    // because the assignments of the other branches would not compile for the field type at hand.
    std::visit(
        [&](auto member) {
          using Field = std::remove_reference_t<decltype(cli.*member)>;
          if constexpr (std::is_same_v<Field, bool>) {
            cli.*member = matches.contains(id);
          } else if constexpr (std::is_same_v<Field, std::uint8_t>) {
            cli.*member = matches.count(id);
          } else {
            auto values = matches.take_values(id);
            if constexpr (std::is_same_v<Field, std::vector<std::string>>) {
              for (auto& v : values) {
                // get_if gives null on a different type instead of throwing, so a row whose kind
                // does not fit its field becomes an ordinary error result.
                auto* s = std::get_if<std::string>(&v);
                if (!s) {
                  ok = false;
                  return;
                }
                (cli.*member).push_back(std::move(*s));
              }
            } else if (!values.empty()) {
              // A single-valued field takes the last value: if the parser passes on 2 and then 5,
              // the field becomes 5. With no values this branch is skipped and the optional stays
              // empty.
              auto& last = values.back();
              if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
                if (auto* s = std::get_if<std::string>(&last)) cli.*member = std::move(*s);
                else ok = false;
              } else if constexpr (std::is_same_v<Field, std::optional<std::uint64_t>>) {
                if (auto* n = std::get_if<std::uint64_t>(&last)) cli.*member = *n;
                else ok = false;
              } else if constexpr (std::is_same_v<Field, std::optional<RgEngine>>) {
                // The bound is tested before the cast, since a larger number would become an
                // RgEngine value that names no engine. 2 is the last position in the row's list of
                // choices; 3 is refused.
                if (auto* n = std::get_if<std::uint64_t>(&last); n && *n <= 2) cli.*member = static_cast<RgEngine>(*n);
                else ok = false;
              }
            }
          }
        },
        row.field);
    if (!ok) return fail("mismatched types for argument '{}'", id);
  }
  return cli;
}

// Settles options that imply or cancel each other once, so that the printing code can test a
// single flag. It only reads the record and cannot fail; unsuitable combinations such as JSON with
// counts are refused by run afterwards, partly on the values derived here.
RgRunOptions RgRunOptions::derive(const RgCli& cli) {
  RgRunOptions o;
  o.max_columns = cli.max_columns;
  o.replacement = cli.replacement;
  // A side's own option beats the shared one regardless of order: "-C 3 -A 1" gives 3 lines before
  // and 1 after. Presence is tested and not size, so "-A 0 -C 3" gives no lines after a match.
  o.before_context = cli.before_context.value_or(cli.context.value_or(0));
  o.after_context = cli.after_context.value_or(cli.context.value_or(0));
  // A column is shown with its line, so column and vimgrep switch line numbers on as well;
  // no_line_number still beats all three.
  o.line_number = (cli.line_number || cli.column || cli.vimgrep) && !cli.no_line_number;
  o.column = cli.column || cli.vimgrep;
  o.byte_offset = cli.byte_offset;
  // Counting with only_matching means counting matches and not lines, so "-c -o" sets this field.
  o.count_matches = cli.count_matches || (cli.count && cli.only_matching);
  // Depends on the line above and must follow it. At most one of the two count modes is on, even
  // when both options were given.
  o.count = cli.count && !o.count_matches;
  // Listing files with and without matches would contradict each other, so the second mode wins
  // and at most one of the fields is true.
  o.files_with_matches = cli.files_with_matches && !cli.files_without_match;
  o.files_without_match = cli.files_without_match;
  o.only_matching = cli.only_matching;
  o.quiet = cli.quiet;
  o.vimgrep = cli.vimgrep;
  o.passthru = cli.passthru;
  // The rows of trim and no_trim have no overrides, so the negative form is applied here and wins
  // in either order; the preview pair below works the same way.
  o.trim = cli.trim && !cli.no_trim;
  o.max_columns_preview = cli.max_columns_preview && !cli.no_max_columns_preview;
  o.null = cli.null;
  // Here the positive form wins: with both flags given, messages are shown.
  o.suppress_messages = cli.no_messages && !cli.messages;
  o.json = cli.json;
  return o;
}

// Makes a new Command for each call, while the rows behind it are shared. run parses with it and
// then passes the matches to from_matches, which relies on the same ids.
args::Command rg_command() {
  args::Command cmd("rg");
  RgCli::augment_args(cmd);
  return cmd;
}

}  // namespace ravlin::tovik::grep::rg
