/*
 * Reads one directory and hands its entries to a sink, then keeps and orders them for a walk.
 * read_dir_entries tries the bulk attribute call first, drops to the kernel's records on ENOSYS,
 * and from either can end in the portable listing. The routes build the same ListedEntry, whose
 * name is a view that holds only during accept, so DirectorySink copies it into a DirScratch at
 * once. In the listing functions true means the sink asked to stop, and false means the directory
 * was read to its end. Sorting comes after the listing and moves records only, while the name
 * bytes stay where push put them.
 */
#include "tovik/walker/listing.hpp"

#include <algorithm>
#include <cstring>

#include "os/files.hpp"
#include "utils/text.hpp"

namespace ravlin::tovik::walker {

namespace {

// Copies the bytes out instead of casting the pointer, because the fields of a packed record and
// the words of a string may lie at an address not aligned for T. The caller must have checked that
// sizeof(T) bytes are there.
template <typename T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// One second and 500000000 nanoseconds give 1500.0. A negative nanosecond part counts as zero,
// while negative seconds give no time at all.
std::optional<double> epoch_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return std::nullopt;
  return static_cast<double>(seconds) * 1000.0 + static_cast<double>(std::max<std::int64_t>(nanoseconds, 0)) / 1e6;
}

Error invalid_data(std::string message) { return ctx::io_error(IoErrorKind::InvalidData, std::move(message)); }

// ENOSYS is not among these codes: read_dir_entries tests it separately, since it leads to the
// kernel's records and not straight to the portable listing.
bool is_unsupported_dir_scan(const Error& error) {
  const std::optional<int> code = ctx::os_code(error);
  return code && (*code == ENOTSUP || *code == EINVAL);
}

// An entry can vanish or be closed to us between the listing and the read of its metadata. That
// costs the one entry, not the whole directory.
bool is_skippable_entry_error(const Error& error) {
  const IoErrorKind kind = ctx::io_kind(error);
  return kind == IoErrorKind::NotFound || kind == IoErrorKind::PermissionDenied;
}

Result<os::Descriptor> open_dir(const std::string& path) {
  // c_str() would end at the first NUL, so without this test a different, shorter path would be
  // opened.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(ctx::io_error(IoErrorKind::InvalidInput, "path contains NUL"));
  auto fd = os::open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(ctx::io_error(fd.error().code));
  return std::move(*fd);
}

// The fixed fields lie at set offsets: record length at 0, name offset at 4, name length at 8,
// type at 12, then seconds at 16, nanoseconds at 24 and size at 32 when metadata is asked for.
// That is why 16 or 40 bytes are the least a record can have. The metadata flag must be the one
// given to the call that filled the buffer. The returned name points into the record.
Result<std::optional<ListedEntry>> parse_record(const char* record, std::size_t length, bool metadata) {
  if (length < 16 || (metadata && length < 40))
    return std::unexpected(invalid_data("truncated getattrlistbulk attribute"));
  ListedEntry e;
  std::optional<double> size;
  if (metadata) {
    e.modified_ms = epoch_ms(load<std::int64_t>(record + 16), load<std::int64_t>(record + 24));
    size = static_cast<double>(load<std::uint64_t>(record + 32));
  }
  const std::int32_t name_offset = load<std::int32_t>(record + 4);
  if (name_offset < 0) return std::unexpected(invalid_data("negative getattrlistbulk attribute offset"));
  const std::uint32_t name_length = load<std::uint32_t>(record + 8);
  // The name offset counts from its own field, which is at byte 4, not from the start of the
  // record. An offset of 36 puts the name at byte 40, right behind the metadata. The sum is taken
  // in 64 bits so that large values cannot wrap past the length check.
  const std::uint64_t name_start = 4 + static_cast<std::uint64_t>(name_offset);
  if (name_length == 0 || name_start + name_length > length)
    return std::unexpected(invalid_data("invalid getattrlistbulk name reference"));
  std::string_view area(record + name_start, name_length);
  // The stated length may take in a terminating NUL, so the name ends at the first one found. A
  // name that is empty after this is passed over, not treated as an error.
  const std::size_t nul = area.find('\0');
  e.name = nul == std::string_view::npos ? area : area.substr(0, nul);
  if (e.name.empty()) return std::optional<ListedEntry>{};
  switch (load<std::uint32_t>(record + 12)) {
    case 1:
      e.kind = EntryKind::File;
      // The size was read for whatever the record describes, but it is passed on for regular files
      // only, as listed_entry does too.
      e.size = size;
      break;
    case 2:
      e.kind = EntryKind::Directory;
      break;
    case 5:
      e.kind = EntryKind::Symlink;
      break;
    default:
      return std::optional<ListedEntry>{};
  }
  return std::optional<ListedEntry>{e};
}

// Walks the records by their own length fields. A malformed record ends the listing with an error,
// but the entries before it have already reached the sink.
Result<bool> parse_records(const char* buffer, std::size_t buffer_length, std::size_t count, bool metadata,
                           ListingSink& sink) {
  std::size_t offset = 0;
  for (std::size_t k = 0; k < count; ++k) {
    // The subtraction cannot wrap: a length is accepted only if it fits in what is left, so offset
    // never passes buffer_length.
    if (buffer_length - offset < 4) return std::unexpected(invalid_data("truncated getattrlistbulk record length"));
    const std::uint32_t length = load<std::uint32_t>(buffer + offset);
    // A length below 4 would not even cover the length field, and a zero would keep the loop on
    // the same record.
    if (length < 4 || length > buffer_length - offset)
      return std::unexpected(invalid_data("invalid getattrlistbulk record length"));
    auto parsed = parse_record(buffer + offset, length, metadata);
    if (!parsed) return std::unexpected(parsed.error());
    if (*parsed) {
      auto r = sink.accept(**parsed);
      if (!r) return std::unexpected(r.error());
      if (*r) return true;
    }
    offset += length;
  }
  return false;
}

namespace {

// The entry for one name of a directory listing, from the type the listing
// gave (DT_* values) and, when that is unknown or metadata is asked for, the
// entry's own metadata: nothing for a name to pass over, or the error.
Result<std::optional<ListedEntry>> listed_entry(int dfd, const char* name, unsigned char type, bool metadata) {
  // The bulk call never lists these; keep every listing alike.
  if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) return std::nullopt;
  // The name is borrowed from the directory stream or the record buffer, so the entry must be used
  // before the next read.
  ListedEntry e;
  e.name = name;
  struct stat st {};
  bool have_stat = false;
  // This is the one place where an entry costs a system call of its own. A listing without
  // metadata whose types are known never gets here.
  if (type == DT_UNKNOWN || metadata) {
    // The name is looked up relative to the open directory, so the full path need not be built.
    // Links are not followed, so a link is described as itself.
    const auto found = os::fstatat(dfd, name, AT_SYMLINK_NOFOLLOW);
    if (!found) {
      const Error err = ctx::io_error(found.error().code);
      if (is_skippable_entry_error(err)) return std::nullopt;
      return std::unexpected(err);
    }
    st = *found;
    have_stat = true;
    if (type == DT_UNKNOWN) type = IFTODT(st.st_mode);
  }
  switch (type) {
    case DT_DIR:
      e.kind = EntryKind::Directory;
      break;
    case DT_REG:
      e.kind = EntryKind::File;
      break;
    case DT_LNK:
      e.kind = EntryKind::Symlink;
      break;
    default:
      return std::nullopt;
  }
  // A read made only to learn an unknown type yields no time or size, so the result depends on
  // what was asked for and not on what the file system reports.
  if (metadata && have_stat) {
    const timespec modified = os::modification_time(st);
    e.modified_ms = epoch_ms(modified.tv_sec, modified.tv_nsec);
    if (e.kind == EntryKind::File) e.size = static_cast<double>(st.st_size);
  }
  return e;
}

}  // namespace

// Opens the path afresh and starts from its first entry, whatever the caller had open. An empty
// result from next() marks the end, which is distinct from an error.
Result<bool> read_dir_entries_std(const std::string& path, bool metadata, ListingSink& sink) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(ctx::io_error(IoErrorKind::InvalidInput, "path contains NUL"));
  auto dir = os::Directory::open(path.c_str());
  if (!dir) return std::unexpected(ctx::io_error(dir.error().code));
  const int dfd = dir->descriptor();
  for (;;) {
    const auto d = dir->next();
    if (!d) return std::unexpected(ctx::io_error(d.error().code));
    if (!*d) return false;
    auto e = listed_entry(dfd, (*d)->name, (*d)->type, metadata);
    if (!e) return std::unexpected(e.error());
    if (!*e) continue;
    auto r = sink.accept(**e);
    if (!r) return std::unexpected(r.error());
    if (*r) return true;
  }
}

namespace {

// The kernel's own listing call fills the walk's reused buffer with many
// entries at a time, with their types: no allocation and no metadata read
// per directory, no library call per entry. Where the system has no such
// call, the portable listing.
Result<bool> read_dir_records(const std::string& path, const os::Descriptor& fd, bool metadata,
                              std::vector<char>& buffer, ListingSink& sink) {
  bool read_any = false;
  for (;;) {
    const auto n = os::read_directory_records(fd.get(), buffer.data(), buffer.size());
    if (!n) {
      const int err = n.error().code;
      // Only a first call that fails this way may fall back. Once a batch has been delivered,
      // starting over would hand the sink the same entries again.
      if (!read_any && err == ENOSYS) return read_dir_entries_std(path, metadata, sink);
      return std::unexpected(ctx::io_error(err));
    }
    if (*n == 0) return false;
    read_any = true;
    // Here the call's result is a number of bytes, unlike the bulk call's number of entries. The
    // next offset is taken before the entry is examined, so a skipped entry still moves the loop
    // on.
    for (std::size_t offset = 0; offset < *n;) {
      const os::DirectoryRecord d = os::directory_record_at(buffer.data(), offset);
      offset = d.next;
      auto e = listed_entry(fd.get(), d.name, d.type, metadata);
      if (!e) return std::unexpected(e.error());
      if (!*e) continue;
      auto r = sink.accept(**e);
      if (!r) return std::unexpected(r.error());
      if (*r) return true;
    }
  }
}

}  // namespace

// The bulk attribute listing (macOS), else the kernel's directory records
// (Linux), else the portable listing: each call answers ENOSYS at once where
// the system lacks it.
Result<bool> read_dir_entries(const std::string& path, bool metadata, std::vector<char>& buffer, ListingSink& sink) {
  auto fd = open_dir(path);
  if (!fd) return std::unexpected(fd.error());
  // A reused buffer already has this size, so the resize does work only the first time.
  buffer.resize(kBulkBufferSize);
  bool read_any = false;
  for (;;) {
    const auto n = os::read_directory_attributes(fd->get(), metadata, buffer.data(), kBulkBufferSize);
    if (!n) {
      const int err = n.error().code;
      if (!read_any && err == ENOSYS) break;
      const Error e = ctx::io_error(err);
      if (is_unsupported_dir_scan(e)) return read_dir_entries_std(path, metadata, sink);
      return std::unexpected(e);
    }
    if (*n == 0) return false;
    read_any = true;
    // The count says how many records to read, and the whole buffer is the bound, since the call
    // does not say how many bytes it filled. A result of false here only means this batch is done,
    // and the loop asks for the next one.
    auto r = parse_records(buffer.data(), kBulkBufferSize, *n, metadata, sink);
    if (!r || *r) return r;
  }
  return read_dir_records(path, *fd, metadata, buffer, sink);
}

// The record refers to its name by offset and not by pointer, because appending to names may move
// the bytes.
void DirScratch::push(const ListedEntry& e) {
  ScratchRecord r;
  r.modified_ms = e.modified_ms;
  r.size = e.size;
  unsigned char first[8] = {};
  std::memcpy(first, e.name.data(), std::min<std::size_t>(8, e.name.size()));
  // Shifting the first byte in first makes it the most significant, so comparing integers compares
  // bytes. "a-b" gives 0x612D620000000000, and "a" gives 0x6100000000000000, which is smaller.
  for (const unsigned char b : first) r.name_prefix = (r.name_prefix << 8) | b;
  r.name_offset = static_cast<std::uint32_t>(names.size());
  r.name_length = static_cast<std::uint32_t>(e.name.size());
  r.kind = e.kind;
  names.append(e.name);
  entries.push_back(r);
}

void DirScratch::sort_by_name() {
  // Names are compared whole only where their first eight bytes agree (a
  // name holds no NUL byte, so the padding orders a shorter name first).
  std::sort(entries.begin(), entries.end(), [this](const ScratchRecord& a, const ScratchRecord& b) {
    if (a.name_prefix != b.name_prefix) return a.name_prefix < b.name_prefix;
    return name(a) < name(b);
  });
}

bool has_non_ascii(std::string_view s) {
  std::uint64_t high = 0;
  std::size_t k = 0;
  // ORing whole words keeps any top bit that was set, in whatever byte order the machine uses. A
  // text of 11 bytes takes one word and then three single bytes, whose top bits fall on the lowest
  // 0x80 of the mask.
  for (; k + 8 <= s.size(); k += 8) high |= load<std::uint64_t>(s.data() + k);
  for (; k < s.size(); ++k) high |= static_cast<unsigned char>(s[k]);
  return (high & 0x8080808080808080ull) != 0;
}

namespace {

// Whether the key of a (its name, and "/" after a directory's) sorts before
// b's. A name holds neither "/" nor a NUL byte.
bool path_key_less(std::string_view a, bool a_dir, std::string_view b, bool b_dir) {
  const std::size_t n = std::min(a.size(), b.size());
  if (const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n); c != 0) return c < 0;
  // From here one name is a prefix of the other or both are equal, and the slash after a directory
  // decides. For directory "a" against "a-b", '/' (0x2F) is compared with '-' (0x2D) and is not
  // less, so "a-b" comes first. With equal names the file precedes the directory, as its key is
  // shorter.
  if (a.size() == b.size()) return !a_dir && b_dir;
  if (a.size() < b.size()) return !a_dir || '/' < static_cast<unsigned char>(b[n]);
  return b_dir && static_cast<unsigned char>(a[n]) < '/';
}

}  // namespace

bool DirScratch::sort_by_path() {
  const auto is_dir = [](const ScratchRecord& r) { return r.kind == EntryKind::Directory; };
  if (has_non_ascii(names)) {
    // Rare: compare the names' text, as the walk's relative paths hold it.
    std::vector<std::string> text(entries.size());
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      text[i] = utils::to_valid_utf8(name(entries[i]));
      order[i] = i;
    }
    // Names that differ only in their invalid bytes have one text: their
    // bytes decide, as in a byte-wise sort of the listing.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (path_key_less(text[a], is_dir(entries[a]), text[b], is_dir(entries[b]))) return true;
      if (path_key_less(text[b], is_dir(entries[b]), text[a], is_dir(entries[a]))) return false;
      return name(entries[a]) < name(entries[b]);
    });
    // Equal keys end up side by side after the sort, so comparing neighbours finds them all.
    // Directories named by the single bytes 0xFE and 0xFF both read as U+FFFD and set this. A file
    // and a directory with one text do not, as their keys differ by the slash.
    bool mixed = false;
    for (std::size_t k = 1; k < order.size(); ++k) {
      const std::size_t a = order[k - 1], b = order[k];
      mixed = mixed || (is_dir(entries[a]) && is_dir(entries[b]) && text[a] == text[b]);
    }
    // Indices were sorted so that text and entries stayed matched. The records are now put in that
    // order in one pass.
    std::vector<ScratchRecord> sorted;
    sorted.reserve(entries.size());
    for (const std::size_t i : order) sorted.push_back(entries[i]);
    entries = std::move(sorted);
    return mixed;
  }
  for (ScratchRecord& r : entries) {
    // Puts the slash right behind a short directory name in the prefix. For "a" the shift is 48,
    // giving 0x612F000000000000, which now sorts after the 0x612D... of "a-b". With eight or more
    // bytes the slash lies outside the prefix, and path_key_less accounts for it on a tie.
    if (is_dir(r) && r.name_length < 8) r.name_prefix |= std::uint64_t{'/'} << (8 * (7 - r.name_length));
  }
  std::sort(entries.begin(), entries.end(), [&](const ScratchRecord& a, const ScratchRecord& b) {
    if (a.name_prefix != b.name_prefix) return a.name_prefix < b.name_prefix;
    return path_key_less(name(a), is_dir(a), name(b), is_dir(b));
  });
  return false;
}

// Never asks to stop: the whole directory is gathered before any of it is visited.
Result<bool> DirectorySink::accept(const ListedEntry& entry) {
  if (names_) names_->record(entry.name, entry.kind);
  scratch_.push(entry);
  return false;
}

}  // namespace ravlin::tovik::walker
