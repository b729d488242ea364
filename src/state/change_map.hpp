#pragma once
// The current changes arranged under their summaries, as the front end
// watches them ("change_map_changed"; null when there is none). Not
// persisted: absent after every start.

#include <optional>

#include "platform/app.hpp"
#include "shared_types/history.hpp"

namespace ravlin::state::change_map {

inline constexpr std::string_view kChangedEvent = "change_map_changed";

std::optional<shared_types::SemanticChangeMap> get(const platform::AppHandle& app);
// Removes a present map and announces null; nothing when none is present.
void clear(const platform::AppHandle& app);
// Stores the map unless an equal one is present; answers whether it did.
bool update(const platform::AppHandle& app, shared_types::SemanticChangeMap map);

}  // namespace ravlin::state::change_map
