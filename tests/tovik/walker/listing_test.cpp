/*
 * Tests the directory listing at three levels: parsing packed records, reading real directories,
 * and sorting the names held by DirScratch. The parser tests build their bytes with record() and
 * so need no kernel call, while the directory tests make a temporary tree and look at what reaches
 * a Collecting sink. Failures come back as errors; a success holds a stop flag for a listing and
 * an optional entry for a single record. The randomized sort tests check against std::sort on
 * strings, which compares chars as unsigned bytes.
 */
#include "tovik/walker/listing.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <set>

#include "walk_fixture.hpp"

namespace ravlin::tovik::walker {
namespace {

using ravlin::testing::TempDir;

// Builds one packed record of the bulk listing.
std::vector<char> record(std::string_view name, std::uint32_t type, bool metadata, std::int64_t sec = 0,
                         std::int64_t nsec = 0, std::uint64_t length = 0, bool nul = true) {
  // The name starts right after the fixed fields, at byte 16 without metadata and at byte 40 with
  // it. "file.txt" with metadata and a NUL gives 40 + 9 = 49 bytes.
  const std::size_t fixed = metadata ? 40 : 16;
  const std::size_t name_area = name.size() + (nul ? 1 : 0);
  std::vector<char> r(fixed + name_area, 0);
  // The width written is the size of the argument's type, so the casts below keep their fields at
  // four bytes. A bare std::size_t would write eight on a 64-bit platform and run into the next
  // field.
  auto put = [&](std::size_t off, auto v) { std::memcpy(r.data() + off, &v, sizeof v); };
  put(0, static_cast<std::uint32_t>(r.size()));
  // The offset counts from its own field at byte 4, not from the start of the record: with
  // metadata it is 36, and 4 + 36 = 40 is where the name begins.
  put(4, static_cast<std::int32_t>(fixed - 4));
  put(8, static_cast<std::uint32_t>(name_area));
  put(12, type);
  if (metadata) {
    put(16, sec);
    put(24, nsec);
    put(32, length);
  }
  // No terminator is copied; when nul is set, the last byte is a zero from the vector's initial
  // fill.
  std::memcpy(r.data() + fixed, name.data(), name.size());
  return r;
}

// Keeps a copy of each accepted entry and answers true, meaning stop, once stop_after entries are
// held. The entry that reaches the limit is stored before the answer, so stop_after = 1 leaves one
// entry. Left unset, it never asks for a stop.
class Collecting final : public ListingSink {
 public:
  Result<bool> accept(const ListedEntry& e) override {
    entries.push_back({e.modified_ms, e.size, std::string(e.name), e.kind, {}});
    return stop_after && entries.size() >= *stop_after;
  }
  std::vector<CollectedEntry> entries;
  std::optional<std::size_t> stop_after;
};

TEST(BulkRecord, ParsesNameKindTimeAndSize) {
  auto r = record("file.txt", 1, true, 1700000000, 250'000'000, 1234);
  auto e = parse_record(r.data(), r.size(), true);
  // The outer check is for a malformed record, the inner one for a record that was read but left
  // out; both must hold before the entry is used.
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(e->has_value());
  EXPECT_EQ((*e)->name, "file.txt");
  EXPECT_EQ((*e)->kind, EntryKind::File);
  // 1700000000 s * 1000 + 250,000,000 ns / 1,000,000 = 1700000000250 ms.
  EXPECT_EQ((*e)->modified_ms, 1700000000250.0);
  EXPECT_EQ((*e)->size, 1234.0);

  // The record carries a length of 99, yet a directory comes out without a size.
  auto d = record("dir", 2, true, 5, -7, 99);
  auto de = parse_record(d.data(), d.size(), true);
  EXPECT_EQ((*de)->kind, EntryKind::Directory);
  EXPECT_EQ((*de)->modified_ms, 5000.0);  // negative nanoseconds count as 0
  EXPECT_FALSE((*de)->size.has_value());

  // The flag given to the parser must match the one the record was built with: this record has 21
  // bytes, short of the 40 the metadata form needs.
  auto l = record("link", 5, false);
  auto le = parse_record(l.data(), l.size(), false);
  EXPECT_EQ((*le)->kind, EntryKind::Symlink);
  EXPECT_FALSE((*le)->modified_ms.has_value());
}

TEST(BulkRecord, SkipsOtherTypesEmptyNamesAndKeepsEntriesBeforeTheEpoch) {
  // A record that is left out is a success holding an empty optional, so a walk over many records
  // can go on past it.
  auto fifo = record("fifo", 7, false);
  EXPECT_FALSE(parse_record(fifo.data(), fifo.size(), false)->has_value());
  // The name area is one byte, the NUL alone: a valid reference to an empty name. A name length of
  // 0 is a different case and an error.
  auto empty = record("", 1, false);
  EXPECT_FALSE(parse_record(empty.data(), empty.size(), false)->has_value());
  auto old = record("old", 1, true, -10, 0, 3);
  auto e = parse_record(old.data(), old.size(), true);
  ASSERT_TRUE(e->has_value());
  EXPECT_FALSE((*e)->modified_ms.has_value());
  EXPECT_EQ((*e)->size, 3.0);
  // The name length is 5 with no NUL in it; dropping the last byte unseen would give "whol".
  auto no_nul = record("whole", 1, false, 0, 0, 0, false);
  EXPECT_EQ((*parse_record(no_nul.data(), no_nul.size(), false))->name, "whole");
}

TEST(BulkRecord, MalformedRecordsAreInvalidData) {
  // Each altered copy of these 45 bytes changes one field, so a message can be tied to that field.
  auto base = record("name", 1, true);
  struct Case {
    std::vector<char> bytes;
    std::size_t length;
    bool metadata;
    const char* message;
  };
  auto neg = base;
  const std::int32_t minus = -1;
  std::memcpy(neg.data() + 4, &minus, 4);
  auto zero_len = base;
  const std::uint32_t zero = 0;
  std::memcpy(zero_len.data() + 8, &zero, 4);
  auto past_end = base;
  const std::uint32_t big = 1000;
  std::memcpy(past_end.data() + 8, &big, 4);
  // Lengths 15 and 39 are one byte short of the fixed parts of 16 and 40. The length is passed
  // apart from the bytes, so these two cases cut an intact record.
  const Case cases[] = {
      {base, 15, false, "truncated getattrlistbulk attribute"},
      {base, 39, true, "truncated getattrlistbulk attribute"},
      {neg, neg.size(), true, "negative getattrlistbulk attribute offset"},
      {zero_len, zero_len.size(), true, "invalid getattrlistbulk name reference"},
      {past_end, past_end.size(), true, "invalid getattrlistbulk name reference"},
  };
  for (const auto& c : cases) {
    auto r = parse_record(c.bytes.data(), c.length, c.metadata);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(ctx::io_kind(r.error()), IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(BulkRecord, RecordWalkHandsEveryRecordToTheSinkAndChecksLengths) {
  // The records follow each other without padding, 18 + 21 + 18 = 57 bytes. The second starts at
  // byte 18 and the third at byte 39, so fields have to be read at unaligned addresses.
  std::vector<char> buf;
  for (const auto& r : {record("a", 1, false), record("sock", 6, false), record("b", 2, false)})
    buf.insert(buf.end(), r.begin(), r.end());
  const std::size_t used = buf.size();
  buf.resize(kBulkBufferSize, 0);
  Collecting sink;
  // The count of 3 includes the socket, which is passed over without reaching the sink.
  auto r = parse_records(buf.data(), buf.size(), 3, false, sink);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(test::describe(sink.entries), (std::vector<std::string>{"a", "b/"}));

  Collecting stopper;
  stopper.stop_after = 1;
  // True says that the sink ended the walk.
  EXPECT_EQ(parse_records(buf.data(), buf.size(), 3, false, stopper), true);
  EXPECT_EQ(stopper.entries.size(), 1u);

  Collecting sink2;
  // These 59 bytes leave two after the third record, fewer than the four of a length field.
  auto truncated = parse_records(buf.data(), used + 2, 4, false, sink2);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().message(), "truncated getattrlistbulk record length");

  Collecting sink3;
  auto invalid = parse_records(buf.data(), buf.size(), 4, false, sink3);  // the 4th length reads 0
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "invalid getattrlistbulk record length");
}

TEST(PortableListing, ListsLargeAndEmptyDirectoriesWithKindsAndMetadata) {
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("f" + std::to_string(i));
  names.push_back("sub/");
  test::make_tree(dir.path(), names);
  test::symlink("f1", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A time before 1970 leaves the time out but keeps the entry.
  const timeval old[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimes((dir / "f0").c_str(), old), 0);

  Collecting sink;
  auto r = read_dir_entries_std(dir.path().string(), true, sink);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(sink.entries.size(), 3002u);  // the FIFO is not an entry
  for (const auto& e : sink.entries) {
    if (e.relative_path == "f0") {
      EXPECT_FALSE(e.modified_ms.has_value());
      EXPECT_EQ(e.size, 1.0);
    } else if (e.relative_path == "sub") {
      EXPECT_EQ(e.kind, EntryKind::Directory);
      EXPECT_FALSE(e.size.has_value());
      EXPECT_TRUE(e.modified_ms.has_value());
    } else if (e.relative_path == "link") {
      EXPECT_EQ(e.kind, EntryKind::Symlink);
      EXPECT_FALSE(e.size.has_value());
    } else {
      EXPECT_EQ(e.kind, EntryKind::File);
      EXPECT_EQ(e.size, 1.0);
      // 1.6e12 ms falls in September 2020; a time wrongly given in seconds would be about a
      // thousand times too small and fail here.
      EXPECT_GT(*e.modified_ms, 1.6e12);
    }
  }

  Collecting none;
  std::vector<char> buffer;
  auto empty = read_dir_entries((dir / "sub").string(), false, buffer, none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(*empty);
  EXPECT_TRUE(none.entries.empty());
}

// The platform's listing (the kernel's bulk call where there is one) gives
// the entries the portable listing gives, also for a directory whose names
// fill its buffer several times, and it stops when the sink asks.
TEST(PlatformListing, AgreesWithThePortableListing) {
  TempDir dir;
  std::vector<std::string> names;
  // Each name takes 121 to 124 bytes, so the names alone come to more than 360,000 bytes.
  for (int i = 0; i < 3000; ++i) names.push_back(std::string(120, 'n') + std::to_string(i));
  names.push_back("sub/");
  test::make_tree(dir.path(), names);
  // The target does not exist, so the link can be listed only as itself and not through its
  // target.
  test::symlink("missing", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Turns entries into sorted lines, because two listings may give the same entries in different
  // orders. A missing size or time shows as -1.
  const auto fields = [](std::vector<CollectedEntry> v) {
    std::vector<std::string> out;
    for (const auto& e : v)
      out.push_back(fmt::format("{} {} {} {}", e.relative_path, static_cast<int>(e.kind), e.size.value_or(-1),
                                e.modified_ms.value_or(-1)));
    std::sort(out.begin(), out.end());
    return out;
  };
  // One buffer serves the calls below, so bytes left by one listing must not show up in the next.
  std::vector<char> buffer;
  for (bool metadata : {false, true}) {
    Collecting portable, platform;
    ASSERT_TRUE(read_dir_entries_std(dir.path().string(), metadata, portable).has_value());
    auto r = read_dir_entries(dir.path().string(), metadata, buffer, platform);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    ASSERT_EQ(platform.entries.size(), 3002u);
    EXPECT_EQ(fields(platform.entries), fields(portable.entries));
  }
  Collecting stopping;
  stopping.stop_after = 2500;
  auto stopped = read_dir_entries(dir.path().string(), false, buffer, stopping);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(stopping.entries.size(), 2500u);
}

TEST(PortableListing, ErrorsAreReturned) {
  Collecting sink;
  std::vector<char> buffer;
  // The explicit length of 6 keeps the NUL inside the string. Cut off there, the path would be
  // "/tmp" and another directory would be listed.
  auto nul = read_dir_entries(std::string("/tmp\0x", 6), false, buffer, sink);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "path contains NUL");
  EXPECT_EQ(ctx::io_kind(nul.error()), IoErrorKind::InvalidInput);
  auto nul_open = open_dir(std::string("a\0b", 3));
  ASSERT_FALSE(nul_open.has_value());
  EXPECT_EQ(nul_open.error().message(), "path contains NUL");

  auto missing = read_dir_entries("/nonexistent-ravlin-dir", false, buffer, sink);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ctx::io_kind(missing.error()), IoErrorKind::NotFound);
}

// A sink's walk failure ends the listing as it stands; the listing's own
// errors are the system's.
TEST(PortableListing, ASinksFailureIsReturnedAsItStands) {
  TempDir t;
  test::make_tree(t.path(), {"a", "b"});
  class Refusing final : public ListingSink {
   public:
    Result<bool> accept(const ListedEntry&) override { return std::unexpected(failure); }
    // Kept as a member so that the returned error can be compared with the one the sink gave.
    Error failure = WalkFailure::interrupted(ctx::interrupted());
  } sink;
  std::vector<char> buffer;
  for (const bool portable : {false, true}) {
    auto listed = portable ? read_dir_entries_std(t.path().string(), false, sink)
                           : read_dir_entries(t.path().string(), false, buffer, sink);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), sink.failure);
    EXPECT_TRUE(is_interrupted(listed.error()));
  }
}

TEST(ListingErrors, Classification) {
  EXPECT_TRUE(is_unsupported_dir_scan(ctx::io_error(ENOTSUP)));
  EXPECT_TRUE(is_unsupported_dir_scan(ctx::io_error(EINVAL)));
  EXPECT_FALSE(is_unsupported_dir_scan(ctx::io_error(EIO)));
  EXPECT_TRUE(is_skippable_entry_error(ctx::io_error(ENOENT)));
  EXPECT_TRUE(is_skippable_entry_error(ctx::io_error(EACCES)));
  EXPECT_FALSE(is_skippable_entry_error(ctx::io_error(ENOTDIR)));
  EXPECT_EQ(ctx::io_kind(invalid_data("x")), IoErrorKind::InvalidData);
}

TEST(DirScratch, SortsNamesByBytes) {
  DirScratch s;
  // "B" (0x42) sorts before "a" (0x61), a prefix before the longer name, and "a-b" before "ab"
  // because "-" (0x2D) is below "b" (0x62).
  for (const char* n : {"b", "B", "a", "ab", "a-b"}) s.push({std::nullopt, std::nullopt, n, EntryKind::File});
  s.sort_by_name();
  std::vector<std::string> names;
  for (const auto& r : s.entries) names.emplace_back(s.name(r));
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a-b", "ab", "b"}));
}

// Names that share long prefixes, are prefixes of each other or hold bytes
// above 0x7F come out in the order of a plain byte-wise string sort.
TEST(DirScratch, SortAgreesWithAByteWiseStringSort) {
  // The fixed seed gives the same names on each run, so a failing round can be repeated.
  std::mt19937 rng(5);
  const std::string alphabet = "aAz09.-_\x7F\x80\xC3\xA9\xFF";
  for (int round = 0; round < 200; ++round) {
    DirScratch s;
    std::vector<std::string> want;
    for (int i = 0; i < 60; ++i) {
      // Odd rounds share 23 leading bytes, even rounds can differ from the first byte on. Names
      // may repeat, which does no harm because equal strings are interchangeable in the
      // comparison.
      std::string n = round % 2 ? "file_with_a_long_prefix" : "";
      for (std::size_t k = 1 + rng() % 12; k > 0; --k) n += alphabet[rng() % alphabet.size()];
      want.push_back(n);
    }
    for (const auto& n : want) s.push({std::nullopt, std::nullopt, n, EntryKind::File});
    s.sort_by_name();
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    for (const auto& r : s.entries) got.emplace_back(s.name(r));
    ASSERT_EQ(got, want);
  }
}

// A directory sorts as its name followed by "/", the others as their names:
// the byte order of the paths below the listed directory.
TEST(DirScratch, PathSortAgreesWithAByteWiseSortOfTheKeys) {
  std::mt19937 rng(7);
  // Space, "!", "-" and "." lie below "/" (0x2F), which is where a directory's key and its bare
  // name can sort differently.
  const std::string alphabet = "aAz09.-_ !\x7F";
  for (int round = 0; round < 200; ++round) {
    DirScratch s;
    // A set keeps the names distinct, as they are in a real directory.
    std::set<std::string> names;
    while (names.size() < 60) {
      // With seven shared bytes the names first differ at the eighth byte or later.
      std::string n = round % 2 ? "abcdefg" : "";
      for (std::size_t k = 1 + rng() % 4; k > 0; --k) n += alphabet[rng() % alphabet.size()];
      names.insert(n);
    }
    std::vector<std::string> want;
    for (const auto& n : names) {
      const bool dir = rng() % 2;
      s.push({std::nullopt, std::nullopt, n, dir ? EntryKind::Directory : EntryKind::File});
      // For a directory "a" and a file "a-" the keys are "a/" and "a-", so the file comes first,
      // although "a" sorts before "a-" as a bare name.
      want.push_back(dir ? n + "/" : n);
    }
    s.sort_by_path();
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    for (const auto& r : s.entries) got.push_back(std::string(s.name(r)) + (r.kind == EntryKind::Directory ? "/" : ""));
    ASSERT_EQ(got, want);
  }
}

// Names that are not UTF-8 sort as their text with U+FFFD, and those with
// one text by their bytes.
TEST(DirScratch, PathSortReadsNamesThatAreNotUtf8AsText) {
  DirScratch s;
  for (const char* n : {"\xff", "\xf0\x9f\x98\x80", "\xfe", "\xef\xbf\xbd-", "a"}) {
    s.push({std::nullopt, std::nullopt, n, EntryKind::File});
  }
  s.push({std::nullopt, std::nullopt, "\xfd", EntryKind::Directory});
  s.sort_by_path();
  std::vector<std::string> names;
  for (const auto& r : s.entries) names.emplace_back(s.name(r));
  // "\xfe" and "\xff" both read as U+FFFD (EF BF BD) and fall back to their bytes. Then EF BF BD
  // 2D precedes the directory's EF BF BD 2F, and F0 comes last. Raw bytes would have put "\xfd"
  // behind F0.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "\xfe", "\xff", "\xef\xbf\xbd-", "\xfd", "\xf0\x9f\x98\x80"}));
}

}  // namespace
}  // namespace ravlin::tovik::walker
