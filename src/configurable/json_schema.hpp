#pragma once
// The JSON Schema (draft 2020-12) document of a settings record, built from
// its settings-panel description: the document that the record's schema file
// holds. (The environment settings build their own, keyed by variable names.)

#include <string_view>

#include <nlohmann/json.hpp>

#include "configurable/schema.hpp"

namespace ravlin::configurable {

inline constexpr std::string_view kJsonSchemaDraft = "https://json-schema.org/draft/2020-12/schema";

// {"$schema", "title": displayName, "description" (when the section has one),
//  "type": "object", "properties": {key: {...}}, "additionalProperties": true}.
// A property has "type" ("integer" for a number field whose step is a whole
// number or absent, "number" for other number fields, "boolean", "string";
// an enum field is a "string" with "enum" holding the option values),
// "title" (the label), "minimum"/"maximum" when bounded, "default" and
// "description" (the help text, when there is one).
nlohmann::json json_schema_document(const ConfigurableSchema& schema);

}  // namespace ravlin::configurable
