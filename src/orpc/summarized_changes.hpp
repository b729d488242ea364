#pragma once
// The "summarizedChanges" procedure group: the change map of the current
// changes (held, recomputed, or after summarising what is not summarised
// yet) and the commit message generated for them.

#include "orpc/router.hpp"

namespace ravlin::orpc::summarized_changes {

Router routes();

}  // namespace ravlin::orpc::summarized_changes
