#include "utils/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <vector>

#include "os/sys.hpp"

namespace ravlin::utils {

namespace fs = std::filesystem;

void FileDescriptor::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<fs::path> create_temp_dir(std::string_view prefix) {
  std::error_code ec;
  const fs::path root = fs::temp_directory_path(ec);
  if (ec) return fail("cannot find the temporary folder: {}", os_error_text(ec.value()));
  std::string pattern = (root / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("cannot create {}: {}", pattern, os_error_text(errno));
  return fs::path(pattern);
}

Result<void> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  // Walk up to the nearest existing ancestor, then create downwards so every
  // folder made here gets 0700 regardless of the umask.
  std::vector<fs::path> missing;
  fs::path current = dir;
  while (!current.empty()) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(Error::from_errno(current.string(), ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail(Error::from_errno(current.string(), errno));
    missing.push_back(current);
    const fs::path parent = current.parent_path();
    if (parent == current) break;
    current = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else
      return fail(Error::from_errno(it->string(), errno));
    }
    if (::chmod(it->c_str(), 0700) != 0) return fail(Error::from_errno(it->string(), errno));
  }
  return {};
}

namespace {

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = os::send_without_sigpipe(socket, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, int mode, Durability durability) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path temp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), random_suffix());
  auto failed = [&](AtomicWriteStep step, int err) {
    return fail(Error::from_errno(path.string(), err).with_payload(step));
  };
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return failed(AtomicWriteStep::CreateTemp, errno);
  auto cleanup = [&] { ::unlink(temp.c_str()); };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    ::close(fd);
    cleanup();
    return failed(AtomicWriteStep::CreateTemp, err);
  }
  if (auto w = write_all(fd, bytes); !w) {
    ::close(fd);
    cleanup();
    return fail(
        rephrased(w.error(), "{}: {}", path.string(), w.error().message()).with_payload(AtomicWriteStep::Write));
  }
  if (durability == Durability::Synced && ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    cleanup();
    return failed(AtomicWriteStep::Sync, err);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    cleanup();
    return failed(AtomicWriteStep::Sync, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    cleanup();
    return failed(AtomicWriteStep::Rename, err);
  }
  return {};
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path, FileKind kind,
                                                       std::optional<std::size_t> max_bytes) {
  const bool regular_only = kind == FileKind::Regular;
  // Opened without waiting: a named pipe would otherwise wait for a writer
  // before the check below could turn it down.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK | O_NOCTTY : 0));
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(Error::from_errno(path.string(), errno));
  }
  const FileDescriptor owned(fd);
  std::string out;
  if (regular_only || max_bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::from_errno(path.string(), errno));
    if (regular_only && !S_ISREG(st.st_mode)) return fail("{}: not a regular file", path.string());
    if (S_ISREG(st.st_mode)) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (max_bytes && size > *max_bytes)
        return fail("{}: larger than {} bytes", path.string(), *max_bytes);
      out.reserve(static_cast<std::size_t>(size));
    }
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grew since it was measured, or one with no size to measure.
    if (max_bytes && out.size() > *max_bytes)
      return fail("{}: larger than {} bytes", path.string(), *max_bytes);
  }
  return std::optional<std::string>(std::move(out));
}

Result<std::string> read_file(const fs::path& path, FileKind kind, std::optional<std::size_t> max_bytes) {
  auto r = TRY(read_file_if_exists(path, kind, max_bytes));
  if (!r) return fail(Error::from_errno(path.string(), ENOENT));
  return std::move(*r);
}

std::string system_error_text(const Error& error, const fs::path& path) {
  const auto* os = error.payload<OsError>();
  if (os != nullptr && os->what == path.string()) return os_error_text(os->code);
  return error.root_cause();
}

}  // namespace ravlin::utils
