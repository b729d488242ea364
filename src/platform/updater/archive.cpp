// PLATFORM LAYER: unpacking update archives (see archive.hpp).
#include "platform/updater/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "os/files.hpp"

namespace ravlin::platform::updater {

namespace {

// Unpacks a gzip-compressed tar bundle entry by entry and then moves the resulting folder into the
// installed place. For each entry the name is checked as text, rebased under the destination and
// handed from the libarchive reader to the disk writer, header first, then data, then the
// finishing call. The top-level folder seen first is remembered and later entries must share it. A
// failure returns at once, and entries written earlier stay in the destination for the caller to
// deal with. The two steps share no state, so the caller passes the returned folder on.
struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The text may be null when the library recorded no message, and building a string from null is
// undefined.
std::string archive_message(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// The entry name as a relative path inside the archive, or the reason it is
// refused. "./" prefixes are dropped; an empty result means the archive's root.
// The rule is the bundle format's own (an entry that climbs is refused, not
// folded), read as the archive library hands names over, so it stays here
// rather than with the lexical path rules.
Result<std::filesystem::path> checked_name(std::string_view name) {
  if (name.starts_with('/')) return fail("the archive entry '{}' has an absolute name", name);
  std::filesystem::path out;
  // Empty parts come from a trailing slash, so "./App/" becomes "App" and "App/./bin" becomes
  // "App/bin", while "App/../x" is refused even though it would fold back inside.
  for (const auto& part : std::filesystem::path(name)) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    if (text == "..") return fail("the archive entry '{}' leaves the archive's folder", name);
    out /= part;
  }
  return out;
}

}  // namespace

Result<std::filesystem::path> unpack_bundle(const std::filesystem::path& archive_path,
                                            const std::filesystem::path& destination) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return fail("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // The name check sees text alone, so the writer is also told to refuse paths that pass through a
  // symbolic link on disk.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 65'536) != ARCHIVE_OK) {
    return fail("cannot read the update archive: {}", archive_message(in.get()));
  }
  std::optional<std::filesystem::path> top;
  archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Codes from ARCHIVE_WARN upwards let the unpacking go on; lower ones are failures. The same
    // threshold is used for the calls below.
    if (rc < ARCHIVE_WARN) return fail("cannot read the update archive: {}", archive_message(in.get()));
    const std::filesystem::path name = TRY(checked_name(archive_entry_pathname(entry)));
    // The archive's root, such as "./", is the destination itself and does not count as the
    // top-level folder.
    if (name.empty()) continue;
    const std::filesystem::path first = *name.begin();
    // One component means the entry sits at the top, where "App" must be a directory; "App/bin"
    // has two and may be of another type.
    const bool is_top = std::next(name.begin()) == name.end();
    if (is_top && archive_entry_filetype(entry) != AE_IFDIR) {
      return fail("the update archive must hold one folder, not the file '{}'", name.string());
    }
    if (top && *top != first) {
      return fail("the update archive must hold one folder, not '{}' and '{}'", top->string(), first.string());
    }
    top = first;
    const std::filesystem::path target = destination / name;
    archive_entry_set_pathname(entry, target.c_str());
    // A hard link names its target by its path in the archive, so the target needs the same check
    // and rebasing as the entry's own name. It must also share the first component: an entry under
    // "App" may link to "App/lib" but not to "Other/lib".
    if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
      const std::filesystem::path linked = TRY(checked_name(link));
      if (linked.empty() || *linked.begin() != first) {
        return fail("the archive entry '{}' links outside the bundle", name.string());
      }
      archive_entry_set_hardlink(entry, (destination / linked).c_str());
    }
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return fail("cannot unpack '{}': {}", name.string(), archive_message(out.get()));
    }
    // Directories, links and empty files carry no data to copy. The offset is passed on with each
    // block because a sparse file's blocks need not be adjacent.
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        const int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail("cannot read the update archive: {}", archive_message(in.get()));
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return fail("cannot unpack '{}': {}", name.string(), archive_message(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return fail("cannot unpack '{}': {}", name.string(), archive_message(out.get()));
    }
  }
  // Closing applies postponed work such as directory permissions and times. The deleter would
  // discard an error from it, so it is done here and checked.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return fail("cannot unpack the update archive: {}", archive_message(out.get()));
  }
  if (!top) return fail("the update archive is empty");
  return destination / *top;
}

Result<void> swap_in(const std::filesystem::path& replacement, const std::filesystem::path& installed) {
  std::error_code ec;
  // The link itself is examined, so a dangling link counts as installed. A status that cannot be
  // read has a type other than not_found and takes the exchange path too, whose error is then
  // reported.
  const bool exists = std::filesystem::symlink_status(installed, ec).type() != std::filesystem::file_type::not_found;
  const auto moved = exists ? os::rename_exchange(replacement.c_str(), installed.c_str())
                            : os::rename_exclusive(replacement.c_str(), installed.c_str());
  if (!moved) {
    return fail("cannot put the new bundle in place of '{}': {}", installed.string(), os_error_text(moved.error()));
  }
  return {};
}

}  // namespace ravlin::platform::updater
