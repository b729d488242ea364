// The directory branches of `rg`: the search below a directory root (a
// streaming walk, or the collected list in descending path order) and the
// listing modes --files and --type-list.

#include <fmt/format.h>

#include "tovik/ctx/ctx.hpp"
#include "tovik/grep/rg.hpp"
#include "tovik/grep/rg_io.hpp"
#include "tovik/grep/rg_parallel.hpp"
#include "tovik/grep/rg_walk.hpp"
#include "tovik/walker/ignore.hpp"
#include "tovik/walker/request.hpp"
#include "utils/text.hpp"

namespace ravlin::tovik::grep::rg {

namespace {

namespace fs = std::filesystem;

// Hands the files of a streaming walk to the search, and the directories it
// cannot read to the diagnostics, in walk order.
class SearchVisitor final : public walker::InnerVisitor {
 public:
  // The path arguments are kept as views and the search by reference, so the caller's argument
  // string, walk request and search must all outlive the visitor.
  SearchVisitor(OrderedFileSearch& search, std::string_view arg, std::string_view root, bool suppress)
      : search_(search), arg_(arg), root_(root), suppress_(suppress) {}

  // Passes on the search's own stop state, which lets the walk end early once no further file is
  // needed.
  bool is_done() const override { return search_.done(); }

  void visit_file(const walker::WalkEntry& entry) override {
    // A link that is not followed is not a file to search.
    if (entry.kind != walker::EntryKind::File) return;
    // The entry's path is copied because the search takes its own string, along with the spelling
    // to show for it.
    search_.submit(std::string(entry.path), display_path(arg_, root_, entry.path));
  }

  // The error is submitted even when messages are suppressed, only without a text, so the search
  // still learns that something failed. Going through the search instead of eprint keeps the
  // diagnostic in its place among the files.
  void report_error(std::string_view path, const Error& error) override {
    std::optional<std::string> line;
    if (!suppress_)
      line = fmt::format("rg: {}: {}", utils::to_valid_utf8(display_path(arg_, root_, path)), error.message());
    search_.submit_error(std::move(line));
  }

 private:
  OrderedFileSearch& search_;
  std::string_view arg_;
  std::string_view root_;
  bool suppress_;
};

// Handles the descending order, which needs the complete list before the first file can be
// searched. Memory use therefore grows with the number of files, unlike in search_walked.
FileOutcome search_collected(RunContext& run, const std::string& arg, const fs::path& root) {
  auto files = collect_filtered_files(run.cli, root, run.git_folders);
  if (!files) {
    // A collection that fails because of cancellation stays silent; the returned outcome still
    // marks a failure.
    if (!run.options.suppress_messages && !ctx::is_cancelled()) eprint(files.error().message());
    return {false, true};
  }
  sort_paths_descending(*files);
  const std::string root_text = walker::normalize_components(root.string());
  OrderedFileSearch search(run, run.walk_searcher);
  bool cancelled = false;
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (search.done()) break;
    // Cancellation is not checked before the first file, so a search that is not already done
    // submits at least one file.
    if (i > 0 && ctx::is_cancelled()) {
      cancelled = true;
      break;
    }
    // The shown path must be computed before the next line moves the string out of the list.
    std::string shown = display_path(arg, root_text, (*files)[i]);
    search.submit(std::move((*files)[i]), std::move(shown));
  }
  // finish is reached on every way out of the loop, early stops included, and cancellation then
  // counts as an error in the outcome.
  FileOutcome o = search.finish(cancelled);
  o.error = o.error || cancelled;
  return o;
}

FileOutcome search_walked(RunContext& run, const std::string& arg, const fs::path& root) {
  auto walk = build_walk(run.cli, root, run.git_folders);
  if (!walk) {
    if (!run.options.suppress_messages) eprint(walk.error().message());
    return {false, true};
  }
  OrderedFileSearch search(run, run.walk_searcher);
  // The visitor's root is a view into the walk's request, so walk has to stay alive and unchanged
  // until the walk has ended.
  SearchVisitor visitor(search, arg, walk->request.root, run.options.suppress_messages);
  auto walked = walker::for_each_entry_with_heartbeat(walk->request, walk->filters, visitor);
  bool cancelled = false;
  if (!walked) {
    // Both conditions are needed: an interrupted walk without a cancelled context is reported
    // below like other walk errors.
    if (walker::is_interrupted(walked.error()) && ctx::is_cancelled()) {
      cancelled = true;
    } else {
      std::optional<std::string> line;
      if (!run.options.suppress_messages) line = fmt::format("rg: {}", walked.error().message());
      // Submitted rather than printed here, so that it comes after what the visitor has already
      // handed over.
      search.submit_error(std::move(line));
    }
  }
  FileOutcome o = search.finish(cancelled);
  o.error = o.error || cancelled;
  return o;
}

}  // namespace

FileOutcome search_directory(RunContext& run, const std::string& arg, const fs::path& root) {
  // Only a reverse sort by path needs the collected list. An unset sortr compares unequal to
  // "path", so it takes the streaming walk, as do the other sort keys.
  if (run.cli.sortr == "path") return search_collected(run, arg, root);
  return search_walked(run, arg, root);
}

// Prints one line per type definition; a type "c" with the globs "*.c" and "*.h" gives "c: *.c,
// *.h". Returns 0 on success and 2 when the types cannot be built or the output fails.
int list_types(const RgCli& cli, RgOutput& out) {
  auto builder = type_builder(cli);
  if (!builder) {
    eprint(builder.error().message());
    return 2;
  }
  std::string line;
  for (const FileTypeDef& def : builder->definitions()) {
    line = def.name + ": ";
    for (std::size_t i = 0; i < def.globs.size(); ++i) {
      if (i) line += ", ";
      line += def.globs[i];
    }
    line += '\n';
    if (auto w = out.write(line); !w) {
      eprint(fmt::format("rg: {}", w.error().message()));
      return 2;
    }
  }
  if (auto f = out.flush(); !f) {
    eprint(fmt::format("rg: {}", f.error().message()));
    return 2;
  }
  return 0;
}

// Lists the files under each argument without searching them. The result is 2 after any error,
// even if paths were printed, otherwise 0 if something was listed and 1 if nothing was.
int list_files(const RgCli& cli, const std::vector<std::string>& paths, RgOutput& out,
               const walker::GitConfigFolders& user) {
  const char separator = cli.null ? '\0' : '\n';
  bool printed = false;
  bool error = false;
  // A listing that cannot be written is a failure, not an empty listing.
  const auto emit = [&](std::string_view path) -> bool {
    auto w = out.write(path);
    if (w) w = out.write_byte(separator);
    if (!w) {
      eprint(fmt::format("rg: {}", w.error().message()));
      error = true;
      return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& arg = paths[i];
    // As in the search, the first argument is handled before cancellation is looked at.
    if (i > 0 && ctx::is_cancelled()) {
      error = true;
      break;
    }
    const fs::path resolved = ctx::resolve(fs::path(arg));
    auto kind = file_kind(resolved);
    if (!kind) {
      eprint(fmt::format("rg: {}: {}", utils::to_valid_utf8(arg), kind.error().message()));
      error = true;
      // An argument that cannot be examined does not end the listing; the remaining ones are still
      // tried.
      continue;
    }
    // A file named directly is printed as it was spelled, without passing through the filters.
    // Arguments that are neither regular files nor directories print nothing and are no error.
    if (*kind == FileKind::Regular) {
      if (!emit(arg)) break;
      printed = true;
    } else if (*kind == FileKind::Directory) {
      bool ok = true;
      Result<void> listed;
      if (cli.sortr == "path") {
        auto files = collect_filtered_files(cli, resolved, user);
        if (files) {
          sort_paths_descending(*files);
          const std::string root = walker::normalize_components(resolved.string());
          for (const auto& f : *files) {
            // A failed write leaves ok false, which also ends the loop over the arguments further
            // down.
            if (!(ok = emit(display_path(arg, root, f)))) break;
          }
          printed = printed || !files->empty();
        } else {
          listed = std::unexpected(files.error());
        }
      } else {
        // Printed as the listing goes: a large tree keeps no list of its own.
        // Each line is the argument's spelling, the relative path and the
        // separator, written at once.
        std::string prefix;
        // The placeholder "x" makes append_shown_path write whatever belongs between the argument
        // and a name. Removing that one character leaves the prefix shared by every path below
        // this directory.
        append_shown_path(prefix, arg, "x");
        prefix.pop_back();
        std::string line;
        listed = for_each_filtered_file(
            cli, resolved, user,
            [&](std::string_view, std::string_view relative) {
              // An empty relative path stands for the argument itself, so it is shown without the
              // prefix.
              if (relative.empty()) {
                line.assign(arg);
              } else {
                line.assign(prefix);
                line += relative;
              }
              line += separator;
              printed = true;
              if (auto w = out.write(line); !w) {
                eprint(fmt::format("rg: {}", w.error().message()));
                error = true;
                // Returning false asks the listing to stop, and ok carries the stop to the outer
                // loop.
                return ok = false;
              }
              return true;
            },
            false);
      }
      if (!listed) {
        // A cancelled listing ends quietly with the error status, while other failures are printed
        // and the next argument follows.
        error = true;
        if (ctx::is_cancelled()) break;
        eprint(listed.error().message());
        continue;
      }
      if (!ok) break;
    }
  }
  // The flush runs in every case, but its failure is printed only when no error was recorded
  // before; the status is 2 either way.
  if (auto f = out.flush(); !f && !error) {
    eprint(fmt::format("rg: {}", f.error().message()));
    error = true;
  }
  return error ? 2 : (printed ? 0 : 1);
}

}  // namespace ravlin::tovik::grep::rg
