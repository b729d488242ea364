/*
 * Remembers which system the application activated last and answers whether that build still
 * matches the running system and the uncommitted changes. After an activation, record_build stores
 * the changes as a change set, reads the system profile and hands both to set_active_build, which
 * writes the record. Later, current_state_built reads the record back and compares it with the
 * profile and the hashes of the changes. Writers go through one mutex kept in the application's
 * state; readers take no lock.
 */
#include "state/build_state.hpp"

#include <mutex>
#include <set>

#include "db/changesets.hpp"
#include "db/db.hpp"
#include "db/pool.hpp"
#include "env/env.hpp"
#include "state/config_dir.hpp"
#include "summarize/head_commit.hpp"
#include "utils/text.hpp"

namespace ravlin::state::build_state {

namespace fs = std::filesystem;

const wire::RecordInfo<BuildState>& wire_info(wire::Tag<BuildState>) {
  static const auto info = wire::record<BuildState>(
      "BuildState", "The last system the application built and activated.",
      {
          wire::field<&BuildState::ravlin_built_store_path>("ravlinBuiltStorePath"),
          wire::field<&BuildState::changeset_id>("changesetId"),
          wire::field<&BuildState::head_commit_hash>("headCommitHash"),
          wire::field<&BuildState::built_at>("builtAt"),
          wire::field<&BuildState::current_nix_store_path>("currentNixStorePath"),
      });
  return info;
}

namespace {

// Serialises every writer of the application's record, across the whole
// read-change-write.
struct Writers {
  // Not recursive: a function that holds it must call write_locked, since calling `set` or
  // `modify` would lock it a second time on the same thread.
  std::mutex mu;
};

// The store file lies beside the key-value file "settings.json".
Result<std::shared_ptr<platform::KvStore>> open_store(const platform::AppHandle& app) {
  return app.store(TRY(env::app_data_file(app, kStoreFile)));
}

// The caller must hold Writers::mu. The value is placed in the store first and saved after, so an
// error from the save comes when the open store already has the new record.
Result<BuildState> write_locked(const platform::AppHandle& app, const BuildState& record) {
  auto store = TRY(open_store(app));
  store->set(kStoreKey, wire::to_value(record));
  TRY_VOID(store->save());
  return record;
}

std::int64_t now_seconds(const platform::AppHandle& app) {
  return static_cast<std::int64_t>(utils::unix_now(app.clock()));
}

}  // namespace

fs::path system_profile_path(const platform::AppHandle& app) {
  // A SystemProfile registered with the application wins over the default path.
  if (auto profile = app.try_state<SystemProfile>()) return profile->path;
  return SystemProfile{}.path;
}

Result<BuildState> get(const platform::AppHandle& app) {
  auto store = TRY(open_store(app));
  auto value = store->get(kStoreKey);
  if (!value) return BuildState{};
  auto record = wire::from_value<BuildState>(*value);
  // A value that does not read counts as no record. It has no store path, so current_state_built
  // then answers false instead of passing on an error.
  if (!record) return BuildState{};
  return std::move(*record);
}

Result<BuildState> set(const platform::AppHandle& app, const BuildState& record) {
  std::lock_guard lock(app.state_or_emplace<Writers>()->mu);
  return write_locked(app, record);
}

// The lock is taken before the read, so no other writer can slip in between it and the write.
// `change` runs under the lock and must not call `set` or `modify` itself.
Result<BuildState> modify(const platform::AppHandle& app, const std::function<void(BuildState&)>& change) {
  std::lock_guard lock(app.state_or_emplace<Writers>()->mu);
  BuildState record = TRY(get(app));
  change(record);
  return write_locked(app, record);
}

std::optional<std::string> read_current_store_path(const fs::path& profile) {
  std::error_code ec;
  // canonical needs the final target to exist, so a dangling link gives no path, just like a
  // missing profile.
  const fs::path resolved = fs::canonical(profile, ec);
  if (ec) return std::nullopt;
  std::string text = resolved.string();
  if (!utils::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> read_current_store_path(const platform::AppHandle& app) {
  return read_current_store_path(system_profile_path(app));
}

Result<void> set_active_build(const platform::AppHandle& app, const std::optional<std::string>& store_path,
                              std::optional<std::int64_t> changeset_id,
                              const std::optional<std::string>& head_commit_hash) {
  // Starts from an empty record, so nothing of the previous build survives: an absent changeset_id
  // clears the old one.
  BuildState record;
  record.ravlin_built_store_path = store_path;
  record.changeset_id = changeset_id;
  record.head_commit_hash = head_commit_hash;
  record.built_at = now_seconds(app);
  record.current_nix_store_path = store_path;
  TRY(set(app, record));
  return {};
}

Result<void> record_build(const platform::AppHandle& app, const shared_types::GitStatus& status) {
  const fs::path dir = TRY(config_dir::get_config_dir(app));
  const db::DbPool& pool = db::managed_pool(app);

  std::optional<std::int64_t> changeset_id;
  if (!status.changes.empty()) {
    // This call is given the pool itself, so it comes before the connection is acquired below, and
    // no connection is held here while it runs.
    const auto head_id = TRY(summarize::head_commit::store(pool, dir, std::nullopt, app.clock()));
    if (!head_id) return fail("missing HEAD commit while recording build state");
    auto connection = TRY(pool.acquire());
    changeset_id = TRY(db::changesets::store_build_change_set(*connection, status.changes, *head_id, now_seconds(app)));
  }
  // The profile is read at this point, so the activation must be finished before record_build is
  // called; otherwise the previous system's path would be recorded. If any step above fails, the
  // old record stays in place.
  return set_active_build(app, read_current_store_path(app), changeset_id, status.head_commit_hash);
}

bool current_state_built(const platform::AppHandle& app, std::span<const shared_types::Change> changes) {
  const auto record = get(app);
  if (!record) return false;
  const auto current = read_current_store_path(app);
  // Two missing paths do not count as a match: without a known running system or a recorded build
  // the answer is false.
  if (!current || !record->ravlin_built_store_path || *current != *record->ravlin_built_store_path) return false;
  // No change set means the build had no uncommitted changes, so it matches only when there are
  // none now either.
  if (!record->changeset_id) return changes.empty();

  const db::DbPool& pool = db::managed_pool(app);
  auto connection = pool.acquire();
  if (!connection) return false;
  auto built = db::changesets::fetch_hashes_for_changeset(**connection, *record->changeset_id);
  if (!built) return false;
  std::set<std::string> now;
  for (const auto& change : changes) now.insert(change.hash);
  // Order and repeats do not matter: a build of {a, b} covers the hashes b, a, a, but not a alone
  // and not a, b, c.
  return now == std::set<std::string>(built->begin(), built->end());
}

}  // namespace ravlin::state::build_state
