#pragma once
// How `rg` walks a directory root: the walker request built from the command
// line, the filters a walked path passes (override globs, explicit ignore
// files, file types, the size limit), the path shown for a walked file, and
// the filtered listing of a root. Every error text returned here already
// begins with "rg: ".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/grep/file_types.hpp"
#include "tovik/grep/overrides.hpp"
#include "tovik/grep/rg_cli.hpp"
#include "tovik/walker/gitignore.hpp"
#include "tovik/walker/request.hpp"
#include "utils/text.hpp"

namespace ravlin::tovik::grep::rg {

// The decision for one walked path (files found by walking only; files named
// on the command line are never filtered).
class PathFilters final : public walker::PathFilter {
 public:
  std::optional<std::uint64_t> max_filesize;
  std::optional<OverrideMatcher> overrides;
  std::shared_ptr<const walker::Gitignore> ignore_files;
  std::optional<FileTypeMatcher> types;

  // The walked root (the walker's entry paths begin with it) and the root's
  // path relative to the working directory, where globs and ignore files are
  // rooted ("" when the root is the working directory itself).
  std::string root;
  std::string root_from_cwd;

  // `path` is a walker entry path: the root followed by the entry's names.
  bool includes(std::string_view path, bool is_dir, std::optional<std::uint64_t> size) override;

  // Whether every path is included (no filter of any kind).
  bool keeps_everything() const {
    return !max_filesize && (!overrides || overrides->empty()) && !ignore_files && !types;
  }

  // The path relative to the working directory, as globs see it.
  std::string relative_to_cwd(std::string_view path) const;
};

struct RgWalk {
  walker::WalkRequest request;
  PathFilters filters;
};

// "1K" is 1024 bytes, "3M" 3·2^20, "2G" 2^31; a product beyond 64 bits is the
// largest value. Errors: "empty size", "invalid size \"x\": <reason>".
Result<std::uint64_t> parse_max_filesize(std::string_view value);

using utils::debug_quoted;

// The walk of one directory root. The request's root is `root` with empty and
// "." components dropped ("<cwd>/." walks as "<cwd>"), so that ignore files
// of the folders above it see the paths they expect; walked paths begin with
// it. `user` is where git's user configuration is read from.
Result<RgWalk> build_walk(const RgCli& cli, const std::filesystem::path& root,
                          const walker::GitConfigFolders& user = {});

// Called with a file's path (beginning with the request's root; empty when
// the caller asked for relative paths only) and its path relative to the
// root; false stops the listing.
using FileCallback = std::function<bool(std::string_view path, std::string_view relative)>;

// Hands every file below `root` that passes the filters to `each`, in the
// walker's order, through the walker's scan cache. An interrupted walk of a
// cancelled run gives "rg: cancelled". Without `want_paths` only the
// relative paths are handed out.
Result<void> for_each_filtered_file(const RgCli& cli, const std::filesystem::path& root,
                                    const walker::GitConfigFolders& user, const FileCallback& each,
                                    bool want_paths = true);

// The paths for_each_filtered_file hands out, in its order.
Result<std::vector<std::string>> collect_filtered_files(const RgCli& cli, const std::filesystem::path& root,
                                                        const walker::GitConfigFolders& user = {});

// The built-in types with the command line's clears, additions, selections
// and negations applied.
Result<FileTypeBuilder> type_builder(const RgCli& cli);

// The path shown for a walked entry: relative to the root and spelled after
// the argument that named it ("." shows no leading "./").
std::string display_path(std::string_view arg, std::string_view root, std::string_view entry);
// Appends the path shown for the entry at `relative` below the root that the
// argument `arg` names ("" is the root itself).
void append_shown_path(std::string& out, std::string_view arg, std::string_view relative);

// Descending path order, comparing whole components.
void sort_paths_descending(std::vector<std::string>& paths);

}  // namespace ravlin::tovik::grep::rg
