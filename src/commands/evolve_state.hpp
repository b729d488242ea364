#pragma once
// The evolve session as the front end reads and resets it: the bodies of
// get_evolve_state and clear_evolve_state (and of the procedures
// evolveState.get and evolveState.clear).

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "shared_types/evolve.hpp"

namespace ravlin::commands::evolve_state {

// Refreshes the session against the repository's current changes (none
// when the repository cannot be read; a stale session is dropped) and
// answers its projection. Fails only when the configured directory cannot
// be read (through capture_err under "get_evolve_state").
Result<shared_types::EvolveState> get_evolve_state(const platform::AppHandle& app);

// Forgets the session; answers the projection of the empty session.
shared_types::EvolveState clear_evolve_state(const platform::AppHandle& app);

}  // namespace ravlin::commands::evolve_state
