#pragma once
// Which walked entries a caller receives.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tovik/walker/glob.hpp"
#include "tovik/walker/types.hpp"

namespace ravlin::tovik::walker {

enum class EntryKindFilter : std::uint8_t { Any = 0, Files = 1, Directories = 2 };

struct WalkFilter {
  std::optional<std::uint64_t> max_file_size;
  std::shared_ptr<const GlobSet> globs;  // matched against the relative path
  bool exclude_node_modules = false;     // drop paths with a "node_modules" component
  bool allow_node_modules = false;       // switches that rule off
  EntryKindFilter kinds = EntryKindFilter::Any;

  // Replaces the glob set.
  WalkFilter glob(std::shared_ptr<const GlobSet> set) && {
    globs = std::move(set);
    return std::move(*this);
  }
};

// The filter's verdict on an entry of a finished scan.
bool accepts_collected(const WalkFilter& filter, const CollectedEntry& entry);

// The filter's verdict during a streaming walk: a "node_modules" directory is
// pruned, every other rejection only excludes (directories are still entered).
StreamDecision stream_decision(const WalkFilter& filter, std::string_view relative_path, EntryKind kind,
                               std::optional<double> size);

}  // namespace ravlin::tovik::walker
