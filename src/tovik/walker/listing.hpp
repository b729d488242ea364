#pragma once
// Listing of one directory. On macOS the kernel hands over many entries per
// call (os::read_directory_attributes), each a packed record with name, type
// and, when asked, modification time and size; on Linux its directory
// records (os::read_directory_records) give names and types; elsewhere, and
// on volumes that do not support the macOS call, the portable directory
// iteration produces the same entries. Each entry goes to a sink.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/descriptor.hpp"
#include "tovik/walker/ignore.hpp"
#include "tovik/walker/types.hpp"

namespace ravlin::tovik::walker {

struct ListedEntry {
  std::optional<double> modified_ms;
  std::optional<double> size;  // regular files only
  std::string_view name;       // borrowed from the listing's buffer
  EntryKind kind = EntryKind::File;
};

// What a listing's sink is handed, one entry at a time. A sink's error is a
// walk failure (WalkFailure), which the listing returns as it stands; the
// listing's own errors are the system's.
class ListingSink {
 public:
  virtual ~ListingSink() = default;
  // True asks the listing to stop.
  virtual Result<bool> accept(const ListedEntry& entry) = 0;
};

// The size of the bulk listing's buffer.
inline constexpr std::size_t kBulkBufferSize = 0x40000;

// Lists a directory with the bulk call where it exists (the buffer is reused
// across listings), with the portable listing elsewhere: whether the sink
// asked to stop, or the listing's error or the sink's.
Result<bool> read_dir_entries(const std::string& path, bool metadata, std::vector<char>& buffer, ListingSink& sink);

// The portable listing.
Result<bool> read_dir_entries_std(const std::string& path, bool metadata, ListingSink& sink);

// Parses one packed record of the bulk call: an entry, nothing (skip it), or
// an invalid-data error.
Result<std::optional<ListedEntry>> parse_record(const char* record, std::size_t length, bool metadata);

// Hands `count` consecutive records from the start of `buffer` to the sink.
Result<bool> parse_records(const char* buffer, std::size_t buffer_length, std::size_t count, bool metadata,
                           ListingSink& sink);

// Opens a directory read-only (directory only, close-on-exec). A path
// holding a NUL byte fails with "path contains NUL" before any system call.
Result<os::Descriptor> open_dir(const std::string& path);

// Errors after which the bulk listing is abandoned for the portable one.
bool is_unsupported_dir_scan(const Error& error);
// Errors after which a listed entry is passed over.
bool is_skippable_entry_error(const Error& error);
Error invalid_data(std::string message);

// Whether a byte of the text has its top bit set (eight bytes at a time).
bool has_non_ascii(std::string_view text);

// The result of listing one directory, kept for reuse by the next directory
// at the same depth: one record per entry, the names in one byte buffer.
struct ScratchRecord {
  std::optional<double> modified_ms;
  std::optional<double> size;
  // The first eight bytes of the name (of its path key after sort_by_path),
  // big-endian and padded with zero bytes: keys in byte order have these in
  // numeric order.
  std::uint64_t name_prefix = 0;
  std::uint32_t name_offset = 0;
  std::uint32_t name_length = 0;
  EntryKind kind = EntryKind::File;
};

struct DirScratch {
  std::vector<ScratchRecord> entries;
  std::string names;
  std::vector<char> buffer;

  void push(const ListedEntry& e);
  std::string_view name(const ScratchRecord& r) const { return {names.data() + r.name_offset, r.name_length}; }
  void sort_by_name();
  // Orders the entries as their paths below the directory sort byte-wise:
  // by name, a directory's name taken as followed by "/" (so "a-b" comes
  // before the directory "a", whose paths go on "a/"), names that are not
  // UTF-8 as their text with U+FFFD (those with one text by their bytes). A
  // walk in this order visits a tree's files in the byte order of their
  // relative paths, unless two directories read the same as text: the paths
  // below them then interleave, and the sort returns true.
  bool sort_by_path();
  void clear() {
    entries.clear();
    names.clear();
  }
};

// The sink of a walk's listing: notes ignore-relevant names when asked and
// keeps every entry in the scratch.
class DirectorySink final : public ListingSink {
 public:
  DirectorySink(DirScratch& scratch, IgnoreEntryNames* names) : scratch_(scratch), names_(names) {}
  Result<bool> accept(const ListedEntry& entry) override;

 private:
  DirScratch& scratch_;
  IgnoreEntryNames* names_;
};

// Milliseconds since the epoch, or nothing before it.
std::optional<double> epoch_ms(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace ravlin::tovik::walker
