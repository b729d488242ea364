#pragma once
// The window and indicator commands: thin wrappers around the floating
// windows' operations (peek/peek.hpp), each failure reported under the
// command's own name.

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "shared_types/core.hpp"
#include "shared_types/preview_indicator.hpp"

namespace ravlin::commands::peek {

Result<shared_types::OkResult> preview_indicator_update(const platform::AppHandle& app,
                                                        const shared_types::PreviewIndicatorState& state);
shared_types::PreviewIndicatorState preview_indicator_get_state(const platform::AppHandle& app);
Result<shared_types::OkResult> preview_indicator_show(const platform::AppHandle& app);
Result<shared_types::OkResult> preview_indicator_hide(const platform::AppHandle& app);
Result<shared_types::OkResult> evolve_mascot_show(const platform::AppHandle& app);
Result<shared_types::OkResult> evolve_mascot_hide(const platform::AppHandle& app);
Result<shared_types::OkResult> show_main_window(const platform::AppHandle& app);
// Accepts the flag and does nothing with it.
shared_types::OkResult set_has_uncommitted_changes(bool has_changes);

}  // namespace ravlin::commands::peek
