#pragma once
// The macOS defaults and launchd services found on the Mac, a suggested
// prompt, and the adoption of chosen defaults and services into the
// configuration as app-made edits.

#include <optional>
#include <stop_token>
#include <vector>

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "shared_types/core.hpp"
#include "shared_types/launchd.hpp"
#include "shared_types/system_defaults.hpp"

namespace ravlin::commands::scanner {

// `scan_system_defaults`: for the configured host.
Result<shared_types::SystemDefaultsScan> scan_system_defaults(const platform::AppHandle& app);

// `get_recommended_prompt`: the first suggestion not applied yet, or none;
// a domain that cannot be read answers its error.
Result<std::optional<shared_types::RecommendedPrompt>> get_recommended_prompt();

// `scan_launchd_items`: started Homebrew services the host does not declare.
Result<std::vector<shared_types::LaunchdItem>> scan_launchd_items(const platform::AppHandle& app);

// `apply_system_defaults`.
Result<shared_types::ConfigEditApplyResult> apply_system_defaults(
    const platform::AppHandle& app, const std::vector<shared_types::SystemDefault>& defaults,
    std::stop_token stop = {});

// `apply_launchd_items`.
Result<shared_types::ConfigEditApplyResult> apply_launchd_items(const platform::AppHandle& app,
                                                                const std::vector<shared_types::LaunchdItem>& items,
                                                                std::stop_token stop = {});

}  // namespace ravlin::commands::scanner
