#pragma once
// Developer aids: the section timer, and the two developer-mode commands that
// post the drift notification on demand and put the stored state back to a
// first start.

#include <string>
#include <string_view>

#include "commands/frame.hpp"
#include "logging/timer.hpp"
#include "platform/app.hpp"

namespace ravlin::commands::debug {

// Logs "⏱️  [name] took 1.5ms" at debug level when its scope ends.
using TimerGuard = logging::TimerGuard;

inline constexpr std::string_view kNotificationRefusal = "Developer mode is required to send test notifications";
inline constexpr std::string_view kClearRefusal = "Developer mode is required to clear the app's stored state";

// Empties the key-value store file `file_name` of the application data folder
// (every key removed, the file saved). The store's error on failure.
Result<void> clear_store_file(const platform::AppHandle& app, std::string_view file_name);

// `developer_send_test_notification`: the external-build drift notice.
Result<void> developer_send_test_notification(const platform::AppHandle& app);

// `developer_clear_stored_state`: the key-value, session and build files
// emptied; preferences, onboarding state, session and rebuild status back to
// their defaults; "prompt_history_changed" with [] for the front end.
Result<void> developer_clear_stored_state(const platform::AppHandle& app);

}  // namespace ravlin::commands::debug
