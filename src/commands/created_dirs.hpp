#pragma once
// The folders this application made for an import or a new configuration,
// recorded when it made them ("created-config-dirs.json" in the application
// data folder). The configuration bookkeeping deletes a folder only when it
// is one of these: never a folder that was there before (even an empty one
// it filled), never the home folder or one above it, and never a folder
// found through a link (the record holds each folder with links resolved,
// and a path that now resolves elsewhere does not name a recorded folder).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/config.hpp"
#include "platform/app.hpp"

namespace ravlin::commands::created_dirs {

inline constexpr std::string_view kFileName = "created-config-dirs.json";

// Records the folder `dir`, which the application has just made. Failures are
// only logged (the folder is then never deleted by the bookkeeping).
void record(const platform::AppHandle& app, const std::filesystem::path& dir);

// Forgets the folder `dir` names (links resolved).
void forget(const platform::AppHandle& app, const std::filesystem::path& dir);

// What a clean-up of `dir` may touch: the recorded folder that `dir` resolves
// to (removed as a whole unless it is the canonical configuration directory,
// which is only emptied); nothing when `dir` is not such a folder.
std::optional<config::ImportTarget> deletable(const platform::AppHandle& app, const std::filesystem::path& dir);

// Records what the import that now waits for its flake choice put into
// `dir`, a folder that was there before: the names of its entries as they
// are now (the import found it empty). One such record is kept, replaced by
// the next; failures are only logged (nothing in the folder is then ever
// deleted by a discard).
void record_pending_fill(const platform::AppHandle& app, const std::filesystem::path& dir);

// Forgets the record of record_pending_fill.
void forget_pending_fill(const platform::AppHandle& app);

// The entries of `dir` that the pending import put there, when `dir`
// resolves to the folder of that record and passes the tests of deletable
// (no link, not the home folder or above it); none otherwise.
std::vector<std::filesystem::path> pending_fill(const platform::AppHandle& app, const std::filesystem::path& dir);

}  // namespace ravlin::commands::created_dirs
