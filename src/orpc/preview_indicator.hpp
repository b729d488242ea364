#pragma once
// The procedures of the floating preview indicator ("previewIndicator"):
// show, hide, update and getState, the twins of the preview_indicator_*
// shell commands.

#include "orpc/router.hpp"

namespace ravlin::orpc::preview_indicator {

Router routes();

}  // namespace ravlin::orpc::preview_indicator
