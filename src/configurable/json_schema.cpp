/*
 * Turns a settings record's field descriptions into a JSON Schema object. json_schema_document
 * writes the record-level members and calls property for each field, which visits the field's type
 * to choose the schema type and limits and then adds what all kinds share.
 */
#include "configurable/json_schema.hpp"

#include <cmath>
#include <limits>

namespace ravlin::configurable {

namespace {

// The size limit lies below 2^53, where a double still holds each integer exactly, so the cast to
// int64 in bound loses nothing and cannot overflow.
bool is_whole(double v) { return std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 9.0e15; }

// Whole bounds of an integer field are written as integers (1, not 1.0).
nlohmann::json bound(double v, bool integer) {
  // A fractional bound stays a double even on an integer field: 1.0 becomes 1, while 0.5 stays
  // 0.5.
  if (integer && is_whole(v)) return static_cast<std::int64_t>(v);
  return v;
}

nlohmann::json property(const ConfigFieldSchema& field) {
  nlohmann::json p = nlohmann::json::object();
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, FieldType::Number>) {
          // A step of 5.0, or none, gives "integer"; a step of 0.25 gives "number".
          const bool integer = !kind.step || is_whole(*kind.step);
          p["type"] = integer ? "integer" : "number";
          if (kind.min) p["minimum"] = bound(*kind.min, integer);
          if (kind.max) p["maximum"] = bound(*kind.max, integer);
        } else if constexpr (std::is_same_v<K, FieldType::Boolean>) {
          p["type"] = "boolean";
        } else if constexpr (std::is_same_v<K, FieldType::String>) {
          p["type"] = "string";
        } else {
          p["type"] = "string";
          nlohmann::json values = nlohmann::json::array();
          for (const auto& v : kind.variants) values.push_back(v.value);
          p["enum"] = std::move(values);
        }
      },
      field.ty.value);
  p["title"] = field.label;
  p["default"] = field.default_value;
  if (field.help) p["description"] = *field.help;
  return p;
}

}  // namespace

nlohmann::json json_schema_document(const ConfigurableSchema& schema) {
  nlohmann::json doc = nlohmann::json::object();
  doc["$schema"] = kJsonSchemaDraft;
  doc["title"] = schema.display_name;
  if (schema.description) doc["description"] = *schema.description;
  doc["type"] = "object";
  nlohmann::json properties = nlohmann::json::object();
  // If two fields share a key, the later one replaces the earlier.
  for (const auto& field : schema.fields) properties[field.key] = property(field);
  doc["properties"] = std::move(properties);
  doc["additionalProperties"] = true;
  return doc;
}

}  // namespace ravlin::configurable
