#pragma once
// The developer settings panel's commands: every record of the developer
// settings registry (configurable/registry.hpp), described, read and
// replaced through the registry only.

#include <string_view>
#include <vector>

#include "commands/frame.hpp"
#include "configurable/schema.hpp"
#include "platform/app.hpp"
#include "wire/json.hpp"

namespace ravlin::commands::dev_configs {

// `dev_configs_schemas`: one description per record, in walk order.
std::vector<configurable::ConfigurableSchema> dev_configs_schemas();

// `dev_configs_values`: record name -> its current value; the first failing
// load ends it (captured).
Result<wire::Value> dev_configs_values(const platform::AppHandle& app);

// `dev_config_set`: replaces the record named exactly `struct_name` with
// `value`. "dev_config_set: unknown configurable: {}" when none bears the
// name (not captured); the record's own error otherwise (captured).
Result<void> dev_config_set(const platform::AppHandle& app, std::string_view struct_name, const wire::Value& value);

}  // namespace ravlin::commands::dev_configs
