#pragma once
// Rows of the table `commits`: the configuration's commits the application
// knows, keyed by their hash.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "shared_types/history_rows.hpp"
#include "utils/error.hpp"

namespace ravlin::db::commits {

// The id of the row with that hash, inserting (hash, tree hash, message,
// created_at) when there is none. An existing row is left as it is.
Result<std::int64_t> upsert_commit(const DbPool& pool, std::string_view hash, std::string_view tree_hash,
                                   const std::optional<std::string>& message, std::int64_t created_at);

// The row with that hash, or none.
Result<std::optional<shared_types::Commit>> get_commit_by_hash(const DbPool& pool, std::string_view hash);

}  // namespace ravlin::db::commits
