#pragma once
// A walk as callers describe it, and the three ways to run one:
// collect_files (regular files, through the scan cache), collect_with_rank_
// and_limit (every kind, ranked and limited, cancellable) and
// for_each_entry_with_heartbeat (streaming, with the caller's path filter and
// visitor, cancellable).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/walker/cache.hpp"
#include "tovik/walker/filter.hpp"
#include "tovik/walker/types.hpp"

namespace ravlin::tovik::walker {

enum class EmptyRecheck : std::uint8_t {
  Never = 0,
  AfterDefault = 1,  // after the FS_SCAN_EMPTY_RECHECK_MS setting
  After = 2,         // after `after_ms`
};

struct EmptyRecheckRule {
  EmptyRecheck mode = EmptyRecheck::Never;
  std::uint64_t after_ms = 0;  // for After
};

struct WalkRequest {
  WalkFilter filter;
  std::optional<std::size_t> limit;
  EmptyRecheckRule empty_recheck;
  std::string root;  // used as given, not made absolute
  WalkOptions options;
  bool use_cache = false;
  bool contents_first = false;
  // 0 keeps the metadata option, 1 and 2 force Skip, larger values Collect.
  std::uint8_t metadata_override = 0;

  // Replaces the filter.
  WalkRequest with_filter(WalkFilter f) && {
    filter = std::move(f);
    return std::move(*this);
  }

  // The options every entry point walks with.
  WalkOptions effective_options() const;
};

// Whether an empty filtered result of a cached scan of this age is rescanned.
bool should_recheck_empty(const WalkRequest& request, std::uint64_t age_ms);
bool should_recheck_empty(const WalkRequest& request, std::uint64_t age_ms, const cache::Settings& settings);

// Stable sort by relative path bytes, or newest modification first (entries
// without a time last), ties by path.
void rank_entries(std::vector<CollectedEntry>& entries, bool by_modified);

// The root joined with the entry's relative path; the root for the root entry.
std::filesystem::path absolute_path(const CollectedEntry& entry, std::string_view root);

// The streaming caller's decision whether an entry takes part (given the
// entry's path, whether it is a directory, and its size when known).
class PathFilter {
 public:
  virtual ~PathFilter() = default;
  virtual bool includes(std::string_view path, bool is_dir, std::optional<std::uint64_t> size) = 0;
};

// The streaming caller's handler of files and walk errors.
class InnerVisitor {
 public:
  virtual ~InnerVisitor() = default;
  // True once no further file is needed.
  virtual bool is_done() const = 0;
  virtual void visit_file(const WalkEntry& entry) = 0;
  virtual void report_error(std::string_view path, const Error& error) = 0;
};

// Adapts a streaming walk to the caller: counts visits against the limit,
// asks the path filter, hands files to the inner visitor and stops when it is
// done.
class RequestVisitor final : public EntryVisitor {
 public:
  RequestVisitor(const WalkRequest& request, PathFilter& filter, InnerVisitor& inner)
      : request_(request), filter_(filter), inner_(inner) {}

  Result<WalkDecision> visit_pre_decided(const WalkEntry& entry) override;
  Result<WalkDecision> visit_directory_error(std::string_view path, const Error& error) override;

 private:
  const WalkRequest& request_;
  PathFilter& filter_;
  InnerVisitor& inner_;
  std::size_t visits_ = 0;
};

// Regular files below the root, in relative-path byte order, through the
// scan cache (the process-wide one unless given).
Result<std::vector<CollectedEntry>> collect_files(const WalkRequest& request);
Result<std::vector<CollectedEntry>> collect_files(const WalkRequest& request, cache::ScanCache& cache);

// Every kind of entry that passes the filter, ranked and limited; the scan is
// interrupted when the calling thread's command context is cancelled.
Result<RankedEntries> collect_with_rank_and_limit(const WalkRequest& request, RankOrder rank,
                                                  std::optional<std::size_t> limit);
Result<RankedEntries> collect_with_rank_and_limit(const WalkRequest& request, RankOrder rank,
                                                  std::optional<std::size_t> limit, cache::ScanCache& cache);

// One entry of a collected walk, borrowed for the length of a call.
struct CollectedView {
  std::string_view relative_path;       // as CollectedEntry::relative_path
  std::string_view disk_relative_path;  // as CollectedEntry::disk_relative_path()
  std::optional<double> size;
  EntryKind kind = EntryKind::File;
};

// Hands `each` the entries collect_with_rank_and_limit returns unranked and
// unlimited, until `each` returns false: the files and links in its order,
// each directory before the entries below it. When the cache keeps no scan
// of it (and the request filters nothing, nor follows links or puts contents
// first) the walk hands them over as it goes, with no list; a directory may
// then come after a sibling file that its path sorts before ("a" after
// "a-b", before "a/c").
Result<void> for_each_collected(const WalkRequest& request, const std::function<bool(const CollectedView&)>& each);
Result<void> for_each_collected(const WalkRequest& request, const std::function<bool(const CollectedView&)>& each,
                                cache::ScanCache& cache);

// Streams the walk to the caller's filter and visitor, without the cache.
// Returns whether a visitor stopped it; cancellation of the calling thread's
// command context interrupts it.
Result<bool> for_each_entry_with_heartbeat(const WalkRequest& request, PathFilter& filter, InnerVisitor& inner);

}  // namespace ravlin::tovik::walker
