#include "history/get_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "db/commits.hpp"
#include "db/db.hpp"
#include "db/restore_commits.hpp"
#include "git/file_diff.hpp"
#include "git/query.hpp"
#include "state/build_state.hpp"
#include "state/config_dir.hpp"
#include "summarize/find_existing.hpp"
#include "summarize/group_existing.hpp"
#include "utils/text.hpp"

namespace ravlin::history::get_history {

using shared_types::HistoryItem;

std::string restore_commit_message(std::string_view origin_hash) {
  return fmt::format("Restore commit {}", utils::first_chars(origin_hash, 8));
}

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
    item.message = restore_commit_message(origin.hash);
    item.origin_message = origin.message;
    item.origin_hash = origin.hash;
    item.change_map = origin.change_map;
    item.unsummarized_hashes = origin.unsummarized_hashes;
    item.raw_changes = origin.raw_changes;
    item.file_count = origin.file_count;
  }
  for (const std::size_t k : orphaned) {
    items[k].message = restore_commit_message(*origins[k]);
    items[k].origin_hash = *origins[k];
    items[k].is_orphaned_restore = true;
  }
}

namespace {

constexpr std::string_view kCommitTagPrefix = "ravlin-commit-";
constexpr std::string_view kBaseTagPrefix = "ravlin-base-";
constexpr std::uint64_t kDefaultPageSize = 12;
constexpr std::uint64_t kMaxPageSize = 500;

std::optional<shared_types::Commit> commit_row(const db::DbPool& pool, const std::string& hash) {
  auto row = db::commits::get_commit_by_hash(pool, hash);
  return row ? std::move(*row) : std::nullopt;
}

// The commit the active system was built from by the application, if the
// last build is what runs now.
std::optional<std::string> built_commit(const platform::AppHandle& app) {
  auto built = state::build_state::get(app);
  if (!built || !built->ravlin_built_store_path || !built->current_nix_store_path ||
      *built->ravlin_built_store_path != *built->current_nix_store_path) {
    return std::nullopt;
  }
  return built->head_commit_hash;
}

// One page item, before the restore information is filled in; answers its
// origin when it is a restore commit without stored summaries.
std::optional<std::string> fill_item(git_repository* repo, const db::DbPool& pool, const shared_types::Commit& entry,
                                     const shared_types::Commit* parent, const std::optional<std::string>& built,
                                     HistoryItem& item) {
  item.hash = entry.hash;
  item.message = entry.message && !entry.message->empty() ? entry.message : std::nullopt;
  item.created_at = entry.created_at;
  item.commit = commit_row(pool, entry.hash);
  if (parent != nullptr) {
    const std::optional<shared_types::Commit> parent_row = commit_row(pool, parent->hash);
    if (auto diffs = git::query::commit_diff(repo, parent->hash, entry.hash)) {
      for (auto& diff : *diffs)
        item.raw_changes.push_back(git::file_diff_to_change(std::move(diff), entry.created_at, false));
    }
    std::set<std::string_view> files;
    for (const auto& change : item.raw_changes) files.insert(change.filename);
    item.file_count = files.size();
    if (parent_row) {
      std::vector<std::string> hashes;
      hashes.reserve(item.raw_changes.size());
      for (const auto& change : item.raw_changes) hashes.push_back(change.hash);
      if (auto found = summarize::find_existing::by_base_with_hashes(pool, parent_row->id, hashes)) {
        std::vector<summarize::find_existing::FoundSetForCurrent> sets;
        sets.push_back(std::move(*found));
        shared_types::SemanticChangeMap map = summarize::group_existing::from_change_sets(std::move(sets));
        item.unsummarized_hashes = map.unsummarized_hashes;
        if (!map.groups.empty() || !map.singles.empty()) item.change_map = std::move(map);
      }
    }
  }
  std::optional<std::string> origin;
  if (!item.change_map) {
    if (auto found = db::restore_commits::get_origin_hash(pool, entry.hash)) origin = std::move(*found);
  }
  item.is_built = built && *built == entry.hash;
  bool base = false;
  bool app_made = false;
  for (const std::string& tag : git::query::read_tags(repo, entry.hash)) {
    if (tag.starts_with(kBaseTagPrefix)) base = true;
    if (tag.starts_with(kCommitTagPrefix)) app_made = true;
  }
  item.is_base = base;
  item.is_external = !base && !app_made;
  return origin;
}

// The number of commits reachable from HEAD, remembered per application for
// the repository and HEAD commit it was counted for. Walking a long history
// costs more than the rest of a page, and the page is asked for again and
// again while HEAD stays or only moves forward: a HEAD that descends from the
// remembered one walks only the commits added since.
struct CommitCountMemo {
  std::mutex mutex;
  std::string repo;
  std::optional<git::Oid> head;
  std::size_t count = 0;
};

Result<std::size_t> count_reachable(const platform::AppHandle& app, git_repository* repo, const std::string& dir) {
  const git::Oid head = TRY(git::query::head_oid(repo));
  const auto memo = app.state_or_emplace<CommitCountMemo>();
  std::optional<std::pair<git::Oid, std::size_t>> known;
  {
    std::lock_guard lock(memo->mutex);
    if (memo->repo == dir && memo->head) {
      if (*memo->head == head) return memo->count;
      known.emplace(*memo->head, memo->count);
    }
  }
  std::size_t count = 0;
  if (known && git_graph_descendant_of(repo, head.get(), known->first.get()) == 1) {
    count = known->second + TRY(git::query::count_commits(repo, *head.get(), known->first.get()));
  } else {
    count = TRY(git::query::count_commits(repo, *head.get()));
  }
  std::lock_guard lock(memo->mutex);
  memo->repo = dir;
  memo->head = head;
  memo->count = count;
  return count;
}

}  // namespace

Result<shared_types::HistoryPage> get_history(const platform::AppHandle& app, std::optional<std::uint64_t> limit,
                                              std::optional<std::uint64_t> offset) {
  const std::string dir = TRY(state::config_dir::get_config_dir(app));
  const db::DbPool& pool = db::managed_pool(app);
  const std::uint64_t page_size = std::clamp<std::uint64_t>(limit.value_or(kDefaultPageSize), 1, kMaxPageSize);
  const std::uint64_t skip = offset.value_or(0);
  // Entries up to the page's end (saturating), and one past it so that the
  // page's oldest item has its parent as well.
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max();
  const std::uint64_t page_end = skip > kMax - page_size ? kMax : skip + page_size;
  const std::uint64_t wanted = page_end == kMax ? kMax : page_end + 1;
  const git::Repository repo = TRY(git::discover(dir));
  const std::vector<shared_types::Commit> entries = TRY(
      git::query::log(repo.get(), "HEAD", static_cast<std::size_t>(wanted)));
  // All of the history was read when fewer entries came than were asked for.
  const std::uint64_t total = entries.size() < wanted ? entries.size()
                                                      : count_reachable(app, repo.get(), dir).value_or(entries.size());
  const std::optional<std::string> built = built_commit(app);

  std::vector<HistoryItem> items;
  std::vector<std::optional<std::string>> origins;
  const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(skip, entries.size()));
  const auto end = static_cast<std::size_t>(std::min<std::uint64_t>(page_end, entries.size()));
  for (std::size_t i = first; i < end; ++i) {
    const shared_types::Commit* parent = i + 1 < entries.size() ? &entries[i + 1] : nullptr;
    HistoryItem& item = items.emplace_back();
    origins.push_back(fill_item(repo.get(), pool, entries[i], parent, built, item));
  }
  populate_restore_history_items(items, origins);
  return shared_types::make_history_page(std::move(items), skip, total);
}

}  // namespace ravlin::history::get_history
