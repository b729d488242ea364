#include "git/worktree_scan.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "git/diff_options.hpp"
#include "os/files.hpp"
#include "utils/files.hpp"
#include "utils/parallel.hpp"
#include "utils/text.hpp"

namespace ravlin::git {

namespace {

// Below this many index entries one thread does the whole pass: starting
// threads would cost more than it saves.
constexpr std::size_t kParallelEntries = 2048;
constexpr std::size_t kEntriesPerTask = 256;

struct Timestamp {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const Timestamp&) const = default;
};

Timestamp modified_at(const struct stat& st) {
  const timespec t = os::modification_time(st);
  return {t.tv_sec, t.tv_nsec};
}

Timestamp changed_at(const struct stat& st) {
  const timespec t = os::status_change_time(st);
  return {t.tv_sec, t.tv_nsec};
}

bool same_time(const git_index_time& recorded, const Timestamp& now) {
  return recorded.seconds == static_cast<std::int32_t>(now.seconds) &&
         recorded.nanoseconds == static_cast<std::uint32_t>(now.nanoseconds);
}

// The folder of the entries a chunk of the pass is looking at, open so that
// each entry is looked up by its name alone (index entries come in path
// order: the entries of one folder follow each other).
class FolderCursor {
 public:
  explicit FolderCursor(const std::string& root) : root_(root) {}

  // The folder's descriptor (-1 when it cannot be opened) and the entry's
  // name in it.
  std::pair<int, const char*> locate(const char* path) {
    const std::string_view p(path);
    const std::size_t slash = p.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
    if (!open_ || folder != folder_) {
      fd_.reset();
      folder_.assign(folder);
      scratch_.assign(root_);
      scratch_.append(folder);
      fd_ = os::open(scratch_.c_str(), O_RDONLY | O_DIRECTORY).value_or(os::Descriptor());
      open_ = true;
    }
    return {fd_.get(), path + folder.size()};
  }

 private:
  const std::string& root_;
  std::string folder_;
  std::string scratch_;
  os::Descriptor fd_;
  bool open_ = false;
};

// True unless the file is exactly what the index recorded: same kind and
// mode, size, times, inode and owner, and modified before the index was
// written (a file changed in the same instant as the index cannot be judged
// by its metadata).
bool entry_may_differ(FolderCursor& folders, const git_index_entry* entry, const Timestamp& index_written) {
  if (GIT_INDEX_ENTRY_STAGE(entry) != 0 || (entry->flags & GIT_INDEX_ENTRY_VALID) != 0) return true;
  if ((entry->flags_extended & (GIT_INDEX_ENTRY_INTENT_TO_ADD | GIT_INDEX_ENTRY_SKIP_WORKTREE)) != 0) return true;
  if (entry->mode == GIT_FILEMODE_COMMIT) return true;
  const auto [folder, name] = folders.locate(entry->path);
  if (folder < 0) return true;
  const auto found = os::fstatat(folder, name, AT_SYMLINK_NOFOLLOW);
  if (!found) return true;
  const struct stat& st = *found;
  if (S_ISLNK(st.st_mode)) {
    if (entry->mode != GIT_FILEMODE_LINK) return true;
  } else if (S_ISREG(st.st_mode)) {
    const bool executable = (st.st_mode & 0111) != 0;
    if (entry->mode != (executable ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB)) return true;
  } else {
    return true;
  }
  const Timestamp modified = modified_at(st);
  return static_cast<std::uint32_t>(st.st_size) != entry->file_size || !same_time(entry->mtime, modified) ||
         !same_time(entry->ctime, changed_at(st)) || static_cast<std::uint32_t>(st.st_ino) != entry->ino ||
         st.st_uid != entry->uid || st.st_gid != entry->gid || modified >= index_written;
}

bool is_directory(const std::string& root, const std::string& rel, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  const auto st = os::lstat((root + rel).c_str());
  return st && S_ISDIR(st->st_mode);
}

// The tracked paths in byte order, each once or more.
class TrackedPaths {
 public:
  explicit TrackedPaths(const std::vector<git_index_entry>& entries) {
    paths_.reserve(entries.size());
    for (const git_index_entry& e : entries) paths_.emplace_back(e.path);
    // git writes them in this order; libgit2 keeps them in another when it
    // ignores case.
    if (!std::is_sorted(paths_.begin(), paths_.end())) std::sort(paths_.begin(), paths_.end());
  }

  bool has_file(std::string_view path) const { return std::binary_search(paths_.begin(), paths_.end(), path); }

  // Whether a tracked path lies under the folder (given with its "/").
  bool has_folder(std::string_view folder) const {
    const auto it = std::lower_bound(paths_.begin(), paths_.end(), folder);
    return it != paths_.end() && it->starts_with(folder);
  }

  // Every folder holding tracked paths, each once and ending in "/" (the
  // top one is ""): the paths under a folder follow each other, so a folder
  // is new where the path before lies outside it.
  std::vector<std::string> folders() const {
    std::vector<std::string> out{""};
    std::string_view previous;
    for (const std::string_view path : paths_) {
      for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        const std::string_view folder = path.substr(0, slash + 1);
        if (!previous.starts_with(folder)) out.emplace_back(folder);
      }
      previous = path;
    }
    return out;
  }

 private:
  std::vector<std::string_view> paths_;
};

// A folder with more entries than this that the index does not know is
// listed as one path, not entry by entry: it may be an ignored one, which
// libgit2 passes over whole.
constexpr std::size_t kMaxListedNewEntries = 1024;

// A folder that the index does not know, as the paths libgit2 is to look at:
// its files, and its subfolders (each with its "/", walked whole), so that
// the files of one large new folder can be looked at in several parts; the
// folder itself (with its "/") when it holds a repository of its own, has
// too many entries or cannot be read.
void list_new_folder(const std::string& root, const std::string& folder, std::vector<std::string>& out) {
  auto dir = os::Directory::open((root + folder).c_str());
  if (!dir) {
    out.push_back(folder);
    return;
  }
  std::vector<std::string> entries;
  bool whole = false;
  // A listing that fails part way is taken as far as it came, as a plain
  // readdir loop takes it.
  while (const auto ent = dir->next().value_or(std::nullopt)) {
    const std::string_view name(ent->name);
    if (name == "." || name == "..") continue;
    if (name == ".git" || entries.size() == kMaxListedNewEntries) {
      whole = true;
      break;
    }
    std::string rel = folder + std::string(name);
    if (is_directory(root, rel, ent->type)) rel.push_back('/');
    entries.push_back(std::move(rel));
  }
  if (whole) {
    out.push_back(folder);
    return;
  }
  for (auto& entry : entries) out.push_back(std::move(entry));
}

// The entries of one folder holding tracked files that need a closer look:
// names the index does not know (a folder as "name/"), a tracked file that
// became a folder, and a folder of tracked files that became a file or a
// link.
void list_new_entries(const std::string& root, const std::string& folder, const TrackedPaths& tracked,
                      std::vector<std::string>& out) {
  auto dir = os::Directory::open((root + folder).c_str());
  if (!dir) return;  // gone or replaced: its entries are flagged already
  std::string rel;
  while (const auto ent = dir->next().value_or(std::nullopt)) {
    const std::string_view name(ent->name);
    if (name == "." || name == "..") continue;
    if (folder.empty() && name == ".git") continue;
    rel.assign(folder);
    rel.append(name);
    rel.push_back('/');
    const bool tracked_folder = tracked.has_folder(rel);
    rel.pop_back();
    if (tracked_folder) {
      if (!is_directory(root, rel, ent->type)) {  // replaced by a file or a link
        out.push_back(rel);
        out.push_back(rel + "/");
      }
    } else if (tracked.has_file(rel)) {
      if (is_directory(root, rel, ent->type)) out.push_back(rel + "/");
    } else if (is_directory(root, rel, ent->type)) {
      list_new_folder(root, rel + "/", out);
    } else {
      out.push_back(rel);
    }
  }
}

// git's variable-length number of index version 4 (each byte adds 1 before
// the next 7 bits); none when it runs past `end` or overflows.
std::optional<std::size_t> varint(const unsigned char*& p, const unsigned char* end) {
  if (p == end) return std::nullopt;
  unsigned char c = *p++;
  std::size_t value = c & 127U;
  while ((c & 128U) != 0) {
    if (p == end || value >= (std::size_t{1} << (sizeof(std::size_t) * 8 - 8))) return std::nullopt;
    c = *p++;
    value = ((value + 1) << 7) | (c & 127U);
  }
  return value;
}

// The folders of a "TREE" extension, each "<name>\0<entries> <subfolders>\n"
// and the id unless <entries> is -1; empty at anything unexpected (the
// folders must make one tree, each followed by as many as it says).
std::vector<CachedTree> parse_cached_trees(std::string_view data) {
  std::vector<CachedTree> trees;
  std::size_t expected = 1;  // folders still to come
  while (!data.empty()) {
    const std::size_t nul = data.find('\0');
    const std::size_t space = data.find(' ', nul);
    const std::size_t newline = data.find('\n', space);
    if (newline == std::string_view::npos || expected == 0) return {};
    CachedTree& tree = trees.emplace_back();
    tree.name = data.substr(0, nul);
    if (tree.name.empty() != (trees.size() == 1) || tree.name.find('/') != std::string::npos) return {};
    long long entries = 0;
    const std::string_view counts[] = {data.substr(nul + 1, space - nul - 1),
                                       data.substr(space + 1, newline - space - 1)};
    const auto number = [](std::string_view text, auto& value) {
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      return ec == std::errc() && end == text.data() + text.size();
    };
    if (!number(counts[0], entries) || !number(counts[1], tree.subfolders) || tree.subfolders > data.size()) return {};
    data.remove_prefix(newline + 1);
    if (entries >= 0) {
      if (data.size() < GIT_OID_RAWSZ) return {};
      std::memcpy(tree.id.emplace().id, data.data(), GIT_OID_RAWSZ);
      data.remove_prefix(GIT_OID_RAWSZ);
    }
    expected = expected - 1 + tree.subfolders;
  }
  if (expected != 0) return {};
  return trees;
}

// The entries of an index file (versions 2 to 4) and its cache of tree ids
// (of its other extensions none is needed), their paths kept in `paths`
// (never grown afterwards), each ending in a NUL; none at anything
// unexpected in the entries.
std::optional<std::vector<git_index_entry>> parse_index(std::string_view file, std::vector<char>& paths,
                                                        std::vector<CachedTree>& cached_trees) {
  constexpr std::size_t kHeader = 12;
  constexpr std::size_t kFixed = 62;  // the fields before the path (or the extended flags)
  constexpr std::uint16_t kExtended = 0x4000;
  constexpr std::uint16_t kNameMask = 0x0fff;
  if (file.size() < kHeader + GIT_OID_RAWSZ || file.substr(0, 4) != "DIRC") return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(file.data());
  const unsigned char* end = p + file.size() - GIT_OID_RAWSZ;  // before the checksum
  const auto big_endian32 = [&](const unsigned char* at) {
    return static_cast<std::uint32_t>(utils::big_endian(file, static_cast<std::size_t>(at - p), 4));
  };
  const auto big_endian16 = [&](const unsigned char* at) {
    return static_cast<std::uint16_t>(utils::big_endian(file, static_cast<std::size_t>(at - p), 2));
  };
  const std::uint32_t version = big_endian32(p + 4);
  const std::uint32_t count = big_endian32(p + 8);
  if (version < 2 || version > 4 || count > file.size() / kFixed) return std::nullopt;
  std::vector<git_index_entry> entries(count);
  std::vector<std::size_t> starts(count);
  std::string path;  // the previous entry's, which version 4 paths start from
  const unsigned char* at = p + kHeader;
  for (std::size_t i = 0; i < count; ++i) {
    git_index_entry& e = entries[i];
    if (static_cast<std::size_t>(end - at) < kFixed) return std::nullopt;
    e.ctime = {static_cast<std::int32_t>(big_endian32(at)), big_endian32(at + 4)};
    e.mtime = {static_cast<std::int32_t>(big_endian32(at + 8)), big_endian32(at + 12)};
    e.dev = big_endian32(at + 16);
    e.ino = big_endian32(at + 20);
    e.mode = big_endian32(at + 24);
    e.uid = big_endian32(at + 28);
    e.gid = big_endian32(at + 32);
    e.file_size = big_endian32(at + 36);
    std::memcpy(e.id.id, at + 40, GIT_OID_RAWSZ);
    e.flags = big_endian16(at + 60);
    std::size_t fixed = kFixed;
    if ((e.flags & kExtended) != 0) {
      if (version < 3 || static_cast<std::size_t>(end - at) < kFixed + 2) return std::nullopt;
      e.flags_extended = big_endian16(at + kFixed);
      fixed += 2;
    }
    const unsigned char* name = at + fixed;
    if (version == 4) {
      // The bytes to drop from the end of the previous path, then the rest.
      const auto strip = varint(name, end);
      if (!strip || *strip > path.size()) return std::nullopt;
      path.resize(path.size() - *strip);
    } else {
      path.clear();
    }
    const auto* nul = static_cast<const unsigned char*>(std::memchr(name, '\0', static_cast<std::size_t>(end - name)));
    if (nul == nullptr) return std::nullopt;
    const auto length = static_cast<std::size_t>(nul - name);
    if (version == 4) {
      at = nul + 1;
    } else {
      // The length the flags give, unless it is too long for them, and the
      // entry padded with NULs to a multiple of 8 bytes.
      const std::size_t named = e.flags & kNameMask;
      if (named != kNameMask && named != length) return std::nullopt;
      const std::size_t size = (fixed + length + 8) & ~std::size_t{7};
      if (static_cast<std::size_t>(end - at) < size) return std::nullopt;
      at += size;
    }
    path.append(reinterpret_cast<const char*>(name), length);
    starts[i] = paths.size();
    paths.insert(paths.end(), path.c_str(), path.c_str() + path.size() + 1);
  }
  for (std::size_t i = 0; i < count; ++i) entries[i].path = paths.data() + starts[i];
  // The extensions: a signature of 4 bytes and a size of 4, then the data.
  while (end - at >= 8) {
    const std::size_t size = big_endian32(at + 4);
    if (size > static_cast<std::size_t>(end - at) - 8) break;
    const std::string_view data(reinterpret_cast<const char*>(at) + 8, size);
    if (std::memcmp(at, "TREE", 4) == 0) cached_trees = parse_cached_trees(data);
    at += 8 + size;
  }
  return entries;
}

}  // namespace

std::optional<WorktreeScan> WorktreeScan::of_index_file(std::string root, const std::filesystem::path& index_file) {
  // The file's time is taken before it is read: should the file be
  // replaced meanwhile, the older time only makes more files too recent to
  // be judged by their metadata.
  if (root.empty()) return std::nullopt;
  const auto st = os::stat(index_file.c_str());
  if (!st) return std::nullopt;
  auto bytes = utils::read_file(index_file);
  if (!bytes) return std::nullopt;
  WorktreeScan scan;
  auto entries = parse_index(*bytes, scan.paths_, scan.cached_trees_);
  if (!entries) return std::nullopt;
  scan.root_ = std::move(root);
  const Timestamp written = modified_at(*st);
  scan.index_seconds_ = written.seconds;
  scan.index_nanoseconds_ = written.nanoseconds;
  scan.entries_ = std::move(*entries);
  const auto by_path = [](const git_index_entry& a, const git_index_entry& b) {
    return std::strcmp(a.path, b.path) < 0;
  };
  if (!std::is_sorted(scan.entries_.begin(), scan.entries_.end(), by_path)) scan.cached_trees_.clear();
  auto& checksum = scan.checksum_.emplace();
  std::memcpy(checksum.data(), bytes->data() + bytes->size() - checksum.size(), checksum.size());
  return scan;
}

std::span<const git_index_entry> WorktreeScan::entries_under(std::string_view prefix) const {
  const auto first = std::lower_bound(
      entries_.begin(), entries_.end(), prefix,
      [](const git_index_entry& e, std::string_view p) { return std::string_view(e.path) < p; });
  auto last = first;
  while (last != entries_.end() && std::string_view(last->path).starts_with(prefix)) ++last;
  return {first, last};
}

bool WorktreeScan::read_from(git_index* index) const {
  const git_oid* id = git_index_checksum(index);
  return checksum_ && id != nullptr && std::memcmp(id->id, checksum_->data(), checksum_->size()) == 0 &&
         git_index_entrycount(index) == entries_.size();
}

WorktreeScan::WorktreeScan(git_repository* repo, git_index* index) {
  const auto dir = workdir(repo);
  if (!dir) return;
  root_ = dir->string();
  const std::filesystem::path index_file = std::filesystem::path(git_repository_path(repo)) / "index";
  if (const auto st = os::stat(index_file.c_str())) {
    const Timestamp written = modified_at(*st);
    index_seconds_ = written.seconds;
    index_nanoseconds_ = written.nanoseconds;
  }
  // The entries themselves stay where the index keeps them until it is
  // freed; their paths are used from there.
  const std::size_t n = git_index_entrycount(index);
  entries_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) entries_.push_back(*git_index_get_byindex(index, i));
}

std::vector<std::string> WorktreeScan::run() const {
  std::vector<std::string> paths;
  if (root_.empty()) return paths;
  const Timestamp index_written{index_seconds_, index_nanoseconds_};
  const std::size_t n = entries_.size();
  const TrackedPaths tracked(entries_);
  const std::vector<std::string> folders = tracked.folders();

  // One pass over both kinds of work: entry checks in chunks, then one
  // folder listing per task.
  const std::size_t entry_tasks = (n + kEntriesPerTask - 1) / kEntriesPerTask;
  std::vector<char> differs(n, 0);
  std::vector<std::vector<std::string>> found(folders.size());
  // With few entries the calling thread does it all.
  const utils::ParallelFor how{.name = "git-worktree", .max_threads = n < kParallelEntries ? 1U : 0U};
  utils::parallel_for(entry_tasks + folders.size(), how, [&](std::size_t task) {
    if (task < entry_tasks) {
      FolderCursor folders(root_);
      const std::size_t end = std::min(n, (task + 1) * kEntriesPerTask);
      for (std::size_t i = task * kEntriesPerTask; i < end; ++i) {
        differs[i] = entry_may_differ(folders, &entries_[i], index_written) ? 1 : 0;
      }
    } else {
      const std::size_t f = task - entry_tasks;
      list_new_entries(root_, folders[f], tracked, found[f]);
    }
  });
  for (std::size_t i = 0; i < n; ++i) {
    if (differs[i] != 0) paths.emplace_back(entries_[i].path);
  }
  for (auto& list : found) {
    for (auto& path : list) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace ravlin::git
