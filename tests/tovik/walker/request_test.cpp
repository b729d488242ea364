/*
 * Tests walk requests from end to end: collecting files from a temporary tree, ranking and
 * limiting them, streaming them to a visitor, and handing views of them to a callback. Many tests
 * start from listing() and change a few fields, so the changed fields are what the test is about.
 * A Fixture pairs a cache with a manual clock, so the age of a scan is set by the test and not by
 * real time. Cancellation reaches a walk through the installed context, not through the request.
 */
#include "tovik/walker/request.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tovik/ctx/ctx.hpp"
#include "utils/clock.hpp"
#include "walk_fixture.hpp"

namespace ravlin::tovik::walker {
namespace {

using namespace std::chrono_literals;
using ravlin::testing::TempDir;
using ravlin::testing::write_file;
using Strings = std::vector<std::string>;

std::shared_ptr<const GlobSet> globs(std::initializer_list<const char*> patterns) {
  GlobOptions o;
  o.literal_separator = true;
  std::vector<Glob> list;
  for (const char* p : patterns) list.push_back(*Glob::compile(p, o));
  return std::make_shared<const GlobSet>(*GlobSet::build(list));
}

// The base request of these tests: hidden entries are listed, .git is left out, and min_depth 1
// drops the root itself. Cache and metadata fields keep their defaults, so a test that depends on
// them has to set them.
WalkRequest listing(const std::filesystem::path& root) {
  WalkRequest r;
  r.root = root.string();
  r.options.hidden = true;
  r.options.skip_git_dir = true;
  r.options.sort_names = NameSort::ByName;
  r.options.min_depth = 1;
  r.options.errors = ErrorMode::Report;
  return r;
}

// The clock stands before the cache because the cache is built on it: members are constructed in
// this order and destroyed in reverse, so the clock outlives its user. Advancing the clock ages
// the cached scans.
struct Fixture {
  utils::ManualClock clock;
  cache::ScanCache cache{cache::Settings{}, clock};
};

// A failed walk is recorded as a test failure here and then comes back as an empty list, so a
// caller that expects no files still cannot pass on an error.
Strings files(const WalkRequest& request, cache::ScanCache& cache) {
  auto r = collect_files(request, cache);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? test::describe(*r) : Strings{};
}

TEST(CollectFiles, RegularFilesOnlyInPathOrderFilteredByGlobs) {
  TempDir t;
  test::make_tree(t.path(), {"flake.nix", "modules/a.nix", "modules/sub/b.nix", "README.md", ".hidden.nix",
                             "node_modules/c.nix", ".git/config"});
  test::symlink("flake.nix", t / "link.nix");
  Fixture f;
  WalkRequest r = listing(t.path());
  // Byte order puts "." before "R" and capitals before small letters. The symbolic link and the
  // .git content are missing from the list.
  EXPECT_EQ(files(r, f.cache), (Strings{".hidden.nix", "README.md", "flake.nix", "modules/a.nix", "modules/sub/b.nix",
                                        "node_modules/c.nix"}));
  r.filter.globs = globs({"*.nix"});
  EXPECT_EQ(files(r, f.cache), (Strings{".hidden.nix", "flake.nix"}));
  // The wider glob reaches "node_modules/c.nix" as well, so its absence below is due to the
  // exclusion alone.
  r.filter.globs = globs({"**/*.nix"});
  r.filter.exclude_node_modules = true;
  EXPECT_EQ(files(r, f.cache), (Strings{".hidden.nix", "flake.nix", "modules/a.nix", "modules/sub/b.nix"}));
  // Allowing wins over excluding when both are set, which brings the fifth file back.
  r.filter.allow_node_modules = true;
  EXPECT_EQ(files(r, f.cache).size(), 5u);
  r.options.skip_node_modules = true;  // the walk option still skips it
  EXPECT_EQ(files(r, f.cache).size(), 4u);
  r.filter.globs = globs({"nothing/*"});
  EXPECT_EQ(files(r, f.cache), Strings{});
}

// The limit counts walked entries, so a request can return fewer files than its limit even when
// more exist: here "b" and "c" are never reached.
TEST(CollectFiles, LimitIsAppliedBeforeDirectoriesAreDropped) {
  TempDir t;
  test::make_tree(t.path(), {"a/x", "b", "c"});
  Fixture f;
  WalkRequest r = listing(t.path());
  r.limit = 2;  // the first two entries are "a" (a directory) and "a/x"
  EXPECT_EQ(files(r, f.cache), Strings{"a/x"});
}

TEST(CollectFiles, SizeLimitReadsMetadata) {
  TempDir t;
  write_file(t / "small", "12");
  write_file(t / "big", std::string(100, 'x'));
  Fixture f;
  WalkRequest r = listing(t.path());
  r.filter.max_file_size = 10;
  // The request does not set a metadata mode itself; the size limit makes effective_options answer
  // Collect, since a file's size has to be known before it can be compared.
  EXPECT_EQ(r.effective_options().metadata, MetadataMode::Collect);
  EXPECT_EQ(files(r, f.cache), Strings{"small"});
}

TEST(CollectFiles, EffectiveOptions) {
  WalkRequest r;
  // The two fields of the request replace the ones of the same name in the options, which are set
  // to the opposite here so that a missing copy would show.
  r.options.use_cache = false;
  r.options.contents_first = false;
  r.use_cache = true;
  r.contents_first = true;
  const struct {
    std::uint8_t override;
    MetadataMode start;
    MetadataMode expected;
  } cases[] = {{0, MetadataMode::Collect, MetadataMode::Collect}, {1, MetadataMode::Collect, MetadataMode::Skip},
               {2, MetadataMode::Collect, MetadataMode::Skip},    {3, MetadataMode::Skip, MetadataMode::Collect},
               {255, MetadataMode::Skip, MetadataMode::Collect},  {0, MetadataMode::Skip, MetadataMode::Skip}};
  // An override of 0 keeps the mode from the options, 1 and 2 turn metadata off, and 3 and 255
  // turn it on. The starting mode is the opposite of the expected one wherever the override has to
  // act.
  for (const auto& c : cases) {
    r.metadata_override = c.override;
    r.options.metadata = c.start;
    const WalkOptions o = r.effective_options();
    // The conversion makes the override print as a number; a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(o.metadata, c.expected) << int(c.override);
    EXPECT_TRUE(o.use_cache);
    EXPECT_TRUE(o.contents_first);
  }
}

TEST(CollectFiles, EmptyResultOfAStaleCachedScanIsRescannedOnce) {
  TempDir t;
  test::make_tree(t.path(), {"a.txt"});
  Fixture f;
  WalkRequest r = listing(t.path());
  r.use_cache = true;
  r.empty_recheck.mode = EmptyRecheck::AfterDefault;
  r.filter.globs = globs({"*.nix"});
  // This call scans at time 0 and fills the cache. The scan is kept without the glob filter
  // applied, which is why "a.txt" can be served from it further down.
  EXPECT_EQ(files(r, f.cache), Strings{});
  write_file(t / "new.nix", "");
  f.clock.advance(100ms);
  EXPECT_EQ(files(r, f.cache), Strings{});  // younger than the recheck age: cached
  // The scan is now 200 ms old, the age at which an empty result is no longer trusted under the
  // default settings.
  f.clock.advance(100ms);
  EXPECT_EQ(files(r, f.cache), Strings{"new.nix"});  // rescanned without the cache
  // The stale entry stays until it expires.
  r.filter.globs = nullptr;
  EXPECT_EQ(files(r, f.cache), Strings{"a.txt"});
  // The cached scan is 1200 ms old by now and has expired, so both files are found.
  f.clock.advance(1s);
  EXPECT_EQ(files(r, f.cache), (Strings{"a.txt", "new.nix"}));
}

TEST(CollectFiles, ProcessWideCacheServesRepeatsUntilAWriteInvalidatesThem) {
  TempDir t;
  test::make_tree(t.path(), {"a.nix"});
  // Without a cache argument collect_files uses the one shared by the process. The fresh temporary
  // directory keeps this test's root apart from the roots of other tests.
  WalkRequest r = listing(t.path());
  r.use_cache = true;
  r.options.use_cache = true;
  auto first = collect_files(r);
  ASSERT_TRUE(first);
  EXPECT_EQ(test::describe(*first), Strings{"a.nix"});
  write_file(t / "b.nix", "");
  EXPECT_EQ(test::describe(*collect_files(r)), Strings{"a.nix"});  // served from the cache
  // The path given is the new file, not the walked root: invalidating a path also has to drop the
  // cached scan of a directory above it.
  cache::invalidate_path((t / "b.nix").string());
  EXPECT_EQ(test::describe(*collect_files(r)), (Strings{"a.nix", "b.nix"}));
}

TEST(CollectFiles, ShouldRecheckEmpty) {
  WalkRequest r;
  cache::Settings s;
  // A default request never rechecks, whatever the age.
  EXPECT_FALSE(should_recheck_empty(r, 500, s));
  r.empty_recheck.mode = EmptyRecheck::AfterDefault;
  EXPECT_FALSE(should_recheck_empty(r, 0, s));
  // The limit is inclusive: 199 ms is too young and 200 ms is enough.
  EXPECT_FALSE(should_recheck_empty(r, 199, s));
  EXPECT_TRUE(should_recheck_empty(r, 200, s));
  // A setting of 0 turns the default recheck off instead of making each empty result stale.
  s.empty_recheck_ms = 0;
  EXPECT_FALSE(should_recheck_empty(r, 100000, s));
  // The request's own age of 5 ms applies although the setting is still 0.
  r.empty_recheck = {EmptyRecheck::After, 5};
  EXPECT_FALSE(should_recheck_empty(r, 4, s));
  EXPECT_TRUE(should_recheck_empty(r, 5, s));
}

TEST(RankAndLimit, RanksByModificationTimeWithUntimedEntriesLast) {
  std::vector<CollectedEntry> e = {
      {std::nullopt, 1.0, "z-untimed", EntryKind::File, {}}, {1000.0, 1.0, "old", EntryKind::File, {}},
      {5000.0, 1.0, "b-new", EntryKind::File, {}},           {5000.0, 1.0, "a-new", EntryKind::File, {}},
      {std::nullopt, 1.0, "a-untimed", EntryKind::File, {}},
  };
  // The ranking works in place, so the first call gets a copy and the second one starts from the
  // unsorted input again.
  auto by_time = e;
  rank_entries(by_time, true);
  // Equal times fall back to the path, hence "a-new" before "b-new". The untimed entries follow
  // the oldest timed one and are ordered by path among themselves.
  EXPECT_EQ(test::describe(by_time), (Strings{"a-new", "b-new", "old", "a-untimed", "z-untimed"}));
  rank_entries(e, false);
  EXPECT_EQ(test::describe(e), (Strings{"a-new", "a-untimed", "b-new", "old", "z-untimed"}));
}

TEST(RankAndLimit, CountsScannedFilteredAndTruncatedAndKnowsTheCache) {
  TempDir t;
  test::make_tree(t.path(), {"d/a.nix", "b.nix", "c.md", "e.nix"});
  // UTIME_OMIT leaves the access time alone. The modification time of 2000000000 s lies in 2033,
  // which makes "e.nix" the newest entry.
  const timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "e.nix").c_str(), times, 0), 0);
  Fixture f;
  WalkRequest r = listing(t.path());
  r.use_cache = true;
  r.options.metadata = MetadataMode::Collect;  // both calls share one cached scan
  r.filter.globs = globs({"**/*.nix", "d"});
  auto first = collect_with_rank_and_limit(r, RankOrder::ModifiedNewestFirst, 2, f.cache);
  ASSERT_TRUE(first);
  // Which entry comes second depends on when the tree was written, so its path is taken from the
  // result. The comparison still checks the first path, the count of two and the kind.
  EXPECT_EQ(test::describe(first->entries), (Strings{"e.nix", first->entries[1].relative_path}));
  // The five entries are "b.nix", "c.md", "d", "d/a.nix" and "e.nix". The globs refuse "c.md",
  // which leaves four, and the limit of 2 cuts off two of those.
  EXPECT_EQ(first->scanned, 5u);
  EXPECT_EQ(first->filtered_out, 1u);
  EXPECT_EQ(first->truncated, 2u);
  EXPECT_FALSE(first->from_cache);
  f.clock.advance(3ms);
  auto second = collect_with_rank_and_limit(r, RankOrder::Path, std::nullopt, f.cache);
  ASSERT_TRUE(second);
  EXPECT_EQ(test::describe(second->entries), (Strings{"b.nix", "d/", "d/a.nix", "e.nix"}));
  // The clock moved 3 ms since the first call, which filled the cache. The limit of that call did
  // not shorten the cached scan: four entries come back.
  EXPECT_EQ(second->cache_age_ms, 3u);
  EXPECT_TRUE(second->from_cache);
}

TEST(RankAndLimit, CancelledContextInterruptsTheScan) {
  TempDir t;
  test::make_tree(t.path(), {"a"});
  Fixture f;
  ctx::ScopeIo io;
  std::stop_source stop;
  // The stop is requested before the walk starts, so the result does not depend on timing.
  stop.request_stop();
  io.cancel = stop.get_token();
  auto guard = ctx::install(std::move(io));
  auto r = collect_with_rank_and_limit(listing(t.path()), RankOrder::Path, std::nullopt, f.cache);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "native directory scan interrupted: operation interrupted");
}

// Notes each path it is asked about, directories with a trailing "/", and refuses those that end
// with excluded. The test is on the suffix, so "/b" matches an entry named "b" at any depth but
// not "/b/y".
class AllPaths final : public PathFilter {
 public:
  bool includes(std::string_view path, bool is_dir, std::optional<std::uint64_t>) override {
    asked.emplace_back(std::string(path) + (is_dir ? "/" : ""));
    return !excluded || !std::string_view(path).ends_with(*excluded);
  }
  Strings asked;
  std::optional<std::string> excluded;
};

// Collects files and errors in the order they arrive. done_after makes is_done true once that many
// files are seen, and on_visit runs after the file is added, so a hook that reads seen.size()
// counts the current file too.
class Files final : public InnerVisitor {
 public:
  bool is_done() const override { return done_after && seen.size() >= *done_after; }
  void visit_file(const WalkEntry& e) override {
    seen.emplace_back(e.relative_path);
    if (on_visit) on_visit();
  }
  void report_error(std::string_view path, const Error& error) override {
    errors.push_back(std::string(path) + ": " + error.message());
  }
  Strings seen;
  Strings errors;
  std::optional<std::size_t> done_after;
  std::function<void()> on_visit;
};

TEST(StreamingWalk, FiltersPrunesAndStops) {
  TempDir t;
  test::make_tree(t.path(), {"a/x", "b/y", "node_modules/m/z", "c.txt", "d.md"});
  WalkRequest r = listing(t.path());
  r.filter.exclude_node_modules = true;
  AllPaths filter;
  filter.excluded = "/b";  // a directory the path filter refuses is not entered
  Files inner;
  auto stopped = for_each_entry_with_heartbeat(r, filter, inner);
  ASSERT_TRUE(stopped);
  // False means that the walk ran to its end; true, as further down, means that it was stopped
  // early. Neither is an error.
  EXPECT_FALSE(*stopped);
  EXPECT_EQ(inner.seen, (Strings{"a/x", "c.txt", "d.md"}));
  // node_modules is pruned: never visited, never entered.
  EXPECT_EQ(filter.asked, (Strings{(t / "a/").string(), (t / "a/x").string(), (t / "b/").string(),
                                   (t / "c.txt").string(), (t / "d.md").string()}));

  // With the Files filter directories are entered without being visited, so
  // the path filter cannot refuse them.
  r.filter.kinds = EntryKindFilter::Files;
  // "b/y" turns up this time: its path does not end with "/b", and the directory that does is
  // never put to the filter.
  Files only_files;
  AllPaths refuse_b;
  refuse_b.excluded = "/b";
  ASSERT_TRUE(for_each_entry_with_heartbeat(r, refuse_b, only_files));
  EXPECT_EQ(only_files.seen, (Strings{"a/x", "b/y", "c.txt", "d.md"}));

  r.filter.kinds = EntryKindFilter::Any;
  Files until_two;
  until_two.done_after = 2;
  AllPaths all;
  auto quit = for_each_entry_with_heartbeat(r, all, until_two);
  ASSERT_TRUE(quit);
  EXPECT_TRUE(*quit);
  EXPECT_EQ(until_two.seen.size(), 2u);

  r.limit = 1;  // one visit: the directory "a"; the next visit quits
  Files limited;
  AllPaths any;
  EXPECT_EQ(for_each_entry_with_heartbeat(r, any, limited), true);
  EXPECT_TRUE(limited.seen.empty());
}

TEST(StreamingWalk, ErrorsGoToTheInnerVisitorAndTheWalkGoesOn) {
  TempDir t;
  test::make_tree(t.path(), {"a"});
  // The link points to itself, so following it cannot succeed. The walk passes the error to the
  // inner visitor and still returns a success.
  test::symlink("self", t / "self");
  WalkRequest r = listing(t.path());
  r.options.follow_links = FollowLinks::Always;
  AllPaths filter;
  Files inner;
  ASSERT_TRUE(for_each_entry_with_heartbeat(r, filter, inner));
  EXPECT_EQ(inner.seen, Strings{"a"});
  EXPECT_EQ(inner.errors, Strings{(t / "self").string() + ": Too many levels of symbolic links (os error 40)"});
}

TEST(StreamingWalk, CancelFromAnotherThreadEndsTheWalkWithin128Entries) {
  TempDir t;
  std::vector<std::string> names;
  // 2000 files are far more than the 10 + 128 that may be visited, so a cancellation that had no
  // effect would show.
  for (int i = 0; i < 2000; ++i) names.push_back("f" + std::to_string(i));
  test::make_tree(t.path(), names);
  WalkRequest r = listing(t.path());

  std::stop_source cancel;
  ctx::ScopeIo io;
  io.cancel = cancel.get_token();
  auto guard = ctx::install(std::move(io));

  // Handshake with the second thread: it waits for this flag and then requests the stop, so the
  // cancellation comes in the middle of the walk and from outside the walking thread.
  std::atomic<bool> ask{false};
  std::thread canceller([&] {
    while (!ask.load()) std::this_thread::yield();
    cancel.request_stop();
  });
  Files inner;
  std::size_t seen_at_cancel = 0;
  inner.on_visit = [&] {
    // On the tenth file the visitor sets the flag and holds the walk until the context reports the
    // cancellation. Without this wait the walk could run on, or even finish, before the other
    // thread had acted.
    if (inner.seen.size() == 10) {
      ask.store(true);
      while (!ctx::is_cancelled()) std::this_thread::yield();
      seen_at_cancel = inner.seen.size();
    }
  };
  AllPaths filter;
  auto result = for_each_entry_with_heartbeat(r, filter, inner);
  // The join has to come before the assertions: ASSERT_FALSE returns from the test on failure, and
  // destroying a thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "native directory scan interrupted: operation interrupted");
  EXPECT_EQ(seen_at_cancel, 10u);
  // The walk may look at the context at intervals, so some files after the cancellation are
  // allowed, up to 128.
  EXPECT_LE(inner.seen.size() - seen_at_cancel, 128u);
}

TEST(StreamingWalk, MinDepthAboveMaxDepthYieldsNothing) {
  WalkRequest r;
  // The root does not exist, yet the result is a plain false: the empty depth range decides it.
  r.root = "/nonexistent-ravlin-root";
  r.options.min_depth = 2;
  r.options.max_depth = 1;
  AllPaths filter;
  Files inner;
  EXPECT_EQ(for_each_entry_with_heartbeat(r, filter, inner), false);
}

// What for_each_collected handed over: "relative|on disk" and the kind's mark.
Strings collected_views(const WalkRequest& request, cache::ScanCache& cache, std::size_t stop_after = SIZE_MAX) {
  Strings seen;
  auto r = for_each_collected(
      request,
      [&](const CollectedView& e) {
        // The two paths differ when a name is not UTF-8: the first is text with U+FFFD in place of
        // bad bytes, the second keeps the bytes on disk.
        std::string line = std::string(e.relative_path) + "|" + std::string(e.disk_relative_path);
        if (e.kind == EntryKind::Directory) line += "/";
        if (e.kind == EntryKind::Symlink) line += "@";
        seen.push_back(std::move(line));
        // True asks for the next entry, the opposite of a ListingSink's answer. The entry is added
        // first, so stop_after = 5 leaves exactly five lines.
        return seen.size() < stop_after;
      },
      cache);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return seen;
}

// The entries that are not directories, in order.
Strings leaves(const Strings& views) {
  Strings out;
  for (const auto& v : views) {
    if (!v.ends_with('/')) out.push_back(v);
  }
  return out;
}

// Whether each directory comes before every entry below it.
bool directories_come_first(const Strings& views) {
  std::set<std::string> seen_dirs;
  for (const auto& v : views) {
    const std::string relative = v.substr(0, v.find('|'));
    // Each slash ends one ancestor: for "deep/a/b/c/d" the prefixes "deep", "deep/a", "deep/a/b"
    // and "deep/a/b/c" must have been seen. Paths are compared as text, so directories that read
    // the same count as one.
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
      if (!seen_dirs.contains(relative.substr(0, slash))) return false;
    }
    if (v.ends_with('/')) seen_dirs.insert(relative);
  }
  return true;
}

// Without a cache that keeps the scan, the entries are handed over as the
// walk goes; they must be those of the collected scan, the files and links
// in its order, each directory before what lies below it: with directories
// whose names sort apart from their paths ("a" and "a-b"), names about
// eight bytes long that share a prefix, names that hold bytes below "/",
// and names that are not UTF-8, among them directories whose paths read the
// same as text, so that the files below them interleave.
TEST(ForEachCollected, WalkingHandsOverTheCollectedScanInItsOrder) {
  TempDir t;
  test::make_tree(t.path(), {"a/c",          "a-b",         "a.d/e",
                             "ab",           "a b",         "a!",
                             "a0/f",         "abcdefg/x",   "abcdefg-",
                             "abcdefg.h",    "abcdefgh/y",  "abcdefgh-",
                             "abcdefghi",    "abcdefgh0/z", "Z/",
                             "\xff/q",       "\xfe",        "\xfe-",
                             "\xfd/r",       "\xfd/\xfe/s", "\xff/\xfd/p",
                             "\xc3\xa9/t",   "\xc3",        "\xf0\x9f\x98\x80",
                             "\xc3\xa9-",    ".hidden/h",   "ignored.txt",
                             "deep/a/b/c/d", "deep/a-b",    "deep/a/b-c",
                             "deep/a.b/c",   "empty/",      "node_modules/m",
                             ".git/config"});
  write_file(t / ".gitignore", "ignored*\n");
  test::symlink("a", t / "link");
  // The link leads back to the directory it lies in, so following links meets a cycle.
  test::symlink(".", t / "a/loop-");

  utils::ManualClock clock;
  cache::ScanCache keeping{cache::Settings{}, clock};
  // A lifetime of 0 keeps no scan, which sends for_each_collected down the walking path that is
  // compared here.
  cache::ScanCache keeping_none{cache::Settings{.ttl_ms = 0}, clock};
  int options_tried = 0;
  for (const bool hidden : {false, true}) {
    for (const bool ignore_files : {false, true}) {
      for (const std::uint64_t max_depth : {kUnboundedDepth, std::uint64_t{2}}) {
        for (const FollowLinks follow : {FollowLinks::RootOnly, FollowLinks::Always}) {
          for (const bool contents_first : {false, true}) {
            WalkRequest r;
            r.root = t.path().string();
            r.use_cache = true;
            r.contents_first = contents_first;
            r.options.hidden = hidden;
            r.options.ignore_files = ignore_files;
            r.options.max_depth = max_depth;
            r.options.follow_links = follow;
            // Tying the root to the depth, and node_modules to hidden below, varies both options
            // without adding further loops.
            r.options.include_root = max_depth == 2;
            r.options.skip_node_modules = hidden;
            r.options.errors = ErrorMode::Report;
            SCOPED_TRACE(::testing::Message()
                         << "hidden " << hidden << " ignore " << ignore_files << " depth " << max_depth << " follow "
                         << static_cast<int>(follow) << " contents first " << contents_first);
            const Strings collected = collected_views(r, keeping);
            const Strings walked = collected_views(r, keeping_none);
            // Files and links must come in the same order in both. A directory may take another
            // place in the walk, so the full lists are compared after sorting.
            EXPECT_EQ(leaves(walked), leaves(collected));
            Strings walked_sorted = walked, collected_sorted = collected;
            std::sort(walked_sorted.begin(), walked_sorted.end());
            std::sort(collected_sorted.begin(), collected_sorted.end());
            EXPECT_EQ(walked_sorted, collected_sorted);
            // With contents first a directory follows what lies below it, so this check does not
            // apply.
            if (!contents_first) {
              EXPECT_TRUE(directories_come_first(walked));
            }
            // A callback that stops early must have received the beginning of the full walk, not
            // some other five entries.
            EXPECT_EQ(collected_views(r, keeping_none, 5), Strings(walked.begin(), walked.begin() + 5));
            // Five loops of two values give 32 rounds, so the check below expects the keeping
            // cache to be at 16, its upper bound.
            ++options_tried;
          }
        }
      }
    }
  }
  // Every request above went through the collected scan once: the keeping
  // cache holds one per distinct set of options, the other none.
  EXPECT_EQ(keeping.size(), static_cast<std::size_t>(std::min(options_tried, 16)));
  EXPECT_EQ(keeping_none.size(), 0u);

  WalkRequest r = listing(t.path());
  r.use_cache = true;
  const Strings all = collected_views(r, keeping_none);
  EXPECT_NE(std::find(all.begin(), all.end(), "\xEF\xBF\xBD/q|\xff/q"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "a-b|a-b"), all.end());
  // "-" (0x2D) sorts below "/" (0x2F), so "a-b" precedes "a/c" even though the directory "a" has
  // the shorter name.
  EXPECT_LT(std::find(all.begin(), all.end(), "a-b|a-b"), std::find(all.begin(), all.end(), "a/c|a/c"));
  // "\xff" and "\xfd" both read as U+FFFD, so by text the files below them come as q, r, p, s and
  // alternate between the two directories. Finishing one directory before entering the other would
  // give a different order.
  const Strings interleaved{"\xEF\xBF\xBD/q|\xff/q", "\xEF\xBF\xBD/r|\xfd/r", "\xEF\xBF\xBD/\xEF\xBF\xBD/p|\xff/\xfd/p",
                            "\xEF\xBF\xBD/\xEF\xBF\xBD/s|\xfd/\xfe/s"};
  Strings below;
  for (const auto& v : leaves(all)) {
    if (v.starts_with("\xEF\xBF\xBD/")) below.push_back(v);
  }
  EXPECT_EQ(below, interleaved);
}

TEST(ForEachCollected, CancelledContextInterruptsTheWalk) {
  TempDir t;
  test::make_tree(t.path(), {"a"});
  utils::ManualClock clock;
  // No scan is kept, so the cancellation is met by the walking path and must give the same message
  // as the collected scan.
  cache::ScanCache keeping_none{cache::Settings{.ttl_ms = 0}, clock};
  ctx::ScopeIo io;
  std::stop_source stop;
  stop.request_stop();
  io.cancel = stop.get_token();
  auto guard = ctx::install(std::move(io));
  auto r = for_each_collected(
      listing(t.path()), [](const CollectedView&) { return true; }, keeping_none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "native directory scan interrupted: operation interrupted");
}

TEST(CollectedEntry, AbsolutePath) {
  EXPECT_EQ(absolute_path({std::nullopt, std::nullopt, "a/b", EntryKind::File, {}}, "/r"),
            std::filesystem::path("/r/a/b"));
  // An empty relative path stands for the root and must give "/r" itself. Appending an empty path
  // with std::filesystem would give "/r/", which does not compare equal.
  EXPECT_EQ(absolute_path({std::nullopt, std::nullopt, "", EntryKind::Directory, {}}, "/r"),
            std::filesystem::path("/r"));
}

}  // namespace
}  // namespace ravlin::tovik::walker
