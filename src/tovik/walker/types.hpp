#pragma once
// The directory walker's vocabulary: walk options, entry records, a visitor's
// answers and the walk failure.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik/ctx/io.hpp"
#include "utils/error.hpp"

namespace ravlin::tovik::walker {

using ctx::IoErrorKind;

enum class FollowLinks : std::uint8_t {
  Never = 0,
  RootOnly = 1,  // the root is resolved through a link, entries below are not
  Always = 2,
};

enum class MetadataMode : std::uint8_t { Skip = 0, Collect = 1 };

enum class NameSort : std::uint8_t { Unsorted = 0, ByName = 1 };

enum class ErrorMode : std::uint8_t { Fail = 0, Report = 1 };

inline constexpr std::uint64_t kUnboundedDepth = std::numeric_limits<std::uint64_t>::max();

// The user's folders, where the ignore rules find git's configuration (the
// global excludes file and core.ignorecase). A walk never reads them from the
// process environment: without them only a repository's own configuration
// counts.
struct GitConfigFolders {
  std::optional<std::string> home;             // ~/.gitconfig, and "~/" in configured paths
  std::optional<std::string> xdg_config_home;  // <it>/git/config and git/ignore; <home>/.config when unset

  bool operator==(const GitConfigFolders&) const = default;
};

// One walk's options, copied by value into every walk and every cache key.
struct WalkOptions {
  bool hidden = false;             // also list names beginning with "."
  bool ignore_files = false;       // apply .ignore, .gitignore and the exclude files
  bool skip_git_dir = false;       // skip every entry named ".git"
  bool skip_node_modules = false;  // skip every entry named "node_modules"
  FollowLinks follow_links = FollowLinks::Never;
  MetadataMode metadata = MetadataMode::Skip;  // read modification times and sizes
  NameSort sort_names = NameSort::Unsorted;
  bool include_root = false;  // visit the root itself (only with min_depth 0)
  std::uint64_t min_depth = 0;
  std::uint64_t max_depth = kUnboundedDepth;
  bool contents_first = false;  // visit a directory after its contents
  ErrorMode errors = ErrorMode::Fail;
  bool same_file_system = false;
  bool use_cache = false;
  GitConfigFolders git_folders;  // read by the ignore rules

  bool operator==(const WalkOptions&) const = default;
};

enum class EntryKind : std::uint8_t {
  File = 0,
  Directory = 1,
  Symlink = 2,  // a link that was not followed
};

// What a visitor receives; the views point into the walk's buffers and are
// valid for the length of one call.
struct WalkEntry {
  std::optional<double> modified_ms;
  std::optional<double> size;
  std::string_view path;           // the root followed by the raw names
  std::string_view relative_path;  // components joined by "/", "" for the root
  std::string_view name;           // the final component, raw bytes
  std::uint64_t depth = 0;         // root 0, its entries 1
  EntryKind kind = EntryKind::File;
};

struct CollectedEntry {
  std::optional<double> modified_ms;
  std::optional<double> size;
  std::string relative_path;
  EntryKind kind = EntryKind::File;
  // The same components as the names' raw bytes; set only when a name is not
  // UTF-8 (relative_path then holds U+FFFD for it), empty otherwise.
  std::string raw_relative_path;

  // The path as it is on disk.
  const std::string& disk_relative_path() const {
    return raw_relative_path.empty() ? relative_path : raw_relative_path;
  }

  bool operator==(const CollectedEntry&) const = default;
};

struct CollectedEntries {
  std::vector<CollectedEntry> entries;
  std::uint64_t cache_age_ms = 0;  // 0 for a fresh scan
};

struct RankedEntries {
  std::vector<CollectedEntry> entries;
  std::uint64_t cache_age_ms = 0;
  std::size_t scanned = 0;       // entries the final scan produced
  std::size_t filtered_out = 0;  // entries the filter rejected
  std::size_t truncated = 0;     // entries cut by the limit
  bool from_cache = false;       // served from a cached scan that was not rescanned
};

enum class RankOrder : std::uint8_t { Path = 0, ModifiedNewestFirst = 1, Unranked = 2 };

enum class WalkDecision : std::uint8_t {
  Continue = 0,  // go on; a directory is entered
  Skip = 1,      // do not enter this directory
  Quit = 2,      // stop the whole walk, successfully
};

enum class StreamDecision : std::uint8_t {
  Include = 0,  // visit, and enter a directory
  Exclude = 1,  // do not visit, but still enter a directory
  Prune = 2,    // neither
};

// A walk's failure, the payload of its error: a path that could not be
// scanned, or an interruption by the heartbeat or a visitor. The error reads
// "native directory scan failed for <path>: <cause>" or "native directory
// scan interrupted: <cause>" (the cause's top-level message), with the cause
// under it.
struct WalkFailure {
  enum class Kind : std::uint8_t { Failed, Interrupted };
  Kind kind = Kind::Failed;
  std::string path;  // Failed only
  bool operator==(const WalkFailure&) const = default;

  static Error failed(std::string path, const Error& cause);
  static Error interrupted(const Error& cause);
};

// Whether the error is a walk's interruption.
bool is_interrupted(const Error& error);

// How a walk hands out entries.
class EntryVisitor {
 public:
  virtual ~EntryVisitor() = default;
  // Called for every entry the walk decided to visit.
  virtual Result<WalkDecision> visit_pre_decided(const WalkEntry& entry) = 0;
  // Called for errors when the walk reports them; ignores them by default.
  virtual Result<WalkDecision> visit_directory_error(std::string_view path, const Error& error);
};

// Keeps an owned copy of every visited entry.
class CollectVisitor final : public EntryVisitor {
 public:
  Result<WalkDecision> visit_pre_decided(const WalkEntry& entry) override;
  std::vector<CollectedEntry>& entries() { return entries_; }

 private:
  std::vector<CollectedEntry> entries_;
};

// The walk's periodic callback; an error ends the walk as interrupted.
class Heartbeat {
 public:
  virtual ~Heartbeat() = default;
  virtual Result<void> beat() = 0;
};

// A heartbeat that never interrupts.
class NoHeartbeat final : public Heartbeat {
 public:
  Result<void> beat() override { return {}; }
};

// The command context's cancel check: interrupted once the calling thread's
// context is cancelled.
class CancelHeartbeat final : public Heartbeat {
 public:
  Result<void> beat() override;
};

}  // namespace ravlin::tovik::walker
