#include "git/worktree_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <utility>
#include <unordered_set>

#include "git/diff_options.hpp"
#include "os/sys.hpp"
#include "utils/parallel.hpp"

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
  ~FolderCursor() { close(); }
  FolderCursor(const FolderCursor&) = delete;
  FolderCursor& operator=(const FolderCursor&) = delete;

  // The folder's descriptor (-1 when it cannot be opened) and the entry's
  // name in it.
  std::pair<int, const char*> locate(const char* path) {
    const std::string_view p(path);
    const std::size_t slash = p.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
    if (!open_ || folder != folder_) {
      close();
      folder_.assign(folder);
      scratch_.assign(root_);
      scratch_.append(folder);
      fd_ = ::open(scratch_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      open_ = true;
    }
    return {fd_, path + folder.size()};
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    open_ = false;
  }
  const std::string& root_;
  std::string folder_;
  std::string scratch_;
  int fd_ = -1;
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
  struct stat st;
  if (folder < 0 || ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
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
  struct stat st;
  return ::lstat((root + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entries of one folder holding tracked files that need a closer look:
// names the index does not know (a folder as "name/"), a tracked file that
// became a folder, and a folder of tracked files that became a file or a
// link.
void list_new_entries(const std::string& root, const std::string& folder,
                      const std::unordered_set<std::string_view>& tracked_files,
                      const std::unordered_set<std::string_view>& tracked_folders, std::vector<std::string>& out) {
  DIR* dir = ::opendir((root + folder).c_str());
  if (dir == nullptr) return;  // gone or replaced: its entries are flagged already
  std::string rel;
  while (const dirent* ent = ::readdir(dir)) {
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    if (folder.empty() && name == ".git") continue;
    rel.assign(folder);
    rel.append(name);
    if (tracked_folders.contains(rel)) {
      if (!is_directory(root, rel, ent->d_type)) {  // replaced by a file or a link
        out.push_back(rel);
        out.push_back(rel + "/");
      }
    } else if (tracked_files.contains(rel)) {
      if (is_directory(root, rel, ent->d_type)) out.push_back(rel + "/");
    } else {
      out.push_back(is_directory(root, rel, ent->d_type) ? rel + "/" : rel);
    }
  }
  ::closedir(dir);
}

}  // namespace

WorktreeScan::WorktreeScan(git_repository* repo, git_index* index) {
  const auto dir = workdir(repo);
  if (!dir) return;
  root_ = dir->string();
  struct stat st;
  const std::filesystem::path index_file = std::filesystem::path(git_repository_path(repo)) / "index";
  if (::stat(index_file.c_str(), &st) == 0) {
    const Timestamp written = modified_at(st);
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
  std::unordered_set<std::string_view> tracked_files;
  std::unordered_set<std::string_view> tracked_folders;
  tracked_files.reserve(n);
  for (const git_index_entry& e : entries_) {
    const std::string_view path(e.path);
    tracked_files.insert(path);
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      tracked_folders.insert(path.substr(0, slash));
    }
  }
  // Listed folders end in "/" so that a name can be appended directly.
  std::vector<std::string> folders{""};
  folders.reserve(tracked_folders.size() + 1);
  for (std::string_view folder : tracked_folders) folders.push_back(std::string(folder) + "/");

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
      list_new_entries(root_, folders[f], tracked_files, tracked_folders, found[f]);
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
