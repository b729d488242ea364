#pragma once
// The "history" procedure group: pages of the configuration repository's
// history with what the application knows of each commit, and summaries of
// older commits after the fact.

#include "orpc/router.hpp"

namespace ravlin::orpc::history {

Router routes();

}  // namespace ravlin::orpc::history
