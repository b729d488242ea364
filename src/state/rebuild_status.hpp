#pragma once
// The build-and-activate run as the front end sees it ("rebuild_status_changed").
// Not persisted: every start begins "not running, no result". Every call
// here replaces the value and announces it, changed or not.

#include "platform/app.hpp"
#include "shared_types/system_status.hpp"
#include "wire/json.hpp"

namespace ravlin::state::rebuild_status {

inline constexpr std::string_view kChangedEvent = "rebuild_status_changed";

// Running, every result null. Called before an apply's thread starts.
void record_start(const platform::AppHandle& app);
// Finished, with the results read from the "darwin:apply:end" object: "ok",
// "code" (a 32-bit integer), "error_type", "error", "system_untouched";
// a missing or mistyped key gives null.
void record_end(const platform::AppHandle& app, const wire::Value& payload);
// Not running, every result null.
void reset(const platform::AppHandle& app);
// The current value (the default when not managed).
shared_types::RebuildStatus get(const platform::AppHandle& app);

}  // namespace ravlin::state::rebuild_status
