#pragma once
// Process-wide cache of finished directory scans.
//
// The agent lists the same repository many times within a few seconds, so a
// scan of the same root with the same effective options is answered from
// memory for a short time. The cache keeps the unfiltered scan: requests that
// differ only in filter, limit or ranking share one entry. Writers of files
// call invalidate_path so the next listing sees their change.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovik/walker/types.hpp"
#include "utils/clock.hpp"

namespace ravlin::tovik::walker::cache {

struct Settings {
  std::uint64_t ttl_ms = 1000;           // FS_SCAN_CACHE_TTL_MS; 0 turns the cache off
  std::uint64_t max_entries = 16;        // FS_SCAN_CACHE_MAX_ENTRIES
  std::uint64_t empty_recheck_ms = 200;  // FS_SCAN_EMPTY_RECHECK_MS; 0 means never

  // Reads the three variables (malformed values fall back to the defaults).
  static Settings from_environment();
};

// A decimal number with at most one leading "+"; anything else (unset, not
// UTF-8, empty, other characters, beyond 64 bits) gives the fallback.
std::uint64_t parse_uint(std::optional<std::string_view> text, std::uint64_t fallback);
std::uint64_t env_uint(const char* name, std::uint64_t fallback);

// The process's settings, read from the environment once.
const Settings& settings();

struct CacheKey {
  std::string root;        // as the request gave it
  std::string components;  // the root's components, for equality and hashing
  WalkOptions options;     // effective options with use_cache cleared

  bool operator==(const CacheKey& other) const { return components == other.components && options == other.options; }
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& key) const;
};

CacheKey cache_key(std::string_view root, const WalkOptions& options);

class ScanCache {
 public:
  ScanCache(Settings settings, const utils::Clock& clock);

  // A cached scan younger than the time to live (with its age), or a fresh
  // scan that is then stored. Clears `options.use_cache`.
  Result<CollectedEntries> collect_entries(std::string_view root, WalkOptions& options, Heartbeat& heartbeat);

  // Drops every scan whose root contains `path` (or is `path`), comparing
  // whole components, as given and with links resolved.
  void invalidate_path(std::string_view path);

  // Removes the oldest scan when more than the maximum are stored.
  void evict_oldest();

  std::size_t size() const;
  const Settings& settings() const { return settings_; }

 private:
  struct Entry {
    std::vector<CollectedEntry> entries;
    std::chrono::steady_clock::time_point created;
    std::string resolved_root;  // the root with links resolved, when it could be
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<CacheKey, Entry, CacheKeyHash> map;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_for(const CacheKey& key);

  Settings settings_;
  const utils::Clock& clock_;
  std::unique_ptr<Shard[]> shards_;
};

// The process-wide cache, created on first use.
ScanCache& scan_cache();

// The process-wide cache's operations.
Result<CollectedEntries> collect_entries(std::string_view root, WalkOptions& options, Heartbeat& heartbeat);
void invalidate_path(std::string_view path);

}  // namespace ravlin::tovik::walker::cache
