#pragma once
// Rows of the table `evolutions`: agent runs and app-made edits.

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/pool.hpp"
#include "utils/error.hpp"

namespace ravlin::db::evolutions {

// A given id whose row exists is returned and its row left alone. Otherwise
// a new row (origin branch, merged 0, builds 0) is inserted and its fresh id
// returned; a given id without a row is not reused.
Result<std::int64_t> upsert(const DbPool& pool, std::optional<std::int64_t> id, std::string_view origin_branch);

}  // namespace ravlin::db::evolutions
