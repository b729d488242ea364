// Two entries registered by static initializers, as real records register.
#include "configurable/registry.hpp"

namespace ravlin::configurable::test_records {

namespace {
ConfigurableSchema schema_a() { return ConfigurableSchema{"StaticRecordA", "A", std::nullopt, {}}; }
ConfigurableSchema schema_b() { return ConfigurableSchema{"StaticRecordB", "B", std::nullopt, {}}; }
nlohmann::json no_schema() { return nlohmann::json::object(); }
Result<nlohmann::json> load(const platform::AppHandle&) { return nlohmann::json::object(); }
Result<void> set(const platform::AppHandle&, const nlohmann::json&) { return {}; }
}  // namespace

// A const at namespace scope has internal linkage by default; extern with an initializer still
// defines the object here but gives it external linkage. The record name is written out twice,
// here and in schema_a, and the two strings agree.
extern const ConfigurableMeta kStaticA{"StaticRecordA", "a.schema.json", &schema_a, &no_schema, &load, &set};
extern const ConfigurableMeta kStaticB{"StaticRecordB", "b.schema.json", &schema_b, &no_schema, &load, &set};

RAVLIN_REGISTER_CONFIGURABLE(kStaticA);
RAVLIN_REGISTER_CONFIGURABLE(kStaticB);

}  // namespace ravlin::configurable::test_records
