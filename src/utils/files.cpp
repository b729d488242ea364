/*
 * Creates folders and reads and writes whole files, reporting failures as errors that name the
 * path concerned. Writing goes through a temporary file that is renamed over the target, so a
 * reader finds either the old contents or the new. The errors built from an error number carry it
 * as a payload, which system_error_text later uses to give the system's words without the path.
 */
#include "utils/files.hpp"

#include <cstdint>
#include <random>
#include <vector>

#include "os/files.hpp"

namespace ravlin::utils {

namespace fs = std::filesystem;

// For the prefix "job" under /tmp the pattern is /tmp/job-XXXXXX, and the returned path has the
// X's filled in. Nothing here removes the folder; that is left to the caller.
Result<fs::path> create_temp_dir(std::string_view prefix) {
  std::error_code ec;
  const fs::path root = fs::temp_directory_path(ec);
  if (ec) return fail("cannot find the temporary folder: {}", os_error_text(ec.value()));
  const std::string pattern = (root / (std::string(prefix) + "-XXXXXX")).string();
  auto made = os::mkdtemp(pattern);
  if (!made) return fail("cannot create {}: {}", pattern, os_error_text(made.error()));
  return fs::path(*made);
}

// The walk up ends before anything is created, so an unreadable ancestor or a file in the way
// fails without leaving folders behind. For /a/b/c with only /a present, missing holds /a/b/c and
// /a/b, and the reverse pass makes /a/b first. Folders that already exist keep their mode.
Result<void> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  // Walk up to the nearest existing ancestor, then create downwards so every
  // folder made here gets 0700 regardless of the umask.
  std::vector<fs::path> missing;
  fs::path current = dir;
  while (!current.empty()) {
    const auto st = os::stat(current.c_str());
    if (st) {
      if (!S_ISDIR(st->st_mode)) return fail(Error::from_errno(current.string(), ENOTDIR));
      break;
    }
    if (st.error().code != ENOENT) return fail(Error::from_errno(current.string(), st.error()));
    missing.push_back(current);
    // A relative path runs out to an empty parent, which ends the loop; the root is its own parent
    // and needs the check below.
    const fs::path parent = current.parent_path();
    if (parent == current) break;
    current = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto made = os::mkdir(it->c_str(), 0700); !made) {
      // A trailing slash also leads here: for a/b/ both a/b and a/b/ are listed, and the second
      // mkdir finds the folder just made.
      if (made.error().code == EEXIST) continue;  // made meanwhile by someone else
      return fail(Error::from_errno(it->string(), made.error()));
    }
    if (auto set = os::chmod(it->c_str(), 0700); !set) return fail(Error::from_errno(it->string(), set.error()));
  }
  return {};
}

namespace {

// One generator per thread needs no lock. The number is padded to 16 hex digits, so 255 gives
// 00000000000000ff.
std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

}  // namespace

// The temporary file lies in the target's own folder because a rename cannot cross file systems.
// Until the rename succeeds the target is untouched, and each failure after the file's creation
// removes the temporary one. Errors name the target, not the temporary file, and carry the step
// that failed as a payload. If the path is a symbolic link, the rename replaces the link itself.
Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, int mode, Durability durability) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path temp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), random_suffix());
  auto failed = [&](AtomicWriteStep step, os::Errno err) {
    return fail(Error::from_errno(path.string(), err).with_payload(step));
  };
  auto fd = os::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  if (!fd) return failed(AtomicWriteStep::CreateTemp, fd.error());
  auto cleanup = [&] { (void)os::unlink(temp.c_str()); };  // a temporary file left behind harms no reader
  // The umask may have cleared bits of the mode given to open; this sets them exactly.
  if (auto set = os::fchmod(fd->get(), static_cast<mode_t>(mode)); !set) {
    fd->reset();
    cleanup();
    return failed(AtomicWriteStep::CreateTemp, set.error());
  }
  if (auto w = os::write_all(fd->get(), bytes); !w) {
    fd->reset();
    cleanup();
    return failed(AtomicWriteStep::Write, w.error());
  }
  // Syncing has to come before the rename, or a crash could leave the new name on contents that
  // never reached the disk.
  if (durability == Durability::Synced) {
    if (auto synced = os::fsync(fd->get()); !synced) {
      fd->reset();
      cleanup();
      return failed(AtomicWriteStep::Sync, synced.error());
    }
  }
  // Closing can report a write error that was held back until now, so it is checked before the old
  // file is replaced.
  if (auto closed = fd->close(); !closed) {
    cleanup();
    return failed(AtomicWriteStep::Sync, closed.error());
  }
  if (auto renamed = os::rename(temp.c_str(), path.c_str()); !renamed) {
    cleanup();
    return failed(AtomicWriteStep::Rename, renamed.error());
  }
  return {};
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes
// 0644. Any failure of stat gives the fallback, not only a missing file.
int existing_mode(const fs::path& path, int fallback) {
  const auto st = os::stat(path.c_str());
  return st ? static_cast<int>(st->st_mode & 07777) : fallback;
}

// A missing file gives an empty optional, while an empty file gives an empty string. The limit is
// inclusive: with max_bytes 10, a file of 10 bytes is read and one of 11 is an error.
Result<std::optional<std::string>> read_file_if_exists(const fs::path& path, FileKind kind,
                                                       std::optional<std::size_t> max_bytes) {
  const bool regular_only = kind == FileKind::Regular;
  // Opened without waiting: a named pipe would otherwise wait for a writer
  // before the check below could turn it down.
  auto fd = os::open(path.c_str(), O_RDONLY | (regular_only ? O_NONBLOCK | O_NOCTTY : 0));
  if (!fd) {
    if (fd.error().code == ENOENT) return std::optional<std::string>{};
    return fail(Error::from_errno(path.string(), fd.error()));
  }
  std::string out;
  if (regular_only || max_bytes) {
    // Asking the open descriptor rather than the path ensures that the file checked is the one
    // read.
    const auto st = os::fstat(fd->get());
    if (!st) return fail(Error::from_errno(path.string(), st.error()));
    if (regular_only && !S_ISREG(st->st_mode)) return fail("{}: not a regular file", path.string());
    if (S_ISREG(st->st_mode)) {
      const auto size = static_cast<std::uint64_t>(st->st_size);
      if (max_bytes && size > *max_bytes) return fail("{}: larger than {} bytes", path.string(), *max_bytes);
      out.reserve(static_cast<std::size_t>(size));
    }
  }
  char buf[65536];
  for (;;) {
    const auto n = os::read(fd->get(), buf, sizeof buf);
    if (!n) return fail(Error::from_errno(path.string(), n.error()));
    if (*n == 0) break;
    out.append(buf, *n);
    // A file that grew since it was measured, or one with no size to measure.
    if (max_bytes && out.size() > *max_bytes) return fail("{}: larger than {} bytes", path.string(), *max_bytes);
  }
  return std::optional<std::string>(std::move(out));
}

Result<std::string> read_file(const fs::path& path, FileKind kind, std::optional<std::size_t> max_bytes) {
  auto r = TRY(read_file_if_exists(path, kind, max_bytes));
  // Builds the same error a failed open would give, so callers can test the OsError payload for
  // ENOENT.
  if (!r) return fail(Error::from_errno(path.string(), ENOENT));
  return std::move(*r);
}

// Drops the leading path only when the payload names this very path: "/a: No such file or
// directory (os error 2)" loses "/a: ". Otherwise the root message is returned whole.
std::string system_error_text(const Error& error, const fs::path& path) {
  const auto* os = error.payload<OsError>();
  if (os != nullptr && os->what == path.string()) return os_error_text(os->code);
  return error.root_cause();
}

}  // namespace ravlin::utils
