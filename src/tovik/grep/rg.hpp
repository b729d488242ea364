#pragma once
// The in-process search command `rg`. It takes a grep-style argument list,
// searches files or the command's standard input, writes plain or JSON Lines
// results to the command context's standard output and diagnostics (each
// beginning "rg: ") to its standard error, and returns an exit code: 0 when
// something matched, 1 when nothing did, 2 after an error. It never touches
// the process's own streams or working directory: everything goes through
// the command context installed on the calling thread (tovik/ctx).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovik/ctx/ctx.hpp"
#include "tovik/grep/matcher.hpp"
#include "tovik/grep/rg_cli.hpp"
#include "tovik/grep/rg_json.hpp"
#include "tovik/grep/rg_output.hpp"
#include "tovik/grep/searcher.hpp"
#include "tovik/walker/types.hpp"
#include "utils/clock.hpp"

namespace ravlin::tovik::grep::rg {

// How a run may use the machine.
struct RunConfig {
  // Threads that search the files found below directory roots; 0 takes one
  // per hardware thread, 1 searches on the calling thread alone.
  std::size_t threads = 0;
  // Where git's user configuration (the global excludes file) is read from;
  // nothing reads only the repositories' own configuration.
  walker::GitConfigFolders git_folders;
};

// Runs the command with `args` (the first element is the program name).
int run(const std::vector<std::string>& args);
// As run(args), timing the JSON statistics with `clock`.
int run(const std::vector<std::string>& args, const utils::Clock& clock);
int run(const std::vector<std::string>& args, const utils::Clock& clock, const RunConfig& config);

// Installs a command context built from `io` on the calling thread for the
// length of one run, and returns the run's exit code.
int run_in_scope(ctx::ScopeIo io, const std::vector<std::string>& args, const RunConfig& config = {});

// Builds another matcher like the run's own.
using MatcherFactory = std::function<Result<std::unique_ptr<Matcher>>()>;

// What one search run shares with the code that searches its paths.
struct RunContext {
  const RgCli& cli;
  const RgRunOptions& options;
  const Matcher& matcher;
  const Searcher& walk_searcher;      // files found by walking a directory
  const Searcher& explicit_searcher;  // files named on the command line, standard input
  RgOutput& out;
  SearchStats& stats;  // fed by the JSON printer only
  const utils::Clock& clock;
  bool show_names = false;
  std::size_t threads = 1;  // searchers of walked files (1: the calling thread)
  // When set, diagnostics are collected here (one line each, without "\n")
  // instead of written: a search thread has no command context of its own.
  std::vector<std::string>* diagnostics = nullptr;
  // Search threads build their matchers with it (none: they share `matcher`).
  const MatcherFactory* same_matcher = nullptr;
  // Where walks read git's user configuration.
  walker::GitConfigFolders git_folders = {};
};

// Writes one diagnostic line for the run (see RunContext::diagnostics).
void emit_diagnostic(const RunContext& run, std::string line);

struct FileOutcome {
  bool matched = false;
  bool error = false;
};

// Searches one file with `searcher`; `shown_path` is the path printed for it
// (handed to the printer when file names are shown or in JSON mode) and the
// path its diagnostics name. Open, read and write errors are reported here.
FileOutcome process_file(RunContext& run, const Searcher& searcher, const std::filesystem::path& path,
                         const std::optional<std::string>& shown_path);

// Searches an opened input; `printer_path` names it in the output (none:
// printed without a path). Returns whether it matched.
Result<bool> process_reader(RunContext& run, ctx::InputStream& source, const Searcher& searcher,
                            const std::optional<std::string>& printer_path);

// "rg: <path>: <error>" on standard error unless messages are suppressed.
void report_path_error(const RgRunOptions& options, std::string_view path, std::string_view error);
// The same through the run's diagnostics.
void report_path_error(const RunContext& run, std::string_view path, std::string_view error);

// The directory branches of the run: the search below one directory root,
// and the listing modes. They live in rg_dirs.cpp.
FileOutcome search_directory(RunContext& run, const std::string& arg, const std::filesystem::path& root);

// What a path names, links followed; the system's text when it cannot tell.
enum class FileKind { Regular, Directory, Other };
Result<FileKind> file_kind(const std::filesystem::path& path);
int list_types(const RgCli& cli, RgOutput& out);
int list_files(const RgCli& cli, const std::vector<std::string>& paths, RgOutput& out,
               const walker::GitConfigFolders& user = {});

}  // namespace ravlin::tovik::grep::rg
