/*
 * Builds pages of history and supplies the field tables by which the history records are written
 * for the front end. The tables follow the nesting of the data: a page holds items, an item may
 * hold a commit row and a change map, and a map holds groups and single changes. Each record type
 * has its own `wire_info` overload, picked by the tag argument, and its table is built once, on
 * the first call. The plain rows nested inside, such as `Commit` and `ChangeSummary`, have their
 * tables in history_rows.cpp.
 */
#include "shared_types/history.hpp"

namespace ravlin::shared_types {

using wire::field;

// `offset` is the position of the first item in the whole history and `total` the length of that
// history, not of this page. `items` is taken by value and moved into the page, so a caller that
// passes a temporary or moves its vector in pays for no copy.
HistoryPage make_history_page(std::vector<HistoryItem> items, std::uint64_t offset, std::uint64_t total) {
  HistoryPage page;
  // The size has to be read before the next line moves the vector away. With offset 40, 20 items
  // and total 61 the test is 60 < 61, so one more page exists; with total 60 it is false. An empty
  // page at or past the end also gives false. The sum is unsigned and must fit in 64 bits, or it
  // wraps to a small number.
  page.has_more = offset + items.size() < total;
  page.items = std::move(items);
  page.total = total;
  return page;
}

const wire::RecordInfo<ChangeWithSummary>& wire_info(wire::Tag<ChangeWithSummary>) {
  using C = ChangeWithSummary;
  // The first seven keys are those of `Change` in history_rows.cpp, in the same order, followed by
  // the text of the summary. A key renamed in one table has to be renamed in the other for both
  // forms of a change to stay alike.
  static const auto info = wire::record<C>(
      "ChangeWithSummary", "",
      {
          field<&C::id>("id", "Change row identifier."),
          field<&C::hash>("hash", "Stable content hash for the change."),
          field<&C::filename>("filename", "Repository-relative changed file path."),
          field<&C::diff>("diff", "Unified diff content for this change."),
          field<&C::line_count>("lineCount", "Number of lines in the change diff."),
          field<&C::created_at>("createdAt", "Unix timestamp when the change was recorded."),
          field<&C::own_summary_id>("ownSummaryId", "Direct summary row id assigned to this change, if any."),
          field<&C::title>("title", "Summary title used for display."),
          field<&C::description>("description", "Summary description used for display."),
      });
  return info;
}

const wire::RecordInfo<SemanticChangeGroup>& wire_info(wire::Tag<SemanticChangeGroup>) {
  using G = SemanticChangeGroup;
  // The summary row is held once for the group, yet each change also carries a title and
  // description of its own, because the element type is `ChangeWithSummary`.
  static const auto info = wire::record<G>(
      "SemanticChangeGroup", "",
      {
          field<&G::summary>("summary", "Shared summary describing the grouped changes."),
          field<&G::changes>("changes", "Changes that belong to this semantic group."),
      });
  return info;
}

const wire::RecordInfo<SemanticChangeMap>& wire_info(wire::Tag<SemanticChangeMap>) {
  using M = SemanticChangeMap;
  static const auto info = wire::record<M>(
      "SemanticChangeMap", "",
      {
          field<&M::groups>("groups", "Groups of changes that share a generated semantic summary."),
          field<&M::singles>("singles", "Changes with their own summaries or no group membership."),
          field<&M::unsummarized_hashes>("unsummarizedHashes", "Hashes for changes that could not be summarized."),
      });
  return info;
}

const wire::RecordInfo<HistoryItem>& wire_info(wire::Tag<HistoryItem>) {
  using H = HistoryItem;
  // `unsummarizedHashes` stands here as well as inside `changeMap`: the map is optional, and the
  // item's own list is there even when the map is not.
  static const auto info = wire::record<H>(
      "HistoryItem",
      "A commit entry combining git log data, tag-derived flags, optional DB metadata, and raw diff changes.",
      {
          field<&H::hash>("hash", "Git commit hash represented by this history row."),
          field<&H::message>("message", "Commit message, if available from git or local metadata."),
          field<&H::created_at>("createdAt", "Commit timestamp."),
          field<&H::is_built>("isBuilt", "Whether this commit corresponds to the active build record."),
          field<&H::is_base>("isBase", "Whether this commit is the configured base commit."),
          field<&H::is_external>("isExternal", "Whether this commit was created outside ravlin."),
          field<&H::file_count>("fileCount", "Number of files changed in this commit."),
          field<&H::commit>("commit", "Matching persisted commit row, if one exists."),
          field<&H::change_map>("changeMap", "Semantic summaries for this commit's changes."),
          field<&H::unsummarized_hashes>("unsummarizedHashes", "Change hashes without summaries."),
          field<&H::raw_changes>("rawChanges", "Raw changes parsed for this history item."),
          field<&H::origin_message>("originMessage",
                                    "Message of the commit this entry originated from, for restore/orphan flows."),
          field<&H::origin_hash>("originHash",
                                 "Hash of the commit this entry originated from, for restore/orphan flows."),
          field<&H::is_orphaned_restore>("isOrphanedRestore",
                                         "Whether this represents a restored build no longer on the visible branch."),
          field<&H::is_undone>("isUndone", "Whether this history item has been undone by a later restore operation."),
      });
  return info;
}

const wire::RecordInfo<HistoryPage>& wire_info(wire::Tag<HistoryPage>) {
  using P = HistoryPage;
  // `make_history_page` derives `has_more` from the other values; code that fills a page by hand
  // has to keep the same relation. A default page agrees with it, with no items, total 0 and no
  // more to come.
  static const auto info = wire::record<P>(
      "HistoryPage",
      "A page of history items with a total count, returned by `history.get`.\n"
      "\n"
      "`total` is the full commit count reachable from HEAD (not just this page),\n"
      "so the frontend can decide whether more pages exist without an extra round\n"
      "trip. `has_more` is the same thing expressed as a boolean for convenience.",
      {
          field<&P::items>("items", "Items in this page, newest-first."),
          field<&P::total>("total", "Total number of commits reachable from HEAD."),
          field<&P::has_more>("hasMore",
                              "True when more pages remain beyond this page (offset + items.len() < total)."),
      });
  return info;
}

}  // namespace ravlin::shared_types
