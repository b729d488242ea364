#pragma once
// Steps the command and procedure layers run around an apply or an
// evolution: throwing away the current session's changes (rollback_erase)
// and the first half of finalizing a successful apply (finalize_apply).
// Recording a restore commit's origin is db::restore_commits::record_origin.

#include <utility>

#include "platform/app.hpp"
#include "shared_types/core.hpp"
#include "shared_types/evolve.hpp"
#include "shared_types/git_status.hpp"
#include "utils/error.hpp"

namespace ravlin::rebuild::rollback {

// Restores the working tree from the session's rollback branch (refused when
// HEAD has moved since its snapshot: "Refusing to discard: ..."), or, with
// neither rollback branch nor evolution, discards every uncommitted change;
// then refreshes the repository state, clears the session and the change
// map. Answers the generation and change set the session would roll back to,
// as they were before it was cleared. A refusal or failed restore changes
// nothing.
Result<shared_types::RollbackResult> rollback_erase(const platform::AppHandle& app);

}  // namespace ravlin::rebuild::rollback

namespace ravlin::rebuild::finalize_apply {

// The repository's final status (also stored in the git state) and the
// current evolve session. Errors: "Failed to get git repository root",
// "Failed to get final git status", each with its cause.
Result<std::pair<shared_types::GitStatus, shared_types::EvolveSession>> prepare(const platform::AppHandle& app);

}  // namespace ravlin::rebuild::finalize_apply
