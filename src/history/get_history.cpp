#include "history/get_history.hpp"

#include <fmt/format.h>

#include <set>
#include <unordered_map>
#include <utility>

namespace ravlin::history::get_history {

using shared_types::HistoryItem;

namespace {

// The first `count` characters of a UTF-8 text (whole sequences).
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < count; ++chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

std::string restore_message(std::string_view origin_hash) {
  return fmt::format("Restore commit {}", first_chars(origin_hash, 8));
}

}  // namespace

void populate_restore_history_items(std::vector<HistoryItem>& items,
                                    std::span<const std::optional<std::string>> origins) {
  const std::size_t n = std::min(items.size(), origins.size());
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < items.size(); ++i) position.insert_or_assign(items[i].hash, i);

  // Follow each restore's chain of origins to the first commit that is not
  // itself a restore.
  std::vector<std::pair<std::size_t, std::size_t>> resolved;
  std::vector<std::size_t> orphaned;
  for (std::size_t k = 0; k < n; ++k) {
    if (!origins[k]) continue;
    std::set<std::string> visited;
    std::string h = *origins[k];
    std::optional<std::size_t> end;
    while (true) {
      if (!visited.insert(h).second) break;  // a cycle
      auto at = position.find(h);
      if (at == position.end()) break;  // off the page
      const std::size_t j = at->second;
      if (j >= n || !origins[j]) {
        end = j;
        break;
      }
      h = *origins[j];
    }
    if (end) {
      resolved.emplace_back(k, *end);
    } else {
      orphaned.push_back(k);
    }
  }

  // Everything between a restore and the commit it directly restored was
  // undone by it.
  for (std::size_t k = 0; k < n; ++k) {
    if (!origins[k]) continue;
    auto at = position.find(*origins[k]);
    if (at == position.end()) continue;
    for (std::size_t i = k + 1; i < at->second; ++i) items[i].is_undone = true;
  }

  // A chain ends at an item that is no restore, so no item read here is
  // rewritten in this loop.
  for (const auto& [k, j] : resolved) {
    const HistoryItem& origin = items[j];
    HistoryItem& item = items[k];
    item.message = restore_message(origin.hash);
    item.origin_message = origin.message;
    item.origin_hash = origin.hash;
    item.change_map = origin.change_map;
    item.unsummarized_hashes = origin.unsummarized_hashes;
    item.raw_changes = origin.raw_changes;
    item.file_count = origin.file_count;
  }
  for (const std::size_t k : orphaned) {
    items[k].message = restore_message(*origins[k]);
    items[k].origin_hash = *origins[k];
    items[k].is_orphaned_restore = true;
  }
}

}  // namespace ravlin::history::get_history
