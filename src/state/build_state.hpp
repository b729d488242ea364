#pragma once
// The last system the application itself built and activated ("buildState"
// in the store file "build-state.json"). It tells a system built outside the
// application from the application's own, and whether that build covered
// exactly the changes that are uncommitted now (then the change may be
// committed).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "os/paths.hpp"
#include "platform/app.hpp"
#include "shared_types/git_status.hpp"
#include "shared_types/history_rows.hpp"
#include "utils/error.hpp"
#include "wire/record.hpp"

namespace ravlin::state::build_state {

inline constexpr std::string_view kStoreFile = "build-state.json";
inline constexpr std::string_view kStoreKey = "buildState";

struct BuildState {
  // Store path of the system the application built and activated last.
  std::optional<std::string> ravlin_built_store_path;
  // The change set of the changes that build included; none when the build
  // had no uncommitted changes.
  std::optional<std::int64_t> changeset_id;
  std::optional<std::string> head_commit_hash;
  // Unix seconds.
  std::optional<std::int64_t> built_at;
  // The system profile's store path as last seen.
  std::optional<std::string> current_nix_store_path;
  bool operator==(const BuildState&) const = default;
};

const wire::RecordInfo<BuildState>& wire_info(wire::Tag<BuildState>);

// The link chain that ends in the active system generation. Production uses
// the default; tests register their own (app.manage) pointing into a
// temporary folder.
struct SystemProfile {
  std::filesystem::path path{os::paths::kSystemProfile};
};

// The system profile the application looks at.
std::filesystem::path system_profile_path(const platform::AppHandle& app);

// The record; the empty record when the key is missing or does not read.
// Fails only when the store file cannot be opened.
Result<BuildState> get(const platform::AppHandle& app);

// Writes the record and saves the store file.
Result<BuildState> set(const platform::AppHandle& app, const BuildState& record);

// Read, change and write the record as one step, serialised with every other
// writer, so that a concurrent writer's record is never overwritten by an
// older copy. Answers the record written.
Result<BuildState> modify(const platform::AppHandle& app, const std::function<void(BuildState&)>& change);

// The profile resolved through all its links; none when that fails or the
// result is not valid UTF-8.
std::optional<std::string> read_current_store_path(const std::filesystem::path& profile = SystemProfile{}.path);
std::optional<std::string> read_current_store_path(const platform::AppHandle& app);

// Makes the store path the active build (built now; also the current store
// path); each input may be absent.
Result<void> set_active_build(const platform::AppHandle& app, const std::optional<std::string>& store_path,
                              std::optional<std::int64_t> changeset_id,
                              const std::optional<std::string>& head_commit_hash);

// Records the build that was just activated, for the status read after it:
// its changes (when any) become a change set of the HEAD commit in the
// history database, and the system profile's store path the active build.
// Errors: the configuration directory's, the database's, "missing HEAD
// commit while recording build state" (changes but no HEAD), set's.
Result<void> record_build(const platform::AppHandle& app, const shared_types::GitStatus& status);

// Whether the running system is the application's last build and that build
// covered exactly these changes (compared by hash, as sets). Never fails.
bool current_state_built(const platform::AppHandle& app, std::span<const shared_types::Change> changes);

}  // namespace ravlin::state::build_state
