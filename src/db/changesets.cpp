/*
 * Stores and looks up changes, their summaries and the sets that group them, in SQLite. Changes
 * are keyed by hash: inserting a known hash leaves the stored row alone, and its id is looked up
 * by hash. store_build_change_set writes the changes, the set and the links between them in one
 * transaction; the other functions open none and run within whatever the caller has begun.
 * query_change_set_for_base_with_hashes reads sets and changes back with their summaries attached.
 */
#include "db/changesets.hpp"

#include <fmt/format.h>

#include <set>

#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::db::changesets {

using shared_types::Change;
using shared_types::ChangeSummary;

Result<std::int64_t> insert_change_summary(Connection& connection, std::string_view title, std::string_view description,
                                           std::string_view status, std::int64_t created_at) {
  auto stmt = TRY(connection.prepare(
      "INSERT INTO change_summaries (title, description, status, created_at) VALUES (?1, ?2, ?3, ?4)"));
  TRY_VOID(stmt.bind_all(title, description, status, created_at));
  TRY_VOID(stmt.run());
  // This is the id of the connection's latest insert, so it must be read before another one runs.
  return connection.last_insert_rowid();
}

namespace {

// A known hash makes this a successful no-op: the stored filename, diff, creation time and own
// summary stay, whatever the new change carries.
Result<void> insert_change_unless_present(Connection& connection, const Change& change,
                                          std::optional<std::int64_t> own_summary_id) {
  auto stmt = TRY(
      connection.prepare("INSERT INTO changes (hash, filename, diff, line_count, created_at, own_summary_id) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (hash) DO NOTHING"));
  TRY_VOID(
      stmt.bind_all(change.hash, change.filename, change.diff, change.line_count, change.created_at, own_summary_id));
  return stmt.run();
}

Result<std::int64_t> change_id_by_hash(Connection& connection, std::string_view hash) {
  auto stmt = TRY(connection.prepare("SELECT id FROM changes WHERE hash = ?1"));
  TRY_VOID(stmt.bind(1, hash));
  if (!TRY(stmt.step())) return fail("no change with hash {}", hash);
  return stmt.int64(0);
}

// Reads five columns from first on: id, title, description, status, created_at. The id is null
// when the LEFT JOIN found no summary, and a null creation time becomes 0.
std::optional<ChangeSummary> summary_at(const Statement& row, int first) {
  if (row.is_null(first)) return std::nullopt;
  ChangeSummary summary;
  summary.id = row.int64(first);
  summary.title = row.text(first + 1);
  summary.description = row.text(first + 2);
  summary.status = row.text(first + 3);
  summary.created_at = row.is_null(first + 4) ? 0 : row.int64(first + 4);
  return summary;
}

}  // namespace

// Inserts when the hash is new, then sets the own summary in either case. On a known hash only
// that column changes, and nullopt clears it, unlike insert_change_or_ignore, which keeps the
// stored link.
Result<void> upsert_change(Connection& connection, const Change& change, std::optional<std::int64_t> own_summary_id) {
  TRY_VOID(insert_change_unless_present(connection, change, own_summary_id));
  auto stmt = TRY(connection.prepare("UPDATE changes SET own_summary_id = ?1 WHERE hash = ?2"));
  TRY_VOID(stmt.bind_all(own_summary_id, change.hash));
  return stmt.run();
}

// The id is read back by hash because an ignored insert adds no row and would leave
// last_insert_rowid at an earlier insert's value.
Result<std::int64_t> insert_change_or_ignore(Connection& connection, const Change& change,
                                             std::optional<std::int64_t> own_summary_id) {
  TRY_VOID(insert_change_unless_present(connection, change, own_summary_id));
  return change_id_by_hash(connection, change.hash);
}

Result<std::int64_t> insert_change_set(Connection& connection, std::optional<std::int64_t> commit_id,
                                       std::int64_t base_commit_id, const std::optional<std::string>& commit_message,
                                       const std::optional<std::string>& generated_commit_message,
                                       std::int64_t created_at, std::optional<std::int64_t> evolution_id) {
  auto stmt = TRY(connection.prepare(
      "INSERT INTO change_sets (commit_id, base_commit_id, commit_message, generated_commit_message, created_at, "
      "evolution_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  TRY_VOID(
      stmt.bind_all(commit_id, base_commit_id, commit_message, generated_commit_message, created_at, evolution_id));
  TRY_VOID(stmt.run());
  return connection.last_insert_rowid();
}

Result<std::vector<std::string>> fetch_hashes_for_changeset(Connection& connection, std::int64_t change_set_id) {
  auto stmt = TRY(connection.prepare(
      "SELECT c.hash FROM set_changes sc JOIN changes c ON c.id = sc.change_id WHERE sc.change_set_id = ?1"));
  TRY_VOID(stmt.bind(1, change_set_id));
  std::vector<std::string> hashes;
  while (TRY(stmt.step())) hashes.push_back(stmt.text(0));
  return hashes;
}

// Works in two steps: the newest change set on the base commit, then the asked-for changes with
// their own and group summaries. No set at all gives nullopt; a set with unmatched hashes still
// gives a result, with those hashes in missing_hashes.
Result<std::optional<FoundChangeSet>> query_change_set_for_base_with_hashes(Connection& connection,
                                                                            std::int64_t base_commit_id,
                                                                            std::span<const std::string> hashes) {
  FoundChangeSet found;
  {
    auto stmt = TRY(connection.prepare(
        "SELECT id, commit_id, base_commit_id, commit_message, generated_commit_message, created_at, evolution_id "
        "FROM change_sets WHERE base_commit_id = ?1 ORDER BY created_at DESC LIMIT 1"));
    TRY_VOID(stmt.bind(1, base_commit_id));
    if (!TRY(stmt.step())) return std::nullopt;
    auto& set = found.change_set;
    set.id = stmt.int64(0);
    set.commit_id = stmt.optional_int64(1);
    set.base_commit_id = stmt.int64(2);
    set.commit_message = stmt.optional_text(3);
    set.generated_commit_message = stmt.optional_text(4);
    set.created_at = stmt.int64(5);
    set.evolution_id = stmt.optional_int64(6);
  }
  if (hashes.empty()) return found;

  // A group summary qualifies for a change only when every member of the
  // group is among the asked-for hashes; the newest qualifying group wins.
  // The changes are read set by set from the base commit's change sets and
  // kept when their hash was asked for; each change's groups and their
  // members are found through the membership indexes. Rows of one set and
  // of one group lie together in the tables, so the lookup reads few pages
  // (the hash index, read in hash order, would touch a page per change).
  // The asked-for hashes go in as one JSON array, each once; hashes are hex
  // digests: text that is not UTF-8 (JSON cannot carry it) matches nothing
  // and is reported missing.
  std::string asked = "[";
  {
    std::set<std::string_view> seen;
    for (const auto& hash : hashes) {
      // For the hashes ab, cd, ab the second ab is dropped and the array becomes ["ab","cd"].
      if (!utils::is_valid_utf8(hash) || !seen.insert(hash).second) continue;
      if (asked.size() > 1) asked += ',';
      wire::write_string(asked, hash);
    }
  }
  asked += ']';
  // SQLite keeps CROSS JOIN tables in the order written, which holds the plan to sets, links,
  // changes. max() takes the highest summary id as the newest group and gives null when none
  // qualifies, so the gs columns come back null. For a group of changes a and b, asking for a
  // alone rules the group out, while asking for both lets it qualify. Columns 0 to 6 are the
  // change, 7 to 11 its own summary and 12 to 16 the group's; the reads below rely on these
  // positions.
  static constexpr std::string_view kLookup =
      "SELECT c.id, c.hash, c.filename, c.diff, c.line_count, c.created_at, c.own_summary_id, "
      "os.id, os.title, os.description, os.status, os.created_at, "
      "gs.id, gs.title, gs.description, gs.status, gs.created_at "
      "FROM change_sets cs "
      "CROSS JOIN set_changes sc ON sc.change_set_id = cs.id "
      "CROSS JOIN changes c ON c.id = sc.change_id "
      "LEFT JOIN change_summaries os ON os.id = c.own_summary_id "
      "LEFT JOIN change_summaries gs ON gs.id = ("
      "  SELECT max(g.change_summary_id) FROM group_summaries g WHERE g.change_id = c.id AND NOT EXISTS ("
      "    SELECT 1 FROM group_summaries m JOIN changes mc ON mc.id = m.change_id"
      "    WHERE m.change_summary_id = g.change_summary_id AND mc.hash NOT IN (SELECT value FROM json_each(?2)))) "
      "WHERE cs.base_commit_id = ?1 AND c.hash IN (SELECT value FROM json_each(?2))";
  auto stmt = TRY(connection.prepare(kLookup));
  TRY_VOID(stmt.bind_all(base_commit_id, asked));

  std::set<std::string, std::less<>> matched;
  while (TRY(stmt.step())) {
    sqlite_types::SummarizedChange item;
    item.change.id = stmt.int64(0);
    item.change.hash = stmt.text(1);
    item.change.filename = stmt.text(2);
    item.change.diff = stmt.text(3);
    item.change.line_count = stmt.int64(4);
    item.change.created_at = stmt.int64(5);
    item.change.own_summary_id = stmt.optional_int64(6);
    item.own_summary = summary_at(stmt, 7);
    item.group_summary = summary_at(stmt, 12);
    matched.insert(item.change.hash);
    found.summarized_changes.push_back(std::move(item));
  }
  // Goes over the hashes as they were given, so their order and repeats are kept. A stored change
  // that is in no set on this base commit counts as missing too.
  for (const auto& hash : hashes) {
    if (!matched.contains(hash)) found.missing_hashes.push_back(hash);
  }
  return found;
}

// The changes and the set are written first because the links need the ids of both. The commit
// comes last, so a failing write returns without reaching it.
Result<std::int64_t> store_build_change_set(Connection& connection, std::span<const Change> changes,
                                            std::int64_t base_commit_id, std::int64_t created_at) {
  auto tx = TRY(Transaction::begin(connection));
  std::vector<std::int64_t> ids;
  ids.reserve(changes.size());
  // A hash already stored yields the existing id, and passing nullopt does not clear its own
  // summary.
  for (const auto& change : changes) ids.push_back(TRY(insert_change_or_ignore(connection, change, std::nullopt)));
  const auto set_id = TRY(insert_change_set(connection, std::nullopt, base_commit_id, std::nullopt, std::nullopt,
                                            created_at, std::nullopt));
  // Changes with hashes a, b, a give ids such as 1, 2, 1; the conflict clause lets the repeated
  // pair pass without an error.
  auto link = TRY(
      connection.prepare("INSERT INTO set_changes (change_set_id, change_id) VALUES (?1, ?2) ON CONFLICT DO NOTHING"));
  for (const auto id : ids) {
    // SQLite refuses new bindings on a statement that has run until it is reset.
    link.reset();
    TRY_VOID(link.bind_all(set_id, id));
    TRY_VOID(link.run());
  }
  TRY_VOID(tx.commit());
  return set_id;
}

}  // namespace ravlin::db::changesets
