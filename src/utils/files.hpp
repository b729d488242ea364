#pragma once
// File helpers for state and secret files: private folders, atomic writes.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::utils {

// Creates the folder and every missing parent with mode 0700 (folders that
// already exist keep their mode). An existing folder is no error; an existing
// non-folder is. Errors carry the system's text ("... (os error N)").
Result<void> create_private_dirs(const std::filesystem::path& dir);

// The step of write_file_atomic that failed; its errors carry it as their
// payload (Error::payload<AtomicWriteStep>()).
enum class AtomicWriteStep { CreateTemp, Write, Sync, Rename };

// Whether an atomic write waits until the bytes are on the disk before the
// rename. A file that lives only as long as the process that wrote it (the
// bridge's endpoint file) need not: after a crash its readers find it
// missing or unreadable, as they would a file of an ended process.
enum class Durability { Synced, ProcessLifetime };

// Writes the bytes to a temporary file in the target's folder (created with
// `mode`), flushes it to disk (unless `durability` says the file need not
// survive a crash) and renames it over the target, so readers see either the
// old or the new contents, never a half-written file. The target ends with
// `mode` whether or not it existed. The folder must exist. On failure the
// temporary file is removed.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, int mode = 0600,
                               Durability durability = Durability::Synced);

// A descriptor this code owns, closed when the object goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Closes the descriptor now (nothing when there is none).
  void reset() noexcept;

 private:
  int fd_;
};

// Writes all the bytes to the descriptor (interrupted writes resumed); an
// error carries the system's text ("... (os error N)").
Result<void> write_all(int fd, std::string_view bytes);

// Makes a new folder only this user can enter (0700) in the system's
// temporary folder, named after the prefix and six random characters.
Result<std::filesystem::path> create_temp_dir(std::string_view prefix);

// write_all for a socket: a peer that closed its end gives EPIPE, never
// SIGPIPE, whether or not the process ignores that signal.
Result<void> send_all(int socket, std::string_view bytes);

// What a whole-file read takes besides a regular file.
enum class FileKind {
  Any,      // whatever opens: a named pipe is read until its writer closes it
  Regular,  // a regular file only (links followed); anything else fails at once
};

// Reads a whole file; a missing file is an error like any other. A file of
// more than `max_bytes` fails: a regular file before it is read, any other
// once the bound is passed. Errors of the system carry OsError; the refusals
// are "<path>: not a regular file" and "<path>: larger than N bytes".
Result<std::string> read_file(const std::filesystem::path& path, FileKind kind = FileKind::Any,
                              std::optional<std::size_t> max_bytes = std::nullopt);

// Nothing when the file does not exist; its bytes otherwise.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       FileKind kind = FileKind::Any,
                                                       std::optional<std::size_t> max_bytes = std::nullopt);

// The system's own text of an error of these file functions, without the
// path they put in front ("<path>: <text>"): the text of the OsError about
// `path` itself, or else the root cause. For messages that name the path
// themselves ("Failed to write <path>: <text>").
std::string system_error_text(const Error& error, const std::filesystem::path& path);

}  // namespace ravlin::utils
