/*
 * Takes one search command from its argument list to its exit code. Setup goes strictly in order:
 * arguments, derived options, patterns, paths, matcher; a failure in any of these returns 2 before
 * a path is searched. The path loop then sends each argument to the reader, file or directory
 * branch, all sharing one RunContext and so one output and one set of statistics. A path that
 * fails is reported and remembered while the loop goes on, and the exit code is worked out from
 * the matched and error flags at the end.
 */
#include "tovik/grep/rg.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "os/files.hpp"
#include "tovik/grep/decompress.hpp"
#include "tovik/grep/rg_io.hpp"
#include "tovik/grep/rg_settings.hpp"
#include "tovik/grep/rg_sink.hpp"
#include "utils/files.hpp"
#include "utils/lines.hpp"
#include "utils/parallel.hpp"
#include "utils/text.hpp"

namespace ravlin::tovik::grep::rg {
namespace {

constexpr std::string_view kStdinName = "<stdin>";

// Reads a whole input.
Result<std::string> read_all(ctx::InputStream& source) {
  std::string text;
  char buf[64 * 1024];
  while (true) {
    const std::size_t n = TRY(source.read(std::span<char>(buf, sizeof buf)));
    if (n == 0) break;
    // A read may fill only part of the buffer, so just the n bytes it delivered are added, and
    // only a count of 0 ends the loop.
    text.append(buf, n);
  }
  return text;
}

// One pattern per line; "\r\n" ends a line like "\n".
void append_lines(const std::string& text, std::vector<std::string>& out) {
  // The lines are views into text, which the caller drops soon after; emplace_back makes strings
  // of their own from them.
  for (const std::string_view line : utils::lines(text, utils::CarriageReturn::BeforeLineFeed)) out.emplace_back(line);
}

// The patterns of standard input ("-") or of a file, as UTF-8 text.
Result<std::string> read_pattern_file(const std::string& value) {
  std::string text;
  if (value == "-") {
    ctx::CtxStdin in;
    text = TRY(read_all(in));
  } else {
    // Relative names resolve through the command context, because the process's working directory
    // need not be the command's.
    const std::filesystem::path path = ctx::resolve(std::filesystem::path(value));
    auto read = utils::read_file(path);
    if (!read) return fail(utils::system_error_text(read.error(), path));
    text = std::move(*read);
  }
  // Checked on the whole text, so one bad byte rejects the entire pattern source and not just the
  // line it stands in.
  if (!utils::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// The tests run from strongest to weakest: no_filename beats even with_filename and vimgrep.
// Without such flags, two paths show names, a single regular file does not, and a single directory
// does. A path whose kind cannot be read counts as no directory here; execute_search reports it
// later.
bool shows_file_names(const RgCli& cli, const std::vector<std::string>& paths) {
  if (cli.no_filename) return false;
  if (cli.with_filename || cli.files_with_matches || cli.files_without_match || cli.vimgrep) return true;
  if (paths.size() > 1) return true;
  for (const auto& p : paths) {
    if (p == "-") continue;
    auto kind = file_kind(ctx::resolve(std::filesystem::path(p)));
    if (kind && *kind == FileKind::Directory) return true;
  }
  return false;
}

// Line-buffered output asks for every result as soon as it is found, which
// only a search on one thread gives.
std::size_t search_threads(const RgCli& cli, const RunConfig& config) {
  if (cli.line_buffered && !cli.no_line_buffered) return 1;
  if (config.threads != 0) return config.threads;
  return utils::hardware_threads();
}

int execute_search(const RgCli& cli, const RgRunOptions& options, const Matcher& matcher,
                   const MatcherFactory& same_matcher, const std::vector<std::string>& paths, RgOutput& out,
                   const utils::Clock& clock, const RunConfig& config, std::size_t threads) {
  // Two searchers are built because files found by a walk and inputs named by the user are
  // searched under different settings; the last argument tells build_searcher which is wanted.
  auto walk_searcher = build_searcher(cli, options, false);
  if (!walk_searcher) {
    eprint(walk_searcher.error().message());
    return 2;
  }
  auto explicit_searcher = build_searcher(cli, options, true);
  if (!explicit_searcher) {
    eprint(explicit_searcher.error().message());
    return 2;
  }
  SearchStats stats;
  // The initializers follow the member order of RunContext, so a member added there must be added
  // at the same place here. The nullptr is diagnostics: messages from this thread are written at
  // once. Most members are references to locals of this function and its caller, so run must not
  // outlive the call.
  RunContext run{cli,
                 options,
                 matcher,
                 *walk_searcher,
                 *explicit_searcher,
                 out,
                 stats,
                 clock,
                 shows_file_names(cli, paths),
                 threads,
                 nullptr,
                 &same_matcher,
                 config.git_folders};
  bool matched = false;
  bool error = false;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& arg = paths[i];
    // Under quiet a match already settles the result as 0, so the remaining paths cannot change
    // it.
    if (options.quiet && matched) break;
    if (i > 0 && ctx::is_cancelled()) {
      error = true;
      break;
    }
    if (arg == "-") {
      ctx::CtxStdin in;
      // The name is passed only when names are shown; unlike in process_file, JSON mode alone does
      // not add it.
      const std::optional<std::string> name = run.show_names ? std::optional<std::string>(std::string(kStdinName))
                                                             : std::nullopt;
      auto r = process_reader(run, in, *explicit_searcher, name);
      if (r) {
        matched = matched || *r;
      } else {
        if (!options.suppress_messages) eprint(fmt::format("rg: {}: {}", kStdinName, r.error().message()));
        error = true;
      }
    } else {
      const std::filesystem::path resolved = ctx::resolve(std::filesystem::path(arg));
      auto kind = file_kind(resolved);
      if (!kind) {
        report_path_error(options, utils::to_valid_utf8(arg), kind.error().message());
        error = true;
      } else if (*kind == FileKind::Regular) {
        const FileOutcome o = process_file(run, *explicit_searcher, resolved, arg);
        matched = matched || o.matched;
        error = error || o.error;
      } else if (*kind == FileKind::Directory) {
        const FileOutcome o = search_directory(run, arg, resolved);
        matched = matched || o.matched;
        error = error || o.error;
      }
    }
    if (ctx::is_cancelled()) {
      // Cancelling counts as an error, so an interrupted run without a match returns 2 and is not
      // mistaken for a complete search that found nothing.
      error = true;
      break;
    }
  }
  // A write that fails has nowhere else to be reported.
  if (options.json) (void)write_json_summary(out, stats);
  (void)out.flush();
  // Match and error are ranked differently in the two modes: with one matching file and one
  // unreadable file, a quiet run returns 0 and a normal run returns 2.
  if (options.quiet) return matched ? 0 : (error ? 2 : 1);
  return error ? 2 : (matched ? 0 : 1);
}

}  // namespace

Result<FileKind> file_kind(const std::filesystem::path& path) {
  const auto st = TRY(os::stat(path.c_str()));
  if (S_ISREG(st.st_mode)) return FileKind::Regular;
  if (S_ISDIR(st.st_mode)) return FileKind::Directory;
  // Pipes, sockets and devices end up here; execute_search neither searches nor reports them.
  return FileKind::Other;
}

void report_path_error(const RgRunOptions& options, std::string_view path, std::string_view error) {
  if (options.suppress_messages) return;
  eprint(fmt::format("rg: {}: {}", utils::to_valid_utf8(path), error));
}

void report_path_error(const RunContext& run, std::string_view path, std::string_view error) {
  if (run.options.suppress_messages) return;
  emit_diagnostic(run, fmt::format("rg: {}: {}", utils::to_valid_utf8(path), error));
}

void emit_diagnostic(const RunContext& run, std::string line) {
  if (run.diagnostics) {
    run.diagnostics->push_back(std::move(line));
  } else {
    eprint(line);
  }
}

// The sink lives for one input, so has_match speaks of that input alone. If the search fails,
// TRY_VOID returns before the statistics are added, and the caller gets the error even when
// matches were printed before it.
Result<bool> process_reader(RunContext& run, ctx::InputStream& source, const Searcher& searcher,
                            const std::optional<std::string>& printer_path) {
  if (run.options.json) {
    JsonSink sink(run.out, run.matcher, searcher, run.options.replacement, printer_path, run.clock);
    TRY_VOID(searcher.search(run.matcher, source, sink));
    run.stats.add(sink.stats());
    return sink.has_match();
  }
  RgSink sink(run.out, run.matcher, run.options, searcher, printer_path);
  TRY_VOID(searcher.search(run.matcher, source, sink));
  return sink.has_match();
}

FileOutcome process_file(RunContext& run, const Searcher& searcher, const std::filesystem::path& path,
                         const std::optional<std::string>& shown_path) {
  const std::string error_name = shown_path ? *shown_path : path.string();
  std::optional<Decompressor> decompressor;
  // Without a decompressor for this path the optional stays empty and the file is opened as it is,
  // so search_zip does not stop plain files from being searched.
  if (run.cli.search_zip && !run.cli.no_search_zip) decompressor = decompressor_for(path.native());
  // Both openers are brought to one stream type here, so that the error handling and the search
  // below need not know which of them was used.
  auto open_source = [&]() -> Result<std::unique_ptr<ctx::InputStream>> {
    if (decompressor) return TRY(DecompressSource::open(path.string(), *decompressor));
    return TRY(ctx::FdInput::open(path.string()));
  };
  auto source = open_source();
  if (!source) {
    report_path_error(run, error_name, source.error().message());
    return {false, true};
  }
  // Dropping the name affects only the printer; error_name was fixed above, so diagnostics still
  // say which file failed.
  const std::optional<std::string> printer_path = (run.show_names || run.options.json) ? shown_path : std::nullopt;
  auto matched = process_reader(run, **source, searcher, printer_path);
  if (!matched) {
    report_path_error(run, error_name, matched.error().message());
    return {false, true};
  }
  return {*matched, false};
}

int run(const std::vector<std::string>& args) { return run(args, utils::real_clock()); }

int run(const std::vector<std::string>& args, const utils::Clock& clock) { return run(args, clock, RunConfig{}); }

int run(const std::vector<std::string>& args, const utils::Clock& clock, const RunConfig& config) {
  // 1. Parse.
  const args::Command command = rg_command();
  auto parsed = command.parse(args);
  if (auto* err = std::get_if<args::ParseError>(&parsed)) {
    // Help and version texts arrive through the parser's error type as well, but they are the
    // requested output: they go to standard output with code 0, while real parse errors go to
    // standard error with code 2.
    if (err->is_help_or_version()) {
      ctx::CtxStdout out;
      // A write that fails has nowhere else to be reported.
      (void)ctx::write_all(out, err->text);
      (void)out.flush();
      return 0;
    }
    ctx::CtxStderr stderr_stream;
    // A write that fails has nowhere else to be reported.
    (void)stderr_stream.write(err->text);
    return 2;
  }
  auto filled = RgCli::from_matches(std::move(std::get<args::Matches>(parsed)));
  if (!filled) {
    ctx::CtxStderr stderr_stream;
    // A write that fails has nowhere else to be reported.
    (void)stderr_stream.write(fmt::format("error: {}\n", filled.error().message()));
    return 2;
  }
  RgCli& cli = *filled;

  // 2. Run settings.
  const RgRunOptions options = RgRunOptions::derive(cli);

  // 3. Summary modes have no JSON form.
  if (cli.json && (cli.files || cli.type_list || options.count_matches || options.count || cli.files_with_matches ||
                   cli.files_without_match || cli.quiet || cli.only_matching || cli.vimgrep)) {
    eprint("rg: --json cannot be combined with summary modes");
    return 2;
  }

  // 4. Output.
  ctx::CtxStdout target;
  RgOutput out(target, cli.line_buffered && !cli.no_line_buffered);

  // 5. Patterns.
  std::vector<std::string> patterns = cli.patterns;
  // Once patterns were read from "-", standard input is used up and must not become the default
  // input in step 7.
  bool stdin_consumed = false;
  for (const auto& file : cli.pattern_files) {
    auto text = read_pattern_file(file);
    if (!text) {
      if (file == "-") eprint(fmt::format("rg: -: {}", text.error().message()));
      else eprint(fmt::format("rg: {}: {}", utils::to_valid_utf8(file), text.error().message()));
      return 2;
    }
    if (file == "-") stdin_consumed = true;
    append_lines(*text, patterns);
  }

  // 6. Positional arguments.
  std::vector<std::string> paths;
  // The test looks at the options and not at the collected patterns. With an empty file given to
  // -f, "src" is still a path, and the run ends with 1 in step 10 instead of searching for "src".
  if (cli.files || cli.type_list || !cli.patterns.empty() || !cli.pattern_files.empty()) {
    paths = cli.args;
  } else {
    if (cli.args.empty()) {
      eprint("rg: required pattern missing");
      return 2;
    }
    patterns.push_back(utils::to_valid_utf8(cli.args.front()));
    paths.assign(cli.args.begin() + 1, cli.args.end());
  }

  // 7. Default path.
  if (paths.empty()) {
    // So "rg foo" searches standard input when the context says it is meant as input, and "."
    // otherwise. Listing files needs a directory, hence the test of cli.files.
    const bool use_stdin = !cli.files && !stdin_consumed && ctx::stdin_is_search_input();
    paths.push_back(use_stdin ? "-" : ".");
  }

  // 8, 9. Listing modes.
  if (cli.type_list) return list_types(cli, out);
  if (cli.files) return list_files(cli, paths, out, config.git_folders);

  // 10. Nothing to search for.
  if (patterns.empty()) return 1;

  // 11. Matcher.
  const bool want_pcre2 = cli.engine ? *cli.engine == RgEngine::Pcre2 : cli.pcre2;
  // An explicit engine outranks the pcre2 flag, which counts only when no engine was named. Auto
  // starts as false and turns true below if the default engine rejects the patterns.
  bool use_pcre2 = want_pcre2 && cli.engine != RgEngine::Auto;
  Result<std::unique_ptr<Matcher>> matcher = fail("no matcher");
  if (cli.engine == RgEngine::Auto) {
    matcher = build_default_matcher(patterns, cli);
    if (!matcher) {
      // This replaces the first error, so when both engines refuse a pattern the user sees the
      // PCRE2 message.
      matcher = build_pcre_matcher(patterns, cli);
      use_pcre2 = true;
    }
  } else if (use_pcre2) {
    matcher = build_pcre_matcher(patterns, cli);
  } else {
    matcher = build_default_matcher(patterns, cli);
  }
  if (!matcher) {
    eprint(fmt::format("rg: {}", matcher.error().message()));
    return 2;
  }
  // Search threads get matchers of their own: an engine's match cache is
  // shared by the threads that use one matcher.
  const MatcherFactory same_matcher = [&]() {
    // By now use_pcre2 is final, so every further matcher comes from the engine that accepted the
    // patterns. The captures are references to locals of run, which stay alive because the search
    // finishes before run returns.
    return use_pcre2 ? build_pcre_matcher(patterns, cli) : build_default_matcher(patterns, cli);
  };

  // 12. Search.
  return execute_search(cli, options, **matcher, same_matcher, paths, out, clock, config, search_threads(cli, config));
}

int run_in_scope(ctx::ScopeIo io, const std::vector<std::string>& args, const RunConfig& config) {
  return ctx::scope(std::move(io), [&] { return run(args, utils::real_clock(), config); });
}

}  // namespace ravlin::tovik::grep::rg
