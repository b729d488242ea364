#pragma once
// The settings-panel description records (used by configurable/registry.hpp):
// one section per registered settings record, one control per field. Built by
// the back end and only written, never read back.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wire/record.hpp"

namespace ravlin::shared_types {

// One option of an enum field.
struct EnumVariant {
  std::string value;  // stored when the option is chosen
  std::string label;  // shown for the option
  bool operator==(const EnumVariant&) const = default;
};

// What kind of control renders a field; tagged by "kind".
struct FieldType {
  struct Number {
    std::optional<double> min;
    std::optional<double> max;
    std::optional<double> step;
    bool operator==(const Number&) const = default;
  };
  struct Boolean {
    bool operator==(const Boolean&) const = default;
  };
  struct String {
    bool multiline = false;
    bool operator==(const String&) const = default;
  };
  struct Enum {
    std::vector<EnumVariant> variants;
    bool operator==(const Enum&) const = default;
  };

  std::variant<Number, Boolean, String, Enum> value = String{};

  static FieldType number(std::optional<double> min = {}, std::optional<double> max = {},
                          std::optional<double> step = {}) {
    return FieldType{Number{min, max, step}};
  }
  static FieldType boolean() { return FieldType{Boolean{}}; }
  static FieldType string(bool multiline = false) { return FieldType{String{multiline}}; }
  static FieldType enumeration(std::vector<EnumVariant> variants) { return FieldType{Enum{std::move(variants)}}; }

  bool operator==(const FieldType&) const = default;
};

// Static description of one field; the panel joins it with the stored value by `key`.
struct ConfigFieldSchema {
  std::string key;
  std::string label;
  std::optional<std::string> help;  // left out when absent
  FieldType ty;
  wire::Value default_value;  // key "default"
  bool operator==(const ConfigFieldSchema&) const = default;
};

// One section of the panel: static metadata of one registered record type.
struct ConfigurableSchema {
  std::string name;
  std::string display_name;
  std::optional<std::string> description;  // left out when absent
  std::vector<ConfigFieldSchema> fields;
  bool operator==(const ConfigurableSchema&) const = default;
};

const wire::RecordInfo<EnumVariant>& wire_info(wire::Tag<EnumVariant>);
const wire::UnionInfo<FieldType>& wire_info(wire::Tag<FieldType>);
const wire::RecordInfo<ConfigFieldSchema>& wire_info(wire::Tag<ConfigFieldSchema>);
const wire::RecordInfo<ConfigurableSchema>& wire_info(wire::Tag<ConfigurableSchema>);

}  // namespace ravlin::shared_types
