/*
 * Turns a WalkRequest into the options it walks with and runs it, either as a collected scan or as
 * a streaming walk. A collected scan goes through the scan cache, is filtered in place, may be
 * scanned a second time when nothing is left, and is then cut to a limit, ranked first where an
 * order is asked for. A streaming walk hands entries straight to a visitor and builds no list;
 * for_each_collected picks between the two. The overloads without a cache or settings argument use
 * the process-wide ones.
 */
#include "tovik/walker/request.hpp"

#include <algorithm>

#include "tovik/ctx/ctx.hpp"
#include "tovik/walker/native.hpp"

namespace ravlin::tovik::walker {

namespace {

// The request's own use_cache and contents_first replace the values in its options, so setting
// them only in options has no effect.
WalkOptions derive(const WalkRequest& request) {
  WalkOptions o = request.options;
  o.use_cache = request.use_cache;
  o.contents_first = request.contents_first;
  if (request.metadata_override == 1 || request.metadata_override == 2) {
    o.metadata = MetadataMode::Skip;
  } else if (request.metadata_override > 2) {
    o.metadata = MetadataMode::Collect;
  }
  // Comes last because a size limit needs sizes: metadata_override 1 together with max_file_size
  // still ends as Collect.
  if (request.filter.max_file_size) o.metadata = MetadataMode::Collect;
  return o;
}

// The counts describe the last scan, with scanned equal to filtered_out plus the entries kept.
// After a rescan cache_age_ms is still the first scan's age, so it must be read together with
// rescanned.
struct FilteredScan {
  std::vector<CollectedEntry> entries;
  std::uint64_t cache_age_ms = 0;
  std::size_t scanned = 0;
  std::size_t filtered_out = 0;
  bool rescanned = false;
};

// Whether the filter lets every entry through, so that a scan need not be
// looked at again.
bool accepts_everything(const WalkFilter& f) {
  // Must test every criterion of the filter: one left out here would let entries through
  // unfiltered, both in keep_accepted and in for_each_collected's streaming branch. Excluding
  // node_modules counts only while allow_node_modules is off.
  return !f.max_file_size && !f.globs && !(f.exclude_node_modules && !f.allow_node_modules) &&
         f.kinds == EntryKindFilter::Any;
}

// The accepted entries, in order, filtered in place: a large scan is neither
// copied nor allocated again.
std::vector<CollectedEntry> keep_accepted(const WalkFilter& filter, std::vector<CollectedEntry>&& all) {
  if (!accepts_everything(filter))
    std::erase_if(all, [&](const CollectedEntry& e) { return !accepts_collected(filter, e); });
  return std::move(all);
}

// Scan (through the cache), filter, and rescan once without the cache when a
// stale cached scan left nothing.
Result<FilteredScan> scan_and_filter(const WalkRequest& request, WalkOptions options, Heartbeat& heartbeat,
                                     cache::ScanCache& cache) {
  WalkOptions first = options;
  auto scan = cache.collect_entries(request.root, first, heartbeat);
  if (!scan) return std::unexpected(std::move(scan.error()));
  FilteredScan out;
  out.cache_age_ms = scan->cache_age_ms;
  // Taken before the entries are moved out on the next line; with 10 scanned and 3 kept,
  // filtered_out becomes 7.
  out.scanned = scan->entries.size();
  out.entries = keep_accepted(request.filter, std::move(scan->entries));
  out.filtered_out = out.scanned - out.entries.size();
  // Age 0 marks a fresh scan, which a second one would only repeat. The rescan happens at most
  // once, and its result stands even when it is empty too.
  if (out.entries.empty() && out.cache_age_ms != 0 &&
      should_recheck_empty(request, out.cache_age_ms, cache.settings())) {
    WalkOptions again = options;
    // With the cache left on, the second scan could get the same stale entries back.
    again.use_cache = false;
    auto rescan = cache.collect_entries(request.root, again, heartbeat);
    if (!rescan) return std::unexpected(std::move(rescan.error()));
    out.rescanned = true;
    out.scanned = rescan->entries.size();
    out.entries = keep_accepted(request.filter, std::move(rescan->entries));
    out.filtered_out = out.scanned - out.entries.size();
  }
  return out;
}

}  // namespace

Result<void> CancelHeartbeat::beat() {
  if (ctx::is_cancelled()) return std::unexpected(ctx::interrupted());
  return {};
}

WalkOptions WalkRequest::effective_options() const { return derive(*this); }

// The threshold is inclusive: with a setting of 200, age 199 is kept and age 200 is rescanned. A
// setting of 0 turns AfterDefault off, whereas After with after_ms 0 rechecks at any age but 0.
bool should_recheck_empty(const WalkRequest& request, std::uint64_t age_ms, const cache::Settings& settings) {
  if (age_ms == 0) return false;
  switch (request.empty_recheck.mode) {
    case EmptyRecheck::Never:
      return false;
    case EmptyRecheck::AfterDefault:
      return settings.empty_recheck_ms != 0 && age_ms >= settings.empty_recheck_ms;
    case EmptyRecheck::After:
      return age_ms >= request.empty_recheck.after_ms;
  }
  return false;
}

bool should_recheck_empty(const WalkRequest& request, std::uint64_t age_ms) {
  return should_recheck_empty(request, age_ms, cache::settings());
}

void rank_entries(std::vector<CollectedEntry>& entries, bool by_modified) {
  if (!by_modified) {
    std::stable_sort(entries.begin(), entries.end(), [](const CollectedEntry& a, const CollectedEntry& b) {
      return a.relative_path < b.relative_path;
    });
    return;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const CollectedEntry& a, const CollectedEntry& b) {
    if (a.modified_ms.has_value() != b.modified_ms.has_value()) return a.modified_ms.has_value();
    if (a.modified_ms && b.modified_ms) {
      // Total order of doubles, newest first.
      const auto ord = std::strong_order(*b.modified_ms, *a.modified_ms);
      if (ord != 0) return ord < 0;
    }
    return a.relative_path < b.relative_path;
  });
}

std::filesystem::path absolute_path(const CollectedEntry& entry, std::string_view root) {
  // Joining an empty path would append a separator, turning "/a" into "/a/".
  if (entry.relative_path.empty()) return std::filesystem::path(root);
  return std::filesystem::path(root) / entry.relative_path;
}

// The limit counts every visit, including directories and entries the path filter then rejects.
// With limit 2 the third call quits, and with limit 0 the first one does.
Result<WalkDecision> RequestVisitor::visit_pre_decided(const WalkEntry& entry) {
  if (request_.limit && visits_ >= *request_.limit) return WalkDecision::Quit;
  ++visits_;
  if (inner_.is_done()) return WalkDecision::Quit;
  const bool is_dir = entry.kind == EntryKind::Directory;
  std::optional<std::uint64_t> size;
  if (entry.size) size = static_cast<std::uint64_t>(*entry.size);
  // Skip keeps the walk out of a rejected directory, so nothing below it is offered; a rejected
  // file just passes.
  if (!filter_.includes(entry.path, is_dir, size)) return is_dir ? WalkDecision::Skip : WalkDecision::Continue;
  if (is_dir) return WalkDecision::Continue;
  inner_.visit_file(entry);
  // Asked again after the file, so the walk ends here instead of going on to the next entry.
  return inner_.is_done() ? WalkDecision::Quit : WalkDecision::Continue;
}

Result<WalkDecision> RequestVisitor::visit_directory_error(std::string_view path, const Error& error) {
  inner_.report_error(path, error);
  return WalkDecision::Continue;
}

// Runs with NoHeartbeat, so cancelling the command context does not interrupt it. The limit is
// applied before other kinds are dropped: a directory followed by three files with limit 3 yields
// two files.
Result<std::vector<CollectedEntry>> collect_files(const WalkRequest& request, cache::ScanCache& cache) {
  NoHeartbeat heartbeat;
  auto scan = scan_and_filter(request, derive(request), heartbeat, cache);
  if (!scan) return std::unexpected(scan.error());
  std::vector<CollectedEntry> entries = std::move(scan->entries);
  if (request.limit && entries.size() > *request.limit) entries.resize(*request.limit);
  std::erase_if(entries, [](const CollectedEntry& e) { return e.kind != EntryKind::File; });
  return entries;
}

Result<std::vector<CollectedEntry>> collect_files(const WalkRequest& request) {
  return collect_files(request, cache::scan_cache());
}

Result<RankedEntries> collect_with_rank_and_limit(const WalkRequest& request, RankOrder rank,
                                                  std::optional<std::size_t> limit, cache::ScanCache& cache) {
  WalkOptions options = derive(request);
  // Ranking by time needs modification times, so this overrides even a forced Skip.
  if (rank == RankOrder::ModifiedNewestFirst) options.metadata = MetadataMode::Collect;
  CancelHeartbeat heartbeat;
  auto scan = scan_and_filter(request, options, heartbeat, cache);
  if (!scan) return std::unexpected(scan.error());
  RankedEntries out;
  out.entries = std::move(scan->entries);
  out.cache_age_ms = scan->cache_age_ms;
  out.scanned = scan->scanned;
  out.filtered_out = scan->filtered_out;
  out.from_cache = scan->cache_age_ms != 0 && !scan->rescanned;
  // Ranking precedes the cut so that the limit keeps the first entries in rank order. Only the
  // limit argument applies here, not request.limit.
  if (rank != RankOrder::Unranked) rank_entries(out.entries, rank == RankOrder::ModifiedNewestFirst);
  if (limit && out.entries.size() > *limit) {
    out.truncated = out.entries.size() - *limit;
    out.entries.resize(*limit);
  }
  return out;
}

Result<RankedEntries> collect_with_rank_and_limit(const WalkRequest& request, RankOrder rank,
                                                  std::optional<std::size_t> limit) {
  return collect_with_rank_and_limit(request, rank, limit, cache::scan_cache());
}

Result<void> for_each_collected(const WalkRequest& request, const std::function<bool(const CollectedView&)>& each,
                                cache::ScanCache& cache) {
  const WalkOptions options = derive(request);
  // Streaming needs all four conditions: a cache that keeps scans must be consulted, the walk
  // below is not given the request's filter, and walk_tree_in_path_order refuses contents_first
  // and links followed below the root.
  const bool streams = !(options.use_cache && cache.settings().ttl_ms != 0) && accepts_everything(request.filter) &&
                       !options.contents_first && options.follow_links != FollowLinks::Always;
  if (!streams) {
    auto scan = collect_with_rank_and_limit(request, RankOrder::Unranked, std::nullopt, cache);
    if (!scan) return std::unexpected(scan.error());
    for (const CollectedEntry& e : scan->entries) {
      if (!each({e.relative_path, e.disk_relative_path(), e.size, e.kind})) break;
    }
    return {};
  }
  class Forward final : public EntryVisitor {
   public:
    explicit Forward(const std::function<bool(const CollectedView&)>& each) : each_(each) {}
    Result<WalkDecision> visit_pre_decided(const WalkEntry& e) override {
      return each_({e.relative_path, disk_relative_path(e), e.size, e.kind}) ? WalkDecision::Continue
                                                                             : WalkDecision::Quit;
    }

   private:
    const std::function<bool(const CollectedView&)>& each_;
  } forward(each);
  CancelHeartbeat heartbeat;
  auto walked = walk_tree_in_path_order(request.root, options, heartbeat, forward);
  // The walk's bool is dropped, since `each` ending it early counts as success, as in the list
  // branch.
  if (!walked) return std::unexpected(std::move(walked.error()));
  return {};
}

Result<void> for_each_collected(const WalkRequest& request, const std::function<bool(const CollectedView&)>& each) {
  return for_each_collected(request, each, cache::scan_cache());
}

Result<bool> for_each_entry_with_heartbeat(const WalkRequest& request, PathFilter& filter, InnerVisitor& inner) {
  WalkOptions options = derive(request);
  options.use_cache = false;
  // An empty depth range returns before the walk starts, so even a root that cannot be read gives
  // no error.
  if (options.min_depth > options.max_depth) return false;
  RequestVisitor visitor(request, filter, inner);
  CancelHeartbeat heartbeat;
  // The request's filter is applied inside the walk, so entries it excludes never reach the
  // visitor and do not count against the limit.
  return walk_tree(request.root, options, heartbeat, visitor, &request.filter);
}

}  // namespace ravlin::tovik::walker
