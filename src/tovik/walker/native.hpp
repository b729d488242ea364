#pragma once
// The recursion behind every walk: classifies the root, lists each directory,
// decides for every listed name whether it becomes an entry, visits entries,
// descends depth first, follows or refuses links, keeps to one device when
// asked, stops link loops, and calls the heartbeat every 128 names.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/files.hpp"
#include "tovik/walker/filter.hpp"
#include "tovik/walker/ignore.hpp"
#include "tovik/walker/listing.hpp"
#include "tovik/walker/types.hpp"

namespace ravlin::tovik::walker {

// Collects a whole tree, sorted by relative path (descendants before their
// ancestors with contents_first).
Result<CollectedEntries> collect_entries_native(std::string_view root, const WalkOptions& options,
                                                Heartbeat& heartbeat);

// Walks a tree, handing entries to the visitor. With a filter (a streaming
// walk) the filter decides per entry whether it is visited and entered.
// Returns whether the walk was stopped by a visitor.
Result<bool> walk_tree(std::string_view root, const WalkOptions& options, Heartbeat& heartbeat, EntryVisitor& visitor,
                       const WalkFilter* filter);

// Walks a tree, handing the visitor the entries collect_entries_native
// collects as it goes: the files and links in its order, each directory
// before the entries below it (and after the siblings that sort before its
// name followed by "/"). A caller that looks at each once needs no list.
// Refused with contents_first and with links followed below the root (a
// link's kind is known only when it is visited).
Result<bool> walk_tree_in_path_order(std::string_view root, const WalkOptions& options, Heartbeat& heartbeat,
                                     EntryVisitor& visitor);

// The entry's relative path as its names' raw bytes (CollectedEntry::
// disk_relative_path of the collected entry).
std::string_view disk_relative_path(const WalkEntry& entry);

// The name as text: the bytes when they are valid UTF-8, otherwise a copy
// with each invalid sequence replaced by U+FFFD.
std::string_view entry_name(std::string_view raw, std::string& storage);

// Appends "/" (unless the buffer is empty) and the name.
void push_relative_name(std::string& relative_path, std::string_view name);

// The order used with contents_first: every descendant before its ancestors
// (the root last), otherwise byte order of the components.
std::strong_ordering compare_depth_first_paths(std::string_view a, std::string_view b);
void sort_collected_depth_first(std::vector<CollectedEntry>& entries);

// Byte order, the shorter first on a common prefix.
void sort_collected_by_path(std::vector<CollectedEntry>& entries);

bool is_skippable_directory_error(const Error& error);
bool is_missing_metadata_error(const Error& error);

// (device, inode) of what the path resolves to.
Result<std::pair<dev_t, ino_t>> directory_identity(const std::string& path);

}  // namespace ravlin::tovik::walker
