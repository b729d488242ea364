/*
 * Decides which files below one root are searched, and how their paths are shown. build_walk turns
 * the command line into a walk request and a set of PathFilters; for_each_filtered_file runs the
 * request, puts the entries to the filters and hands the files that remain to a callback. Globs
 * and ignore files are matched against paths relative to the working directory, which are derived
 * from root and root_from_cwd, so both must be set before includes is called. The path helpers at
 * the end turn a found path back into the form the user typed.
 */
#include "tovik/grep/rg_walk.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "os/files.hpp"
#include "tovik/ctx/ctx.hpp"
#include "tovik/grep/args.hpp"
#include "tovik/walker/ignore.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace ravlin::tovik::grep::rg {

namespace fs = std::filesystem;

namespace {

// A lone "/" stays as it is, since an empty string would no longer name the root directory.
std::string without_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

// Where globs and ignore files are rooted: the working directory, without a
// leading "./".
std::string cwd_root() {
  std::string cwd = ctx::cwd().string();
  while (cwd.starts_with("./")) cwd.erase(0, 2);
  return cwd;
}

// The root's path relative to the working directory: "" for the working
// directory itself, the root (normalized) when it does not lie below it.
std::string root_relative_to_cwd(const fs::path& root) {
  // With /w as the working directory, /w/src/ gives "src" and /w gives "". A rel that is empty or
  // begins with ".." means the root lies elsewhere, so its own normalized path is used.
  const fs::path r = root.lexically_normal();
  const fs::path rel = r.lexically_relative(ctx::cwd().lexically_normal());
  if (rel.empty() || *rel.begin() == "..") {
    std::string s = without_trailing_slashes(r.generic_string());
    return s == "." ? std::string() : s;
  }
  std::string s = without_trailing_slashes(rel.generic_string());
  return s == "." ? std::string() : s;
}

// The file's text, or the system's words for why it does not read (a folder
// does not: "Is a directory (os error 21)").
Result<std::string> read_ignore_file(const std::string& value) {
  const fs::path path = ctx::resolve(fs::path(value));
  auto text = utils::read_file(path);
  if (!text) return fail(utils::system_error_text(text.error(), path));
  return std::move(*text);
}

bool within_limit(std::string_view path, std::optional<std::uint64_t> size, std::uint64_t limit) {
  // A size already collected by the walk saves a stat. A file whose stat fails counts as within
  // the limit and stays in the search.
  if (size) return *size <= limit;
  const auto st = os::stat(std::string(path).c_str());
  if (!st) return true;
  return static_cast<std::uint64_t>(st->st_size) <= limit;
}

}  // namespace

Result<std::uint64_t> parse_max_filesize(std::string_view value) {
  const std::string_view trimmed = utils::trim_unicode(value);
  if (trimmed.empty()) return fail("empty size");
  std::uint64_t multiplier = 1;
  std::string_view digits = trimmed;
  switch (trimmed.back()) {
    case 'K':
    case 'k':
      multiplier = 1024;
      break;
    case 'M':
    case 'm':
      multiplier = 1024 * 1024;
      break;
    case 'G':
    case 'g':
      multiplier = 1024 * 1024 * 1024;
      break;
    default:
      break;
  }
  // A multiplier other than 1 means that a suffix was seen, so "2K" is parsed as 2 and gives 2048.
  if (multiplier != 1) digits.remove_suffix(1);
  const auto parsed = args::parse_unsigned(digits);
  if (const auto* reason = std::get_if<std::string>(&parsed)) {
    return fail("invalid size {}: {}", debug_quoted(trimmed), *reason);
  }
  const std::uint64_t n = std::get<std::uint64_t>(parsed);
  // Dividing the maximum tests for overflow without causing one. A size too large to hold becomes
  // the maximum, which no file size can exceed.
  if (n != 0 && n > std::numeric_limits<std::uint64_t>::max() / multiplier) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return n * multiplier;
}

// With root /w/src and root_from_cwd "src", the path /w/src/a.c is cut to "a.c" and becomes
// "src/a.c", while the root itself becomes "src".
std::string PathFilters::relative_to_cwd(std::string_view path) const {
  std::string_view rest = path;
  if (rest.starts_with(root)) rest.remove_prefix(root.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (root_from_cwd.empty()) return std::string(rest);
  if (rest.empty()) return root_from_cwd;
  std::string out = root_from_cwd;
  if (!out.ends_with('/')) out += '/';
  out += rest;
  return out;
}

bool PathFilters::includes(std::string_view path, bool is_dir, std::optional<std::uint64_t> size) {
  const bool need_relative = (overrides && !overrides->empty()) || ignore_files;
  // Building the relative path allocates a string, so it is done only when globs or ignore files
  // will look at it.
  const std::string relative = need_relative ? relative_to_cwd(path) : std::string();
  if (overrides && !overrides->empty()) {
    switch (overrides->matched(relative, is_dir)) {
      // A whitelisting glob overrules ignore files and file types, but a file must still keep to
      // the size limit.
      case walker::IgnoreMatch::Whitelist:
        if (is_dir) return true;
        return !max_filesize || within_limit(path, size, *max_filesize);
      case walker::IgnoreMatch::Ignore:
        return false;
      case walker::IgnoreMatch::None:
        // Once there is a whitelist, a file that no glob names is left out. A directory goes on to
        // the next filter, since wanted files may lie below it.
        if (!is_dir && overrides->has_whitelist()) return false;
        break;
    }
  }
  if (ignore_files && ignore_files->matched_relative(relative, is_dir) == walker::IgnoreMatch::Ignore) return false;
  if (is_dir) return true;
  if (types && types->matched(path, false) == walker::IgnoreMatch::Ignore) return false;
  return !max_filesize || within_limit(path, size, *max_filesize);
}

Result<FileTypeBuilder> type_builder(const RgCli& cli) {
  FileTypeBuilder b;
  b.add_defaults();
  // Clearing comes after the defaults and before the additions, so a type both cleared and added
  // loses its default definition and keeps the new one.
  for (const auto& name : cli.type_clears) b.clear(name);
  for (const auto& def : cli.type_adds) {
    if (auto r = b.add_definition(def); !r)
      return fail(rephrased(r.error(), "rg: --type-add {}: {}", debug_quoted(def), r.error().message()));
  }
  for (const auto& name : cli.types) b.select(name);
  for (const auto& name : cli.type_nots) b.negate(name);
  return b;
}

Result<RgWalk> build_walk(const RgCli& cli, const fs::path& root, const walker::GitConfigFolders& user) {
  RgWalk walk;
  PathFilters& f = walk.filters;
  if (cli.max_filesize) {
    auto limit = parse_max_filesize(*cli.max_filesize);
    if (!limit) return fail(rephrased(limit.error(), "rg: {}", limit.error().message()));
    f.max_filesize = *limit;
  }
  if (!cli.globs.empty() || !cli.iglobs.empty()) {
    OverrideBuilder b;
    for (const auto& g : cli.globs) {
      if (auto r = b.add(g, cli.glob_case_insensitive); !r) {
        return fail(rephrased(r.error(), "rg: --glob {}: {}", debug_quoted(g), r.error().message()));
      }
    }
    for (const auto& g : cli.iglobs) {
      if (auto r = b.add(g, true); !r)
        return fail(rephrased(r.error(), "rg: --iglob {}: {}", debug_quoted(g), r.error().message()));
    }
    auto built = b.build();
    if (!built) return fail(rephrased(built.error(), "rg: {}", built.error().message()));
    f.overrides = std::move(*built);
  }
  if (!cli.ignore_files.empty()) {
    // All ignore files feed one matcher rooted at the working directory, which is why includes
    // hands it paths relative to that directory. The first file that cannot be read ends the whole
    // build.
    walker::GitignoreBuilder b(cwd_root());
    for (const auto& file : cli.ignore_files) {
      auto text = read_ignore_file(file);
      if (!text) return fail(rephrased(text.error(), "rg: {}: {}", utils::to_valid_utf8(file), text.error().message()));
      b.add_text(*text);
    }
    f.ignore_files = std::make_shared<const walker::Gitignore>(b.build());
  }
  if (!cli.types.empty() || !cli.type_nots.empty()) {
    FileTypeBuilder types = TRY(type_builder(cli));
    auto built = types.build();
    if (!built) return fail(rephrased(built.error(), "rg: {}", built.error().message()));
    f.types = std::move(*built);
  }

  walker::WalkRequest& r = walk.request;
  r.root = walker::normalize_components(root.string());
  walker::WalkOptions& o = r.options;
  o.max_depth = cli.max_depth.value_or(walker::kUnboundedDepth);
  // A root named on the command line is searched when it is a link to a
  // directory; links below it only with --follow.
  o.follow_links = (cli.follow && !cli.no_follow) ? walker::FollowLinks::Always : walker::FollowLinks::RootOnly;
  o.hidden = (cli.hidden || cli.unrestricted >= 2) && !cli.no_hidden;
  // One level of unrestricted turns ignore files off and two also let hidden files in, but an
  // explicit ignore flag turns ignore files on again.
  o.ignore_files = (cli.unrestricted == 0 && !cli.no_ignore) || cli.ignore;
  // Sizes are collected only when a limit needs them, so max_filesize has to be parsed before this
  // point.
  o.metadata = f.max_filesize ? walker::MetadataMode::Collect : walker::MetadataMode::Skip;
  o.sort_names = (cli.sort_files || cli.sort == "path") ? walker::NameSort::ByName : walker::NameSort::Unsorted;
  o.same_file_system = cli.one_file_system && !cli.no_one_file_system;
  o.errors = walker::ErrorMode::Report;
  o.git_folders = user;

  // This must be the same normalized text the walk starts from, because relative_to_cwd strips it
  // as a plain prefix.
  f.root = r.root;
  f.root_from_cwd = root_relative_to_cwd(root);
  return walk;
}

Result<void> for_each_filtered_file(const RgCli& cli, const fs::path& root, const walker::GitConfigFolders& user,
                                    const FileCallback& each, bool want_paths) {
  RgWalk walk = TRY(build_walk(cli, root, user));
  walk.request.use_cache = true;
  // A directory the filters reject takes its whole subtree with it, as in
  // the streaming search, where it is never entered.
  std::unordered_set<std::string> rejected_dirs;
  // Looks up each parent of the path, nearest first: for "a/b/c.txt" that is "a/b", then "a". It
  // depends on a directory being visited before its contents.
  const auto under_rejected = [&](std::string_view relative) {
    if (rejected_dirs.empty()) return false;
    std::size_t slash = relative.rfind('/');
    while (slash != std::string_view::npos && slash > 0) {
      if (rejected_dirs.contains(std::string(relative.substr(0, slash)))) return true;
      slash = relative.rfind('/', slash - 1);
    }
    return false;
  };
  const std::string& root_text = walk.request.root;
  // Without filters every entry is kept and needs no path of its own.
  const bool filtering = !walk.filters.keeps_everything();
  std::string path = root_text;  // reused: a large listing allocates no path of its own
  if (!path.empty() && !path.ends_with('/')) path += '/';
  const std::size_t prefix = path.size();
  auto listed = walker::for_each_collected(walk.request, [&](const walker::CollectedView& e) {
    if (e.kind == walker::EntryKind::Symlink) return true;
    const std::string_view relative = e.disk_relative_path;
    if (under_rejected(relative)) return true;
    const bool is_dir = e.kind == walker::EntryKind::Directory;
    if (!filtering && is_dir) return true;
    std::string_view entry_path;
    // An empty relative path stands for the root itself, which must not get the trailing slash
    // held in path.
    if (relative.empty()) {
      entry_path = root_text;
    } else if (filtering || want_paths) {
      // Cuts the buffer back to the root and appends this entry. The view is good only until the
      // next entry, so a callback that keeps the path must copy it, as collect_filtered_files
      // does.
      path.resize(prefix);
      path += relative;
      entry_path = path;
    }
    std::optional<std::uint64_t> size;
    if (e.size) size = static_cast<std::uint64_t>(*e.size);
    const bool kept = !filtering || walk.filters.includes(entry_path, is_dir, size);
    if (is_dir) {
      if (!kept) rejected_dirs.emplace(relative);
      return true;
    }
    // A rejected file lets the listing go on; for a kept one the callback's answer is passed to
    // the walker. Without want_paths the callback gets an empty path and has to work from
    // relative.
    return !kept || each(want_paths ? entry_path : std::string_view(), relative);
  });
  if (!listed) {
    // An interruption is reported as a cancellation only if the command context agrees; otherwise
    // the walker's own message is kept.
    if (walker::is_interrupted(listed.error()) && ctx::is_cancelled()) return fail("rg: cancelled");
    return fail(rephrased(listed.error(), "rg: {}", listed.error().message()));
  }
  return {};
}

Result<std::vector<std::string>> collect_filtered_files(const RgCli& cli, const fs::path& root,
                                                        const walker::GitConfigFolders& user) {
  std::vector<std::string> files;
  TRY_VOID(for_each_filtered_file(cli, root, user, [&](std::string_view path, std::string_view) {
    files.emplace_back(path);
    return true;
  }));
  return files;
}

void append_shown_path(std::string& out, std::string_view arg, std::string_view relative) {
  if (relative.empty()) {
    out += arg;
    return;
  }
  // An argument of "." adds no "./" in front, and "src" and "src/" both lead to "src/a.c".
  if (arg != ".") {
    out += arg;
    if (!arg.ends_with('/')) out += '/';
  }
  out += relative;
}

std::string display_path(std::string_view arg, std::string_view root, std::string_view entry) {
  std::string_view root_trimmed = root;
  while (root_trimmed.size() > 1 && root_trimmed.ends_with('/')) root_trimmed.remove_suffix(1);
  // The prefix must end at a component boundary, so root /w/src does not claim /w/src2/a.c, which
  // is returned unchanged. A root of "/" ends in its own slash and needs no further one.
  if (!entry.starts_with(root_trimmed) ||
      (entry.size() > root_trimmed.size() && entry[root_trimmed.size()] != '/' && !root_trimmed.ends_with('/'))) {
    return std::string(entry);
  }
  std::string_view rest = entry.substr(root_trimmed.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::string out;
  append_shown_path(out, arg, rest);
  return out;
}

void sort_paths_descending(std::vector<std::string>& paths) {
  // Paths compare component by component, not as plain text: "a/b" sorts before "a-b" because "a"
  // is less than "a-b", although '-' is less than '/'. In descending order "a-b" therefore comes
  // first. Converting once up front avoids building paths in every comparison.
  std::vector<fs::path> keyed(paths.begin(), paths.end());
  std::sort(keyed.begin(), keyed.end(), [](const fs::path& a, const fs::path& b) { return b.compare(a) < 0; });
  for (std::size_t i = 0; i < keyed.size(); ++i) paths[i] = std::move(keyed[i]).string();
}

}  // namespace ravlin::tovik::grep::rg
