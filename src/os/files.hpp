#pragma once
// Files and folders: opening (always close-on-exec), metadata, links,
// renames, modes, temporary folders and listings. Each call retries an
// interrupted call and gives the system's error number on failure.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "os/descriptor.hpp"
#include "os/result.hpp"

namespace ravlin::os {

// open(2) with O_CLOEXEC added to `flags`; `mode` for a file it creates.
Result<Descriptor> open(const char* path, int flags, mode_t mode = 0);

// openat(2): `name` relative to the open folder `folder`.
Result<Descriptor> openat(int folder, const char* name, int flags, mode_t mode = 0);

// pread(2): up to `size` bytes from `offset`, without moving the file's
// position; 0 at the end.
Result<std::size_t> pread(int fd, void* buffer, std::size_t size, off_t offset);

// fsync(2): the file's bytes and metadata are on the disk.
Result<void> fsync(int fd);

// stat(2), lstat(2) (a link itself), fstat(2) and fstatat(2) (`flags` as
// AT_SYMLINK_NOFOLLOW).
Result<struct stat> stat(const char* path);
Result<struct stat> lstat(const char* path);
Result<struct stat> fstat(int fd);
Result<struct stat> fstatat(int folder, const char* name, int flags);

// The last modification and the last status change of a file's metadata.
inline timespec modification_time(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

inline timespec status_change_time(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_ctimespec;
#else
  return st.st_ctim;
#endif
}

// Whether the file system of an open file ignores set-user-id bits (mounted
// nosuid): the kernel does not trust who owns its files.
Result<bool> ignores_set_user_id(int fd);

// access(2) with `mode` as X_OK, R_OK, ...
Result<void> access(const char* path, int mode);

Result<void> unlink(const char* path);
Result<void> mkdir(const char* path, mode_t mode);
Result<void> rmdir(const char* path);
Result<void> rename(const char* from, const char* to);

// Swaps two existing paths in one step (Linux renameat2(RENAME_EXCHANGE),
// macOS renamex_np(RENAME_SWAP)).
Result<void> rename_exchange(const char* from, const char* to);

// Renames `from` to `to` only when nothing is at `to` (EEXIST otherwise), in
// one step.
Result<void> rename_exclusive(const char* from, const char* to);

Result<void> chmod(const char* path, mode_t mode);
Result<void> fchmod(int fd, mode_t mode);
// chown(2); -1 (as uid_t or gid_t) leaves that one as it is.
Result<void> chown(const char* path, uid_t owner, gid_t group);

// Sets the process's file mode creation mask; gives the one before.
mode_t umask(mode_t mask);

// mkdtemp(3): makes a new folder (0700) from `pattern`, whose last six
// characters are "XXXXXX", and gives its path.
Result<std::string> mkdtemp(std::string pattern);

// realpath(3): the absolute path with every link resolved; the path must
// exist.
Result<std::string> realpath(const char* path);

// readlinkat(2): the target of the link `name` in the open folder `folder`
// (AT_FDCWD for the working directory), whatever its length.
Result<std::string> readlinkat(int folder, const char* name);

// getcwd(3): the working directory, whatever its length.
Result<std::string> current_directory();

// flock(2) with LOCK_EX | LOCK_NB: true when taken, false when another open
// file holds the lock.
Result<bool> try_lock_exclusive(int fd);

// One entry of a listing: its name (valid until the next entry is read) and
// its type as a DT_* value (DT_UNKNOWN when the file system does not say).
struct DirectoryEntry {
  const char* name;
  unsigned char type;
};

// An open folder read entry by entry (opendir(3), readdir(3)), "." and ".."
// among them.
class Directory {
 public:
  static Result<Directory> open(const char* path);

  // The next entry; nothing at the end.
  Result<std::optional<DirectoryEntry>> next();
  // The descriptor of the open folder, for the *at calls.
  int descriptor() const;

 private:
  struct Close {
    void operator()(DIR* dir) const;
  };
  explicit Directory(DIR* dir) : dir_(dir) {}
  std::unique_ptr<DIR, Close> dir_;
};

// The next entries of an open directory, many at a time with their types,
// read straight into `buffer` (reused from call to call): the bytes filled,
// 0 at the end of the directory. Walk the filled bytes with
// directory_record_at from offset 0. macOS has no such call (its listings
// take read_directory_attributes): ENOSYS there. Linux: getdents64.
Result<std::size_t> read_directory_records(int directory, char* buffer, std::size_t size);

// One entry of a buffer that read_directory_records filled: its name, its
// type as a DT_* value (DT_UNKNOWN when the file system does not say), and
// the offset of the next entry.
struct DirectoryRecord {
  const char* name;
  unsigned char type;
  std::size_t next;
};
DirectoryRecord directory_record_at(const char* buffer, std::size_t offset);

// The next entries of an open directory as macOS lists them in bulk
// (getattrlistbulk, links not followed), straight into `buffer`: the number
// of records filled, 0 at the end of the directory. Each record is packed:
// its length in bytes (4), the name's reference (a 4-byte offset from the
// reference itself, then the 4-byte length with the final NUL), the object
// type (4: 1 a file, 2 a folder, 5 a link) and, with `metadata`, the
// modification time (a timespec of two 8-byte fields) and, for a file, its
// data length (8). Linux has no such call (its listings take
// read_directory_records): ENOSYS there.
Result<std::size_t> read_directory_attributes(int directory, bool metadata, char* buffer, std::size_t size);

}  // namespace ravlin::os
