/*
 * Checks when a cached directory scan is served again and when it is dropped: by age, by number of
 * entries, by differing options or by a changed path. Time moves only when a test advances its
 * ManualClock. The clock therefore has to be advanced before a repeat scan: an age above 0 then
 * shows a cached result, and an age of 0 a new scan. A scan made as a check also fills the cache,
 * so the order of the checks matters.
 */
#include "tovik/walker/cache.hpp"
#include "tovik/walker/ignore.hpp"

#include <gtest/gtest.h>

#include "walk_fixture.hpp"

namespace ravlin::tovik::walker::cache {
namespace {

using namespace std::chrono_literals;
using ravlin::testing::TempDir;
using ravlin::testing::write_file;

struct Scan {
  std::size_t count = 0;
  std::uint64_t age = 0;
};

Scan scan(ScanCache& c, const std::filesystem::path& root, WalkOptions o = {}) {
  o.use_cache = true;
  NoHeartbeat hb;
  auto r = c.collect_entries(root.string(), o, hb);
  EXPECT_TRUE(r.has_value());
  return r ? Scan{r->entries.size(), r->cache_age_ms} : Scan{};
}

TEST(ScanCache, ServesRepeatScansWithinTheTimeToLive) {
  TempDir t;
  test::make_tree(t.path(), {"a"});
  utils::ManualClock clock;
  ScanCache c(Settings{}, clock);
  EXPECT_EQ(scan(c, t.path()).age, 0u);
  write_file(t / "b", "");
  // The age is cut to whole milliseconds, so 250.7 ms is reported as 250, while expiry is decided
  // on the exact time.
  clock.advance(250ms + 700us);
  const Scan hit = scan(c, t.path());
  EXPECT_EQ(hit.count, 1u);  // the tree changed, the cached scan did not
  EXPECT_EQ(hit.age, 250u);
  clock.advance(749ms);  // 999.7 ms: still younger than 1000
  EXPECT_EQ(scan(c, t.path()).count, 1u);
  clock.advance(300us);  // exactly 1000 ms: expired
  const Scan fresh = scan(c, t.path());
  EXPECT_EQ(fresh.count, 2u);
  EXPECT_EQ(fresh.age, 0u);
}

TEST(ScanCache, KeysIgnoreTrailingSlashesButNotOptions) {
  TempDir t;
  test::make_tree(t.path(), {"a", ".h"});
  utils::ManualClock clock;
  ScanCache c(Settings{}, clock);
  scan(c, t.path());
  clock.advance(1ms);
  EXPECT_EQ(scan(c, t.path().string() + "/").age, 1u);
  EXPECT_EQ(scan(c, t.path().string() + "//.").age, 1u);
  WalkOptions hidden;
  hidden.hidden = true;
  EXPECT_EQ(scan(c, t.path(), hidden).age, 0u);
  WalkOptions shallow;
  shallow.max_depth = 3;
  EXPECT_EQ(scan(c, t.path(), shallow).age, 0u);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(cache_key("/r/", {}), cache_key("/r", {}));
  // Keys that compare equal must hash equal too, or a hashed lookup would miss the entry.
  EXPECT_EQ(CacheKeyHash{}(cache_key("/r/", {})), CacheKeyHash{}(cache_key("//r", {})));
  EXPECT_FALSE(cache_key("./r", {}) == cache_key("r", {}));
}

TEST(ScanCache, SeventeenthKeyEvictsTheOldest) {
  TempDir t;
  utils::ManualClock clock;
  ScanCache c(Settings{}, clock);
  for (int i = 0; i < 17; ++i) {
    test::make_tree(t.path(), {"d" + std::to_string(i) + "/f"});
    scan(c, t / ("d" + std::to_string(i)));
    clock.advance(1ms);
    EXPECT_EQ(c.size(), std::min(i + 1, 16));
  }
  // The clock stands at 17 ms and "d1" was stored at 1 ms. It has to be checked before "d0", whose
  // new scan enters a full cache and pushes out the oldest entry.
  EXPECT_EQ(scan(c, t / "d1").age, 16u);  // still cached
  EXPECT_EQ(scan(c, t / "d0").age, 0u);   // evicted, scanned again
}

TEST(ScanCache, ZeroTimeToLiveOrZeroEntriesServeNothing) {
  TempDir t;
  test::make_tree(t.path(), {"a"});
  utils::ManualClock clock;
  ScanCache off(Settings{0, 16, 200}, clock);
  scan(off, t.path());
  EXPECT_EQ(off.size(), 0u);
  ScanCache none(Settings{1000, 0, 200}, clock);
  scan(none, t.path());
  clock.advance(1ms);
  EXPECT_EQ(scan(none, t.path()).age, 0u);
  EXPECT_EQ(none.size(), 0u);
}

TEST(ScanCache, FailedScansAreNotStored) {
  utils::ManualClock clock;
  ScanCache c(Settings{}, clock);
  WalkOptions o;
  o.use_cache = true;
  NoHeartbeat hb;
  // Calls the cache directly because scan() expects success.
  EXPECT_FALSE(c.collect_entries("/nonexistent-ravlin-root", o, hb).has_value());
  EXPECT_EQ(c.size(), 0u);
}

TEST(ScanCache, InvalidationDropsScansThatCouldHoldThePath) {
  TempDir t;
  test::make_tree(t.path(), {"r/a/b.txt", "r/ab/c", "r/x"});
  test::symlink(t / "r", t / "link");
  utils::ManualClock clock;
  ScanCache c(Settings{}, clock);
  for (const char* root : {"r", "r/a", "r/ab", "link", "link/a"}) scan(c, t / root);
  clock.advance(5ms);
  // Drops the roots "r" and "r/a", which contain the file. "r/ab" merely shares the leading
  // characters "r/a", so a comparison by plain string prefix would wrongly drop it.
  c.invalidate_path((t / "r/a/b.txt").string());
  EXPECT_EQ(scan(c, t / "r").age, 0u);
  EXPECT_EQ(scan(c, t / "r/a").age, 0u);
  EXPECT_EQ(scan(c, t / "r/ab").age, 5u);
  // Roots reached through a link are dropped by their resolved path too.
  EXPECT_EQ(scan(c, t / "link").age, 0u);
  EXPECT_EQ(scan(c, t / "link/a").age, 0u);

  // A path given through the link, and a path that no longer exists.
  clock.advance(5ms);
  c.invalidate_path((t / "link/ab/gone.txt").string());
  EXPECT_EQ(scan(c, t / "r/ab").age, 0u);
  EXPECT_EQ(scan(c, t / "r").age, 0u);
  // This entry was stored at 5 ms by the check above and the clock is now at 10. The removed path
  // resolves to "r/ab", which lies outside it.
  EXPECT_EQ(scan(c, t / "r/a").age, 5u);
  // A path that is an ancestor of a root does not drop that root, and a path
  // below none of the roots drops nothing.
  clock.advance(5ms);
  c.invalidate_path((t / "r").string());
  c.invalidate_path((t / "elsewhere").string());
  EXPECT_EQ(scan(c, t / "r/a").age, 10u);
  EXPECT_EQ(scan(c, t / "r").age, 0u);
}

TEST(ScanCache, NormalizedComponents) {
  EXPECT_EQ(normalize_components("/r/"), "/r");
  EXPECT_EQ(normalize_components("//r//a/./b"), "/r/a/b");
  // A leading "." is kept, while inner and trailing ones vanish, so "./a" and "a" remain different
  // keys.
  EXPECT_EQ(normalize_components("./a/"), "./a");
  EXPECT_EQ(normalize_components("a/./b"), "a/b");
  EXPECT_EQ(normalize_components("/"), "/");
}

TEST(ScanCacheSettings, ParsesUnsignedNumbersOrFallsBack) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t expected;
  };
  // The whole text must be digits after at most one "+"; blanks, units and a minus sign give the
  // fallback 7. The largest 64-bit value is accepted and one more falls back instead of wrapping.
  const Case cases[] = {
      {std::nullopt, 7},
      {"500", 500},
      {"+500", 500},
      {"", 7},
      {"+", 7},
      {"-5", 7},
      {" 5", 7},
      {"5ms", 7},
      {"++5", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 7},
      {"0", 0},
      {"\xff"
       "1",
       7},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uint(c.text, 7), c.expected) << (c.text ? *c.text : "(unset)");
}

TEST(ScanCacheSettings, ReadFromTheEnvironment) {
  ::setenv("FS_SCAN_CACHE_TTL_MS", "+500", 1);
  ::setenv("FS_SCAN_CACHE_MAX_ENTRIES", "3 ", 1);
  ::setenv("FS_SCAN_EMPTY_RECHECK_MS", "0", 1);
  // The trailing blank in "3 " makes that value unusable, so the default of 16 applies, while "0"
  // is a valid number and is kept.
  const Settings s = Settings::from_environment();
  ::unsetenv("FS_SCAN_CACHE_TTL_MS");
  ::unsetenv("FS_SCAN_CACHE_MAX_ENTRIES");
  ::unsetenv("FS_SCAN_EMPTY_RECHECK_MS");
  EXPECT_EQ(s.ttl_ms, 500u);
  EXPECT_EQ(s.max_entries, 16u);
  EXPECT_EQ(s.empty_recheck_ms, 0u);
  const Settings d = Settings::from_environment();
  EXPECT_EQ(d.ttl_ms, 1000u);
  EXPECT_EQ(d.empty_recheck_ms, 200u);
}

}  // namespace
}  // namespace ravlin::tovik::walker::cache
