#pragma once
// The procedure group "darwin": evolutions (start, repair, cancel, answer,
// build check, adoption of manual edits), applies, rollbacks and restores,
// and the root helper and sync agent, registered in that order. The group is
// built from parts, each in a file of its own adding its procedures in their
// order; routes() calls them in the group's order.

#include "orpc/router.hpp"

namespace ravlin::orpc::darwin {

Router routes();

// evolve, fixWithAi, evolveCancel, evolveAnswer, buildCheck, evolveFromManual.
void add_evolution_procedures(Router& router);
// applyStreamStart, checkEtcClobber, checkAppManagement, activateStorePath,
// finalizeApply, finalizeRollback.
void add_apply_procedures(Router& router);
// rollbackErase, prepareRestore, abortRestore, finalizeRestore, rebuildStatus.
void add_restore_procedures(Router& router);
// helperStatus, helperRegister, helperUnregister, syncAgentStatus,
// syncAgentInstall, syncAgentUninstall.
void add_helper_procedures(Router& router);

}  // namespace ravlin::orpc::darwin
