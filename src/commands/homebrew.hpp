#pragma once
// The Homebrew adoption commands: what is installed but not declared, and
// its adoption into the configuration as an app-made edit.

#include <stop_token>
#include <vector>

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "shared_types/core.hpp"
#include "shared_types/homebrew.hpp"

namespace ravlin::commands::homebrew {

// `homebrew_get_state_diff`: for the configured host.
Result<shared_types::HomebrewState> homebrew_get_state_diff(const platform::AppHandle& app);

// `homebrew_apply_diff`: the submitted diff, re-checked against a fresh scan.
Result<shared_types::ConfigEditApplyResult> homebrew_apply_diff(const platform::AppHandle& app,
                                                                const shared_types::HomebrewState& diff,
                                                                std::stop_token stop = {});

// `homebrew_add_items`: needs no host.
Result<shared_types::ConfigEditApplyResult> homebrew_add_items(const platform::AppHandle& app,
                                                               const std::vector<shared_types::HomebrewItem>& items,
                                                               std::stop_token stop = {});

}  // namespace ravlin::commands::homebrew
