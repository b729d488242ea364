#pragma once
// The procedure group "onboarding": the guided setup's facts, its
// completion once a first build was applied, and the restart of setup from
// the beginning (which forgets the configuration directory and host and
// removes the directory setup itself created, before the first build only).

#include "orpc/router.hpp"

namespace ravlin::orpc::onboarding {

inline constexpr std::string_view kBuildRunning =
    "A build is currently running. Wait for it to finish before restarting setup.";
inline constexpr std::string_view kNotLoaded = "Onboarding state not loaded";
inline constexpr std::string_view kNotFinished = "Onboarding is not finished: no build has been applied yet.";

// "reset", "getState", "complete".
Router routes();

}  // namespace ravlin::orpc::onboarding
