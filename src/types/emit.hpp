#pragma once
// Sending a progress event: into the active session transcript and, while
// the main window exists, to the front end as "darwin:evolve:event". A
// question while that window lacks the focus first asks for the user's
// attention and shows a desktop notification.

#include "platform/app.hpp"
#include "shared_types/evolve_event.hpp"

namespace ravlin::types {

// The label of the main window, the one progress events are meant for.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kEvolveEventName = "darwin:evolve:event";

// Sends and consumes the event. Never fails: every failure is logged.
void emit_evolve_event(const platform::AppHandle& app, shared_types::EvolveEvent event);

}  // namespace ravlin::types
