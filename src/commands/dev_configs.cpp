/*
 * Passes the panel's calls on to the settings registry and labels failures of loading and storing
 * with the command's name.
 */
#include "commands/dev_configs.hpp"

#include "commands/helpers.hpp"
#include "configurable/registry.hpp"

namespace ravlin::commands::dev_configs {

std::vector<configurable::ConfigurableSchema> dev_configs_schemas() { return configurable::all_schemas(); }

Result<wire::Value> dev_configs_values(const platform::AppHandle& app) {
  return helpers::captured("dev_configs_values", configurable::all_values(app));
}

Result<void> dev_config_set(const platform::AppHandle& app, std::string_view struct_name, const wire::Value& value) {
  const configurable::ConfigurableMeta* meta = configurable::registry().find(struct_name);
  // The lookup answers null for an unknown name, so this test must stay ahead of the use of meta
  // below.
  if (meta == nullptr) return fail("dev_config_set: unknown configurable: {}", struct_name);
  return helpers::captured("dev_config_set", meta->set(app, value));
}

}  // namespace ravlin::commands::dev_configs
