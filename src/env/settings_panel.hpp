#pragma once
// The environment settings in the developer settings panel: their panel
// description, their JSON Schema, and the load and set operations of their
// registry entry ("RavlinEnvSettings", schema file "env.schema.json").

#include <nlohmann/json.hpp>

#include "configurable/registry.hpp"
#include "env/config.hpp"

namespace ravlin::env::settings_panel {

inline constexpr std::string_view kChangedEvent = "env_settings_changed";

// Section "Environment": 24 fields in record order, each default the
// built-in one (never a resolved value).
configurable::ConfigurableSchema schema();

// The managed copy as a JSON object (keys sorted); the built-in defaults,
// not resolved, when the application manages none.
Result<nlohmann::json> load(const platform::AppHandle& app);

// The registry entry (registered with the record's own functions).
extern const configurable::ConfigurableMeta kMeta;

}  // namespace ravlin::env::settings_panel
