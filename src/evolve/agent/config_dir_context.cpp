/*
 * Builds a sorted text listing of the configuration files below a folder, one path relative to the
 * repository per line. format_config_dir_context() checks the folder, works out the depth limit
 * and the set of files visible to git, and starts the recursive walk. For each folder,
 * collect_file_paths() gets the filtered entries and descends into subfolders. The path list and
 * its count are shared by the whole recursion, which is how the size limit holds across folders.
 */
#include "evolve/agent/config_dir_context.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "os/files.hpp"
#include "tovik/walker/listing.hpp"
#include "utils/lexical_path.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::agent::config_dir_context {

namespace {

namespace fs = std::filesystem;

// Matched exactly, including letter case. "README" and "Makefile" depend on this list because they
// have no extension; the other names would also pass by extension.
constexpr std::array<std::string_view, 7> kKeptNames = {"README",    "README.md",  "Makefile",   "home.nix",
                                                        "flake.nix", "flake.lock", "default.nix"};
constexpr std::array<std::string_view, 15> kKeptExtensions = {
    "nix", "md", "sh", "zsh", "txt", "json", "jsonc", "lock", "toml", "yaml", "yml", "png", "jpg", "gif", "svg"};

// The part of `path` below `root`, compared component by component.
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& root) {
  // Whole components are compared, so "/a/bc" does not count as below "/a/b".
  if (!utils::begins_with_components(path, root)) return std::nullopt;
  const auto path_parts = utils::path_components(path);
  fs::path rest;
  for (std::size_t i = utils::path_components(root).size(); i < path_parts.size(); ++i) rest /= path_parts[i];
  return rest;
}

// This text is both what is listed and what is looked up in the visible sets, so its form must
// match the keys there.
Result<std::string> relative_text(const fs::path& root, const fs::path& path) {
  auto rest = strip_prefix(path, root);
  if (!rest) return fail("failed to strip repo root prefix '{}' from '{}'", root.string(), path.string());
  std::string text = utils::to_valid_utf8(rest->native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool keeps_file(std::string_view raw_name) {
  if (std::find(kKeptNames.begin(), kKeptNames.end(), raw_name) != kKeptNames.end()) return true;
  const std::size_t dot = raw_name.rfind('.');
  // A name without a dot, or whose only dot comes first, has no extension and is refused.
  // "Notes.MD" passes because the extension is compared in lower case.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = raw_name.substr(dot + 1);
  if (!utils::is_valid_utf8(extension)) return false;
  const std::string lower = utils::ascii_lowercase(extension);
  return std::find(kKeptExtensions.begin(), kKeptExtensions.end(), lower) != kKeptExtensions.end();
}

// Collects the listed names of one directory with their kinds.
class Collector final : public tovik::walker::ListingSink {
 public:
  struct Listed {
    std::string raw_name;
    bool is_dir = false;
  };
  // Every kind other than Directory is stored as a non-directory, so it must later pass
  // keeps_file() and is never descended into.
  Result<bool> accept(const tovik::walker::ListedEntry& entry) override {
    listed.push_back(Listed{std::string(entry.name), entry.kind == tovik::walker::EntryKind::Directory});
    return false;
  }
  std::vector<Listed> listed;
};

}  // namespace

// A null visible turns the git filter off; the name filters still apply. Entries come back in the
// order they were read, and sorting is left to the caller.
Result<std::vector<DirEntryView>> collect_filtered_entries(const fs::path& repository_root, const fs::path& dir,
                                                           const gitignore::VisibleFiles* visible) {
  Collector collector;
  std::vector<char> buffer;
  auto listing = tovik::walker::read_dir_entries(dir.native(), false, buffer, collector);
  if (!listing) {
    return std::unexpected(
        Error(std::move(listing.error())).add_context(fmt::format("failed to read directory: {}", dir.string())));
  }
  std::vector<DirEntryView> entries;
  for (Collector::Listed& item : collector.listed) {
    const fs::path path = dir / item.raw_name;
    // Comes before the filters, so any entry outside the repository root fails the whole listing,
    // even one that would be skipped.
    const std::string relative = TRY(relative_text(repository_root, path));
    // "result" is the usual name of the link that a Nix build leaves behind. Hidden names and
    // "result" are dropped for files and folders alike.
    if (item.raw_name.starts_with('.') || item.raw_name == "result") continue;
    if (visible != nullptr) {
      const auto& known = item.is_dir ? visible->directories : visible->files;
      if (!known.contains(relative)) continue;
    }
    // Folders skip the name check, since their files are judged one by one during the descent.
    if (!item.is_dir && !keeps_file(item.raw_name)) continue;
    entries.push_back(DirEntryView{utils::to_valid_utf8(item.raw_name), path, item.is_dir});
  }
  return entries;
}

Result<void> collect_file_paths(const fs::path& repository_root, const fs::path& dir,
                                const gitignore::VisibleFiles* visible, std::size_t depth, std::size_t depth_limit,
                                std::vector<std::string>& paths, std::size_t& count) {
  std::vector<DirEntryView> entries = TRY(collect_filtered_entries(repository_root, dir, visible));
  // The order matters for more than looks: when the limit is reached, it decides which paths are
  // kept.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DirEntryView& a, const DirEntryView& b) { return a.file_name < b.file_name; });
  for (const DirEntryView& entry : entries) {
    if (count >= kMaxPaths) return {};
    if (!entry.is_dir) {
      paths.push_back(TRY(relative_text(repository_root, entry.path)));
      ++count;
      // The marker line is added once and not counted. Reaching the limit ends this loop, and the
      // check after the recursive call ends those of the callers.
      if (count == kMaxPaths) {
        paths.emplace_back(kTruncatedLine);
        return {};
      }
    } else if (depth < depth_limit) {
      TRY_VOID(collect_file_paths(repository_root, entry.path, visible, depth + 1, depth_limit, paths, count));
      if (count >= kMaxPaths) return {};
    }
  }
  return {};
}

Result<std::string> format_config_dir_context(const fs::path& repository_root, const fs::path& config_dir) {
  std::size_t depth_limit = kBaseDepthLimit;
  // Adds the folder's own depth in the repository: for "hosts/mac" the limit grows by 2. A folder
  // outside the root keeps the base limit.
  if (auto below = strip_prefix(config_dir, repository_root)) depth_limit += utils::path_components(*below).size();

  const auto st = os::stat(config_dir.c_str());
  if (!st) return fail("config_dir does not exist: {}", config_dir.string());
  if (!S_ISDIR(st->st_mode)) return fail("config_dir is not a directory: {}", config_dir.string());

  auto checker = TRY(gitignore::GitignoreChecker::create(repository_root));
  std::optional<gitignore::VisibleFiles> visible;
  // Without a checker, visible stays empty and the walk gets a null pointer, which switches the
  // git filter off.
  if (checker) visible = TRY(checker->visible_files());

  std::vector<std::string> paths;
  std::size_t count = 0;
  TRY_VOID(
      collect_file_paths(repository_root, config_dir, visible ? &*visible : nullptr, 0, depth_limit, paths, count));
  // Sorting by name within each folder is not the same as sorting whole paths. The walk gives
  // "a/x.nix" before "a-b.nix" because "a" sorts first, but as full paths "a-b.nix" comes first,
  // since '-' is below '/'.
  std::stable_sort(paths.begin(), paths.end());
  std::string text;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) text += '\n';
    text += paths[i];
  }
  return text;
}

}  // namespace ravlin::evolve::agent::config_dir_context
