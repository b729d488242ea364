#pragma once
// The process-wide registry of developer settings records. Each registered
// record type has one entry (ConfigurableMeta) that ties it to four
// operations: describe it for the settings panel, give its JSON Schema, read
// its current value, replace its value.
//
// Registering: define the entry next to the record and add it with a static
// initializer in a source file that is always linked with the record (the one
// that defines the record's own functions; a source file of a static library
// that nothing refers to is left out by the linker, and its entry with it):
//
//   const configurable::ConfigurableMeta kUserPreferencesMeta{
//       "UserPreferences", "settings.schema.json", &schema, &json_schema, &load, &set};
//   RAVLIN_REGISTER_CONFIGURABLE(kUserPreferencesMeta);
//
// Walk order does not depend on the order in which static initializers run
// (which C++ leaves open across source files): kWalkOrder fixes it, and
// records it does not name follow, newest registration first.

#include <array>
#include <atomic>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "configurable/schema.hpp"
#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::configurable {

struct ConfigurableMeta {
  std::string_view name;         // the record type's own name
  std::string_view schema_file;  // file name of its JSON Schema document
  ConfigurableSchema (*schema)();
  nlohmann::json (*json_schema)();
  Result<nlohmann::json> (*load)(const platform::AppHandle& app);
  Result<void> (*set)(const platform::AppHandle& app, const nlohmann::json& payload);
};

// The order in which walks yield the registered records.
inline constexpr std::array<std::string_view, 2> kWalkOrder{"RavlinEnvSettings", "UserPreferences"};

// One link of the registry's list; lives as long as the process.
struct RegistryNode {
  const ConfigurableMeta* meta = nullptr;
  RegistryNode* next = nullptr;
};

// An append-only list of entries: adding links a node in front with a
// compare-and-swap, readers walk it without a lock.
class Registry {
 public:
  constexpr Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void add(RegistryNode& node);
  // The entries in walk order.
  std::vector<const ConfigurableMeta*> entries() const;
  // The first entry in walk order whose name equals `name` byte for byte.
  const ConfigurableMeta* find(std::string_view name) const;

 private:
  std::atomic<RegistryNode*> head_{nullptr};
};

// The process-wide registry (constant-initialized, so static initializers
// may add to it whatever their order).
Registry& registry();

// Adds an entry to the process-wide registry when constructed (use it for a
// static object, through RAVLIN_REGISTER_CONFIGURABLE).
class Registration {
 public:
  explicit Registration(const ConfigurableMeta& meta);

 private:
  RegistryNode node_;
};

#define RAVLIN_REGISTER_CONFIGURABLE(meta) \
  static const ::ravlin::configurable::Registration RAVLIN_CONCAT(ravlin_configurable_registration_, __LINE__) { meta }

// What the developer-settings procedures and commands do with the registry.

// Every entry's description, in walk order.
std::vector<ConfigurableSchema> all_schemas(const Registry& reg = registry());

// One object with a member per record name holding that record's value; the
// first failing load fails the whole call with its error.
Result<nlohmann::json> all_values(const platform::AppHandle& app, const Registry& reg = registry());

// Replaces one record's value. Fails with "dev_config_set: unknown
// configurable: {}" when no entry has that name (compared byte for byte),
// otherwise with the entry's own error.
Result<void> set_value(const platform::AppHandle& app, std::string_view name, const nlohmann::json& value,
                       const Registry& reg = registry());

}  // namespace ravlin::configurable
