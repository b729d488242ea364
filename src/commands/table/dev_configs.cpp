/*
 * Binds the commands that list the developer configuration schemas, read their values and set one
 * of them.
 */
#include "commands/dev_configs.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_dev_configs(CommandTable& table) {
  table.add({"dev_configs_schemas", Mode::Async, "devConfigs.schemas"},
            [](const Call&) { return reply(dev_configs::dev_configs_schemas()); });
  table.add({"dev_configs_values", Mode::Async, "devConfigs.values"},
            [](const Call& call) { return reply(dev_configs::dev_configs_values(call.app)); });
  // The value stays generic JSON at this point. An input such as {"a":1,"a":2} fails while the
  // arguments are read, so dev_config_set never sees it.
  table.add({"dev_config_set", Mode::Async, "devConfigs.set"}, [](const Call& call) -> Reply {
    auto name = TRY(call.args.required<std::string>("structName"));
    // A settings record refuses a repeated key, as the twin procedure's input does.
    auto value = TRY(call.args.required<wire::Value>("value", wire::Keys::Unique));
    return reply(dev_configs::dev_config_set(call.app, name, value));
  });
}

}  // namespace ravlin::commands::table
