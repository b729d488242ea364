#pragma once
// The change summary pipeline: every change since a base revision goes to
// the summary model in one request, which groups the changed files under
// conventional commit messages; the groups are stored as a change set of the
// base commit and the change map is published again. Nothing is asked when
// the stored summaries already cover the current changes.
//
// The calls block until the model has answered; `stop` ends a request in
// flight. The summary base and scope, and the change-map refresh, are
// state::summary_scope's. This folder holds the half of
// `ravlin::summarize` that needs the application's state and the summary
// model; src/summarize (below the state layer) holds the rest.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "platform/app.hpp"
#include "shared_types/history_rows.hpp"
#include "utils/error.hpp"

namespace ravlin::summarize {

// The operation name of the request, in its log lines, errors and reports.
inline constexpr std::string_view kChangesetSummariesOperation = "generate_changeset_summaries";

// Summarises the changes since `base` ("HEAD" or a branch name). Nothing
// without a scope (no HEAD commit for "HEAD", a base that does not resolve,
// no changes); the stored change set's id when every current change has a
// usable summary and that set has a non-blank generated message (nothing is
// asked, stored or published then); otherwise what `analyze` stores.
Result<std::optional<std::int64_t>> summarize_since(const platform::AppHandle& app,
                                                    std::optional<std::int64_t> evolution_id, const std::string& base,
                                                    std::stop_token stop = {});

namespace pipelines::whole_diff {

// Summarises the given changes in one model request and stores them as a
// new change set (one transaction), then publishes the change map of
// `base` (of HEAD's current state without one). The base commit is
// `base_commit_id`, or the repository's HEAD commit (recorded) when none is
// given. Nothing without changes (no client is built, nothing is read) or
// without a HEAD commit to use; else the new change set's id. A failed
// publication is returned although the set stays stored.
Result<std::optional<std::int64_t>> analyze(const platform::AppHandle& app, std::optional<std::int64_t> commit_id,
                                            std::optional<std::int64_t> base_commit_id,
                                            std::optional<std::int64_t> evolution_id,
                                            std::vector<shared_types::Change> changes,
                                            const std::optional<std::string>& base,
                                            const std::optional<std::string>& commit_message,
                                            std::stop_token stop = {});

// Publishes the change map of the stored sets for the scope of `base`, or
// for the repository's current state against HEAD without one.
Result<void> emit_update(const platform::AppHandle& app, const db::DbPool& pool,
                         const std::optional<std::string>& base);

}  // namespace pipelines::whole_diff

}  // namespace ravlin::summarize
