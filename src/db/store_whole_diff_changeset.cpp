/*
 * Writes a grouped change set to the database in one transaction on one pooled connection. The
 * item loop creates the summaries, stores each change and links it to its group, collecting the
 * change ids on the way. The change set row follows, and its new id is then paired with each
 * collected id. Any failing step returns before the commit.
 */
#include "db/store_whole_diff_changeset.hpp"

#include <filesystem>
#include <map>
#include <string_view>
#include <vector>

#include "db/changesets.hpp"
#include "utils/text.hpp"

namespace ravlin::db::store_whole_diff_changeset {

namespace {

constexpr std::string_view kDone = "DONE";

// The first line of the text (without a carriage return before its line
// feed), trimmed.
std::string title_of(std::string_view text) {
  // Without a line feed, find gives npos and the whole text is the line.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(utils::trim_unicode(line));
}

// The file name's last path component, or the whole name when it has none.
std::string own_title(const std::string& filename) {
  // "modules/dock.nix" gives "dock.nix", while "modules/" has an empty last component and is kept
  // whole. A name that is not valid UTF-8 is returned before it becomes a path.
  if (!utils::is_valid_utf8(filename)) return filename;
  const std::string last = std::filesystem::path(filename).filename().string();
  return last.empty() ? filename : last;
}

}  // namespace

Result<std::int64_t> store(const DbPool& pool, std::span<const GroupedChange> items,
                           std::optional<std::int64_t> commit_id, std::int64_t base_commit_id,
                           const std::optional<std::string>& commit_message,
                           const std::optional<std::string>& generated_commit_message,
                           std::optional<std::int64_t> evolution_id, const utils::Clock& clock) {
  auto pooled = TRY(pool.acquire());
  Connection& connection = *pooled;
  // The clock is read once, so the rows of one call share one timestamp.
  const auto now = static_cast<std::int64_t>(utils::unix_now(clock));

  auto tx = TRY(Transaction::begin(connection));
  // Maps trimmed summary text to its group summary's id: items with "Dock" and " Dock\n" share one
  // group row.
  std::map<std::string, std::int64_t, std::less<>> groups;
  std::vector<std::int64_t> change_ids;
  auto link_group = TRY(
      connection.prepare("INSERT INTO group_summaries (change_id, change_summary_id) VALUES (?1, ?2)"));
  for (const auto& item : items) {
    const std::string text(utils::trim_unicode(item.summary));
    auto group = groups.find(text);
    if (group == groups.end()) {
      const auto id = TRY(changesets::insert_change_summary(connection, title_of(text), text, kDone, now));
      group = groups.emplace(text, id).first;
    }
    const auto own_id = TRY(
        changesets::insert_change_summary(connection, own_title(item.change.filename), text, kDone, now));
    // The id used for the links comes from the second call, not from the upsert.
    TRY_VOID(changesets::upsert_change(connection, item.change, own_id));
    const auto change_id = TRY(changesets::insert_change_or_ignore(connection, item.change, own_id));
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    link_group.reset();
    TRY_VOID(link_group.bind_all(change_id, group->second));
    TRY_VOID(link_group.run());
    change_ids.push_back(change_id);
  }

  const auto set_id = TRY(changesets::insert_change_set(connection, commit_id, base_commit_id, commit_message,
                                                        generated_commit_message, now, evolution_id));
  // The primary key of set_changes covers both columns, so an id collected twice still leaves one
  // membership row.
  auto link_set = TRY(
      connection.prepare("INSERT INTO set_changes (change_set_id, change_id) VALUES (?1, ?2) ON CONFLICT DO NOTHING"));
  for (const auto id : change_ids) {
    link_set.reset();
    TRY_VOID(link_set.bind_all(set_id, id));
    TRY_VOID(link_set.run());
  }
  TRY_VOID(tx.commit());
  return set_id;
}

}  // namespace ravlin::db::store_whole_diff_changeset
