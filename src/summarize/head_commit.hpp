#pragma once
// The configuration repository's HEAD commit as a row of the history
// database: the base that change sets and summaries refer to.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "db/pool.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace ravlin::summarize::head_commit {

// A known id is returned as it is. Otherwise the repository's HEAD commit is
// stored (HEAD and HEAD^{tree}, no message, created now) and its row id
// returned; none when HEAD or its tree does not resolve.
Result<std::optional<std::int64_t>> store(const db::DbPool& pool, const std::filesystem::path& repo_dir,
                                          std::optional<std::int64_t> known_id,
                                          const utils::Clock& clock = utils::real_clock());

}  // namespace ravlin::summarize::head_commit
