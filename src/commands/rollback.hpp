#pragma once
// Discarding the session's change, checking that the configuration still
// builds, and taking the user's own edits in as an evolution: the bodies of
// rollback_erase, darwin_build_check and darwin_adopt_manual_changes (and
// of the procedures darwin.rollbackErase, darwin.buildCheck and
// darwin.evolveFromManual).

#include <cstdint>
#include <string_view>

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "shared_types/core.hpp"

namespace ravlin::commands::rollback {

inline constexpr std::string_view kLogTarget = "ravlin::commands::rollback";
inline constexpr std::string_view kNoHost = "No host configured — cannot run build check";

// Discards the session's change (the working tree back to its backup
// branch, or the manual edits thrown away) and answers the generation and
// change set a rollback re-activates. Failures through capture_err under
// "rollback_erase".
Result<shared_types::RollbackResult> rollback_erase(const platform::AppHandle& app);

// A dry-run build of the stored host's system in the configuration
// directory. A failing build is a result (`passed` false, its error output,
// else its standard output); failures to run it go through capture_err under
// "darwin_build_check", except a missing host (kNoHost, answered directly).
Result<shared_types::BuildCheckResult> darwin_build_check(const platform::AppHandle& app);

// Records the uncommitted edits as an evolution: the session's evolution row
// (or a new one with the current branch, "unknown" without one, as origin)
// becomes the only thing the new session holds. Answers the evolution id.
// Failures go through capture_err under "darwin_adopt_manual_changes".
Result<std::int64_t> darwin_adopt_manual_changes(const platform::AppHandle& app);

}  // namespace ravlin::commands::rollback
