/*
 * Keeps the entry lists of recent directory walks in a process-wide table, split into shards with
 * a lock each, and answers a repeated walk from it while the stored list is younger than the time
 * limit. A miss walks the tree with no lock held, stores the list and then trims the table.
 * Callers that change a path report it, which drops the stored walks whose root holds that path.
 */
#include "tovik/walker/cache.hpp"

#include <climits>
#include <cstdlib>
#include <functional>

#include "env/variables.hpp"
#include "os/files.hpp"
#include "tovik/walker/native.hpp"
#include "utils/text.hpp"

namespace ravlin::tovik::walker::cache {

namespace {

// The shifted seed makes the result depend on the order of the calls, so equal values in different
// fields do not cancel out.
void hash_combine(std::size_t& seed, std::size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

std::optional<std::string> resolved(std::string_view path) {
  auto r = os::realpath(std::string(path).c_str());
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The path resolved through links; for a path that no longer exists, its
// parent resolved with the final name appended.
std::optional<std::string> resolved_or_parent(std::string_view path) {
  if (auto r = resolved(path)) return r;
  std::string_view p = path;
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // For "/gone" the slash is at 0 and the prefix would be empty, so the parent is given as "/".
  auto parent = resolved(slash == 0 ? std::string_view("/") : p.substr(0, slash));
  if (!parent) return std::nullopt;
  std::string out = *parent;
  if (out.back() != '/') out += '/';
  out += p.substr(slash + 1);
  return out;
}

// Whether `path` equals `root` or lies below it, by whole components; both
// in normalized form.
bool within(std::string_view path, std::string_view root) {
  // An entry whose root could not be resolved stores an empty root, which as a prefix would match
  // every path.
  if (root.empty()) return false;
  if (!path.starts_with(root)) return false;
  if (path.size() == root.size()) return true;
  if (root == "/") return true;
  // The next byte must be a separator: "/a/bc" starts with "/a/b" but is not below it. The root
  // "/" is handled earlier because it already ends with one.
  return path[root.size()] == '/';
}

}  // namespace

// Accepts decimal digits with at most one leading "+"; missing, empty, signed negative or too
// large text gives the fallback.
std::uint64_t parse_uint(std::optional<std::string_view> text, std::uint64_t fallback) {
  if (!text) return fallback;
  std::string_view t = *text;
  if (utils::to_valid_utf8(t) != t) return fallback;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return fallback;
  std::uint64_t value = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return fallback;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value never wraps: after 1844674407370955161 a final digit
    // 5 still fits, while 6 lowers the bound to ...160 and gives the fallback.
    if (value > (UINT64_MAX - digit) / 10) return fallback;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t env_uint(const char* name, std::uint64_t fallback) {
  const auto v = env::variable(name);
  return parse_uint(v ? std::optional<std::string_view>(*v) : std::nullopt, fallback);
}

Settings Settings::from_environment() {
  Settings s;
  s.ttl_ms = env_uint("FS_SCAN_CACHE_TTL_MS", 1000);
  s.max_entries = env_uint("FS_SCAN_CACHE_MAX_ENTRIES", 16);
  s.empty_recheck_ms = env_uint("FS_SCAN_EMPTY_RECHECK_MS", 200);
  return s;
}

const Settings& settings() { return scan_cache().settings(); }

// Only the normalized root is hashed, not its original spelling. Each flag has its own bit, and
// the enum values are shifted four bits apart.
std::size_t CacheKeyHash::operator()(const CacheKey& key) const {
  std::size_t h = std::hash<std::string>{}(key.components);
  const WalkOptions& o = key.options;
  hash_combine(h, (std::size_t{o.hidden} << 0) | (std::size_t{o.ignore_files} << 1) |
                      (std::size_t{o.skip_git_dir} << 2) | (std::size_t{o.skip_node_modules} << 3) |
                      (std::size_t{o.include_root} << 4) | (std::size_t{o.contents_first} << 5) |
                      (std::size_t{o.same_file_system} << 6) | (std::size_t{o.use_cache} << 7));
  hash_combine(h, (static_cast<std::size_t>(o.follow_links) << 0) | (static_cast<std::size_t>(o.metadata) << 4) |
                      (static_cast<std::size_t>(o.sort_names) << 8) | (static_cast<std::size_t>(o.errors) << 12));
  hash_combine(h, std::hash<std::uint64_t>{}(o.min_depth));
  hash_combine(h, std::hash<std::uint64_t>{}(o.max_depth));
  return h;
}

CacheKey cache_key(std::string_view root, const WalkOptions& options) {
  CacheKey key{std::string(root), normalize_components(root), options};
  // Cleared so that the key does not depend on whether the request asked for caching.
  key.options.use_cache = false;
  return key;
}

ScanCache::ScanCache(Settings settings, const utils::Clock& clock)
    : settings_(settings), clock_(clock), shards_(std::make_unique<Shard[]>(kShards)) {}

ScanCache::Shard& ScanCache::shard_for(const CacheKey& key) { return shards_[CacheKeyHash{}(key) % kShards]; }

Result<CollectedEntries> ScanCache::collect_entries(std::string_view root, WalkOptions& options, Heartbeat& heartbeat) {
  // A time limit of 0 turns the cache off. The caller's flag is cleared whenever a real walk is
  // made and stays set on a hit.
  if (!options.use_cache || settings_.ttl_ms == 0) {
    options.use_cache = false;
    return collect_entries_native(root, options, heartbeat);
  }
  const CacheKey key = cache_key(root, options);
  // Taken before the walk, so an entry ages from the start of its scan: after a 300 ms walk, a
  // 1000 ms limit leaves 700 ms of use.
  const auto now = clock_.steady_now();
  const auto ttl = std::chrono::milliseconds(settings_.ttl_ms);
  Shard& shard = shard_for(key);
  bool expired = false;
  {
    std::shared_lock lock(shard.mu);
    auto it = shard.map.find(key);
    if (it != shard.map.end()) {
      const auto age = now - it->second.created;
      if (age < ttl) {
        CollectedEntries hit;
        hit.entries = it->second.entries;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
        // Another thread may have stored an entry stamped after this call read the clock; its
        // negative age is reported as 0.
        hit.cache_age_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
        return hit;
      }
      expired = true;
    }
  }
  if (expired) {
    std::unique_lock lock(shard.mu);
    auto it = shard.map.find(key);
    // The shared lock was released in between, so the entry is looked up and its age tested again;
    // a fresh one stored meanwhile stays.
    if (it != shard.map.end() && now - it->second.created >= ttl) shard.map.erase(it);
  }
  options.use_cache = false;
  auto scanned = collect_entries_native(root, options, heartbeat);
  // A failed walk is returned without being stored, so the next request tries again.
  if (!scanned) return scanned;
  Entry entry{scanned->entries, now, resolved(root).value_or(std::string())};
  {
    std::unique_lock lock(shard.mu);
    shard.map.insert_or_assign(key, std::move(entry));
  }
  evict_oldest();
  scanned->cache_age_ms = 0;
  return scanned;
}

// Removes at most one entry per call, which is enough because each stored walk is followed by a
// call. With a limit of 16, the 17th entry pushes out the oldest.
void ScanCache::evict_oldest() {
  std::size_t count = 0;
  for (std::size_t s = 0; s < kShards; ++s) {
    std::shared_lock lock(shards_[s].mu);
    count += shards_[s].map.size();
  }
  if (count <= settings_.max_entries) return;
  std::optional<std::size_t> oldest_shard;
  std::optional<CacheKey> oldest_key;
  std::chrono::steady_clock::time_point oldest_time{};
  for (std::size_t s = 0; s < kShards; ++s) {
    std::shared_lock lock(shards_[s].mu);
    for (const auto& [k, e] : shards_[s].map) {
      if (!oldest_key || e.created < oldest_time) {
        oldest_time = e.created;
        // Copied, because the shard's lock is released before the entry is erased.
        oldest_key = k;
        oldest_shard = s;
      }
    }
  }
  if (!oldest_key) return;
  std::unique_lock lock(shards_[*oldest_shard].mu);
  shards_[*oldest_shard].map.erase(*oldest_key);
}

// Compares the path both as given and with links resolved, so a walk made through a link is also
// found by the real location of the change.
void ScanCache::invalidate_path(std::string_view path) {
  std::vector<std::string> forms{normalize_components(path)};
  if (auto r = resolved_or_parent(path)) {
    std::string n = normalize_components(*r);
    if (n != forms.front()) forms.push_back(std::move(n));
  }
  for (std::size_t s = 0; s < kShards; ++s) {
    // Keys are gathered under the shared lock, and the exclusive lock is taken only for shards
    // that have something to erase.
    std::vector<CacheKey> doomed;
    {
      std::shared_lock lock(shards_[s].mu);
      for (const auto& [k, e] : shards_[s].map) {
        for (const std::string& form : forms) {
          if (within(form, k.components) || within(form, e.resolved_root)) {
            doomed.push_back(k);
            break;
          }
        }
      }
    }
    if (doomed.empty()) continue;
    std::unique_lock lock(shards_[s].mu);
    for (const CacheKey& k : doomed) shards_[s].map.erase(k);
  }
}

// Shards are locked one after another, so the sum may mix moments while other threads store or
// drop entries.
std::size_t ScanCache::size() const {
  std::size_t count = 0;
  for (std::size_t s = 0; s < kShards; ++s) {
    std::shared_lock lock(shards_[s].mu);
    count += shards_[s].map.size();
  }
  return count;
}

ScanCache& scan_cache() {
  // Built on first use, so the environment is read once and later changes to it have no effect.
  static ScanCache cache(Settings::from_environment(), utils::real_clock());
  return cache;
}

Result<CollectedEntries> collect_entries(std::string_view root, WalkOptions& options, Heartbeat& heartbeat) {
  return scan_cache().collect_entries(root, options, heartbeat);
}

void invalidate_path(std::string_view path) { scan_cache().invalidate_path(path); }

}  // namespace ravlin::tovik::walker::cache
