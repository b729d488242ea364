/*
 * Wraps the system's file calls so that answers and failures come back as Result values. Most
 * functions hand a lambda to a helper: retried where only success matters, counted where the call
 * returns a count, opened where it returns a new descriptor. Calls that need a growing buffer, or
 * for which some errno is an ordinary answer, have loops of their own. Folders can be listed
 * through Directory, or in bulk by one function for Linux and another for macOS.
 */
#include "os/files.hpp"

#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "os/retry.hpp"

#if defined(__APPLE__)
#include <sys/attr.h>
#endif

namespace ravlin::os {

namespace {

using detail::counted;
using detail::opened;
using detail::retried;

// Holds the stat buffer for the four variants below, which differ only in the system call they
// pass in. The buffer is returned only after the call succeeded, so callers never see a
// half-filled one.
template <typename Call>
Result<struct stat> stat_with(Call&& call) {
  struct stat st {};
  if (auto done = retried([&] { return call(&st); }); !done) return std::unexpected(done.error());
  return st;
}

}  // namespace

Result<Descriptor> open(const char* path, int flags, mode_t mode) {
  // The flag goes in with the open itself; setting it afterwards would leave a moment in which a
  // child started by another thread could inherit the descriptor.
  return opened([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

Result<Descriptor> openat(int folder, const char* name, int flags, mode_t mode) {
  return opened([&] { return ::openat(folder, name, flags | O_CLOEXEC, mode); });
}

Result<std::size_t> pread(int fd, void* buffer, std::size_t size, off_t offset) {
  return counted([&] { return ::pread(fd, buffer, size, offset); });
}

Result<void> fsync(int fd) {
  return retried([&] { return ::fsync(fd); });
}

Result<struct stat> stat(const char* path) {
  return stat_with([&](struct stat* st) { return ::stat(path, st); });
}

Result<struct stat> lstat(const char* path) {
  return stat_with([&](struct stat* st) { return ::lstat(path, st); });
}

Result<struct stat> fstat(int fd) {
  return stat_with([&](struct stat* st) { return ::fstat(fd, st); });
}

Result<struct stat> fstatat(int folder, const char* name, int flags) {
  return stat_with([&](struct stat* st) { return ::fstatat(folder, name, st, flags); });
}

Result<bool> ignores_set_user_id(int fd) {
  struct statvfs vfs {};
  if (auto done = retried([&] { return ::fstatvfs(fd, &vfs); }); !done) return std::unexpected(done.error());
  return (vfs.f_flag & ST_NOSUID) != 0;
}

Result<void> access(const char* path, int mode) {
  return retried([&] { return ::access(path, mode); });
}

Result<void> unlink(const char* path) {
  return retried([&] { return ::unlink(path); });
}

Result<void> mkdir(const char* path, mode_t mode) {
  return retried([&] { return ::mkdir(path, mode); });
}

Result<void> rmdir(const char* path) {
  return retried([&] { return ::rmdir(path); });
}

Result<void> rename(const char* from, const char* to) {
  // An existing file at `to` is replaced; use rename_exclusive where that must not happen.
  return retried([&] { return ::rename(from, to); });
}

Result<void> rename_exchange(const char* from, const char* to) {
#if defined(__APPLE__)
  return retried([&] { return ::renamex_np(from, to, RENAME_SWAP); });
#else
  // AT_FDCWD on both sides resolves relative paths from the working directory, as plain rename
  // does.
  return retried([&] { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE); });
#endif
}

Result<void> rename_exclusive(const char* from, const char* to) {
#if defined(__APPLE__)
  return retried([&] { return ::renamex_np(from, to, RENAME_EXCL); });
#else
  return retried([&] { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); });
#endif
}

Result<void> chmod(const char* path, mode_t mode) {
  return retried([&] { return ::chmod(path, mode); });
}

Result<void> fchmod(int fd, mode_t mode) {
  return retried([&] { return ::fchmod(fd, mode); });
}

Result<void> chown(const char* path, uid_t owner, gid_t group) {
  return retried([&] { return ::chown(path, owner, group); });
}

// umask cannot fail, hence no Result. The mask is shared by the whole process, so a temporary
// change also affects files other threads create meanwhile.
mode_t umask(mode_t mask) { return ::umask(mask); }

Result<std::string> mkdtemp(std::string pattern) {
  // mkdtemp writes the chosen characters over the X's in place, which is why the pattern is taken
  // by value and then returned as the path.
  if (::mkdtemp(pattern.data()) == nullptr) return last_error();
  return pattern;
}

Result<std::string> realpath(const char* path) {
  // With a null buffer realpath allocates the result itself, so it has to be freed once it is
  // copied.
  char* resolved = ::realpath(path, nullptr);
  if (resolved == nullptr) return last_error();
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<std::string> readlinkat(int folder, const char* name) {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // readlinkat cuts a long target without an error and adds no final NUL. A full buffer may
    // therefore hold a cut target: 4095 bytes in a buffer of 4096 are accepted, while 4096 bytes
    // lead to another try with 8192.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::string> current_directory() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE means the path and its final NUL did not fit: a path of 4096 characters needs 4097
    // bytes, so the second try has 8192.
    if (errno != ERANGE) return last_error();
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

Result<bool> try_lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // A lock held elsewhere is an ordinary answer, so it must be told apart before errno is
    // treated as a failure. A lock that is taken stays with the open file description until it is
    // unlocked or its last descriptor closes.
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return last_error();
  }
}

void Directory::Close::operator()(DIR* dir) const { ::closedir(dir); }

Result<Directory> Directory::open(const char* path) {
  for (;;) {
    if (DIR* dir = ::opendir(path)) return Directory(dir);
    if (errno != EINTR) return last_error();
  }
}

Result<std::optional<DirectoryEntry>> Directory::next() {
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Without this reset, an old errno would turn the end of the listing into an error.
    errno = 0;
    if (const dirent* d = ::readdir(dir_.get())) return DirectoryEntry{d->d_name, d->d_type};
    if (errno == 0) return std::optional<DirectoryEntry>{};
    if (errno != EINTR) return last_error();
  }
}

// The stream still owns this number: closedir closes it, so callers must neither close it nor use
// it after the Directory is gone.
int Directory::descriptor() const { return ::dirfd(dir_.get()); }

Result<std::size_t> read_directory_records(int directory, char* buffer, std::size_t size) {
#if defined(__APPLE__)
  (void)directory;
  (void)buffer;
  (void)size;
  return failure(ENOSYS);
#else
  return counted([&] { return ::getdents64(directory, buffer, size); });
#endif
}

DirectoryRecord directory_record_at(const char* buffer, std::size_t offset) {
#if defined(__APPLE__)
  const auto* d = reinterpret_cast<const struct dirent*>(buffer + offset);
#else
  const auto* d = reinterpret_cast<const struct dirent64*>(buffer + offset);
#endif
  // d_reclen is the record's whole length with its padding, so adding it gives the next record:
  // offset 48 with a length of 32 gives 72 + 8 = 80. Bounds are not checked; the caller stops once
  // the offset reaches the number of bytes filled. The name points into the buffer and lasts until
  // that is refilled.
  return {d->d_name, d->d_type, offset + d->d_reclen};
}

Result<std::size_t> read_directory_attributes(int directory, bool metadata, char* buffer, std::size_t size) {
#if defined(__APPLE__)
  // Zeroed so that attribute groups not set below ask for nothing. The bits chosen here decide the
  // layout of each packed record, so code that walks the buffer has to change along with them.
  attrlist request{};
  request.bitmapcount = ATTR_BIT_MAP_COUNT;
  request.commonattr = ATTR_CMN_NAME | ATTR_CMN_OBJTYPE | (metadata ? ATTR_CMN_MODTIME : 0);
  request.fileattr = metadata ? ATTR_FILE_DATALENGTH : 0;
  return counted([&] { return ::getattrlistbulk(directory, &request, buffer, size, FSOPT_NOFOLLOW); });
#else
  (void)directory;
  (void)metadata;
  (void)buffer;
  (void)size;
  return failure(ENOSYS);
#endif
}

}  // namespace ravlin::os
