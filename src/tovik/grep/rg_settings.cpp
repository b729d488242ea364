/*
 * Translates command-line flags into searcher and matcher settings, settling contradicting flags
 * here so that each setting gets one value. Both matcher builders go through matcher_config and so
 * read the flags alike, while build_searcher fails when the encoding label is rejected.
 */
#include "tovik/grep/rg_settings.hpp"

namespace ravlin::tovik::grep::rg {

Result<Searcher> build_searcher(const RgCli& cli, const RgRunOptions& options, bool explicit_path) {
  SearcherConfig c;
  c.line_terminator = cli.null_data ? '\0' : '\n';
  c.crlf = !cli.null_data && cli.crlf && !cli.no_crlf;
  // The first rule that holds wins: text or NUL-separated data turns detection off even for a file
  // named on the command line.
  if (cli.text || cli.null_data) c.binary = BinaryDetection::None;
  else if (cli.binary || explicit_path || cli.unrestricted >= 3) c.binary = BinaryDetection::Convert;
  else c.binary = BinaryDetection::Quit;
  c.invert_match = cli.invert_match;
  c.passthru = cli.passthru;
  c.multiline = cli.multiline;
  c.before_context = options.before_context;
  c.after_context = options.after_context;
  // Lines are counted for column, vimgrep and JSON output too, even when line_number is off.
  c.line_numbers = options.line_number || options.column || options.vimgrep || options.json;
  c.max_count = cli.max_count;
  if (cli.encoding) {
    auto enc = encoding_from_label(*cli.encoding);
    if (!enc) return fail(rephrased(enc.error(), "rg: {}", enc.error().message()));
    c.encoding = *enc;
  }
  return Searcher(std::move(c));
}

MatcherConfig matcher_config(const RgCli& cli) {
  MatcherConfig m;
  // case_sensitive beats both other flags, and ignore_case beats smart_case.
  if (cli.ignore_case && !cli.case_sensitive) m.case_mode = CaseMode::Insensitive;
  else if (cli.smart_case && !cli.ignore_case && !cli.case_sensitive) m.case_mode = CaseMode::Smart;
  else m.case_mode = CaseMode::Sensitive;
  m.line = cli.line_regexp;
  m.word = cli.word_regexp && !cli.line_regexp;
  m.fixed_strings = cli.fixed_strings && !cli.no_fixed_strings;
  m.unicode = !cli.no_unicode;
  m.multiline = cli.multiline;
  m.dotall = cli.multiline_dotall;
  m.crlf = cli.crlf && !cli.no_crlf && !cli.null_data;
  m.null_data = cli.null_data;
  return m;
}

Result<std::unique_ptr<Matcher>> build_default_matcher(const std::vector<std::string>& patterns, const RgCli& cli) {
  return grep::build_default_matcher(patterns, matcher_config(cli));
}

Result<std::unique_ptr<Matcher>> build_pcre_matcher(const std::vector<std::string>& patterns, const RgCli& cli) {
  return grep::build_pcre2_matcher(patterns, matcher_config(cli));
}

}  // namespace ravlin::tovik::grep::rg
