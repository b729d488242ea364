#pragma once
// File helpers for state and secret files: private folders, atomic writes,
// whole-file reads. They are built on os's calls (os/files.hpp) and give
// Errors that name the path, which os's error numbers do not.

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

// The permission bits of the file at `path` (links followed), or `fallback`
// when nothing is there: the mode a rewrite of the file keeps.
int existing_mode(const std::filesystem::path& path, int fallback);

// Makes a new folder only this user can enter (0700) in the system's
// temporary folder, named after the prefix and six random characters.
Result<std::filesystem::path> create_temp_dir(std::string_view prefix);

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
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path, FileKind kind = FileKind::Any,
                                                       std::optional<std::size_t> max_bytes = std::nullopt);

// The system's own text of an error of these file functions, without the
// path they put in front ("<path>: <text>"): the text of the OsError about
// `path` itself, or else the root cause. For messages that name the path
// themselves ("Failed to write <path>: <text>").
std::string system_error_text(const Error& error, const std::filesystem::path& path);

}  // namespace ravlin::utils
