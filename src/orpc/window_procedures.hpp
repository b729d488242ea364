#pragma once
// What the window procedures share: run a window operation and answer
// {"ok":true}, or report its failure under the twin command's name and the
// procedure key.

#include <functional>
#include <string_view>

#include "orpc/router.hpp"
#include "shared_types/core.hpp"

namespace ravlin::orpc::detail {

HandlerResult<shared_types::OkResult> run_window_step(std::string_view procedure, std::string_view command,
                                                      const Result<void>& outcome);

}  // namespace ravlin::orpc::detail
