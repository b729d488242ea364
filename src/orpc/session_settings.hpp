#pragma once
// Four small groups the front end reads settings and session state through:
// "devConfigs" (the developer settings panel over the settings registry),
// "promptHistory" (recent change requests, newest first), "evolveState" (the
// evolve session's projection, refreshed from the repository, or cleared) and
// "preferences" (the installation-wide preferences). Each runs its twin shell
// command's body.

#include <string_view>

#include "orpc/error.hpp"
#include "orpc/router.hpp"

namespace ravlin::orpc {

namespace dev_configs {
// schemas, values, set.
Router routes();
}  // namespace dev_configs

namespace prompt_history {
// get, add.
Router routes();
}  // namespace prompt_history

namespace evolve_state {
inline constexpr std::string_view kLogTarget = "ravlin::orpc::evolve_state";
// internal_err with its log line under this group's target.
RpcError evolve_state_err(std::string_view procedure, const Error& error);
// get, clear.
Router routes();
}  // namespace evolve_state

namespace preferences {
// get.
Router routes();
}  // namespace preferences

}  // namespace ravlin::orpc
