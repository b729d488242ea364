#pragma once
// The procedures of the evolve mascot window ("evolveMascot"): show and
// hide, the twins of evolve_mascot_show and evolve_mascot_hide.

#include "orpc/router.hpp"

namespace ravlin::orpc::evolve_mascot {

Router routes();

}  // namespace ravlin::orpc::evolve_mascot
