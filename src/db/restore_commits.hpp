#pragma once
// Rows of the table `restore_commits`: commits made by restoring an earlier
// commit, with the hash of the commit they restored.

#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "utils/error.hpp"

namespace ravlin::db::restore_commits {

// The origin of a restore commit, or none when the commit is no restore.
Result<std::optional<std::string>> get_origin_hash(const DbPool& pool, std::string_view commit_hash);

// Records (or replaces) the origin of a restore commit.
Result<void> record_origin(const DbPool& pool, std::string_view commit_hash, std::string_view origin_hash);

}  // namespace ravlin::db::restore_commits
