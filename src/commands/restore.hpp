#pragma once
// Restoring an earlier commit without rewriting history: its files are put
// into the working tree (HEAD stays), and once applied they are committed
// as a new commit "Restore commit <first 8 characters>", tagged as the
// application's own, with the commit it restored recorded beside it. The
// bodies of prepare_restore, finalize_restore and abort_restore (and of the
// procedures darwin.prepareRestore, darwin.finalizeRestore and
// darwin.abortRestore); every failure goes through capture_err under the
// command's name.

#include <string>
#include <string_view>

#include "commands/frame.hpp"
#include "platform/app.hpp"

namespace ravlin::commands::restore {

// Where the tag and origin warnings of the finalize step are logged.
inline constexpr std::string_view kFinalizeLogTarget = "ravlin::rebuild::finalize_restore";

// Index and working tree become the target commit's tree; HEAD does not
// move. Untracked files that are not ignored are deleted.
Result<void> prepare_restore(const platform::AppHandle& app, const std::string& target_hash);

// Index and working tree back to HEAD; untracked files that are not ignored
// are deleted.
Result<void> abort_restore(const platform::AppHandle& app);

// Commits the working tree as the restore of the target, tags it, records
// its origin, publishes the new status and records the build. A target that
// names no commit of the repository is refused before anything is written.
// The tag and the origin only log their failures; the commit stays when a
// later step fails.
Result<void> run_finalize_restore(const platform::AppHandle& app, const std::string& target_hash);

}  // namespace ravlin::commands::restore
