#pragma once
// The settings-panel description of a settings record: one section per record
// type, one control per field. Built by the back end and only written to the
// front end, never read back.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravlin::configurable {

// One option of an enum field.
struct EnumVariant {
  std::string value;  // stored when the option is chosen
  std::string label;  // shown for the option

  bool operator==(const EnumVariant&) const = default;
};

// What kind of control renders a field.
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

  std::variant<Number, Boolean, String, Enum> value;

  static FieldType number(std::optional<double> min = {}, std::optional<double> max = {},
                          std::optional<double> step = {}) {
    return FieldType{Number{min, max, step}};
  }
  static FieldType boolean() { return FieldType{Boolean{}}; }
  static FieldType string(bool multiline = false) { return FieldType{String{multiline}}; }
  static FieldType enumeration(std::vector<EnumVariant> variants) { return FieldType{Enum{std::move(variants)}}; }

  bool operator==(const FieldType&) const = default;
};

// Static description of one field; joined with the stored value by `key`.
struct ConfigFieldSchema {
  std::string key;                  // as written to the underlying store
  std::string label;                // rendered above the input
  std::optional<std::string> help;  // tooltip text; left out when absent
  FieldType ty;                     // the control
  nlohmann::json default_value;     // JSON key "default"

  bool operator==(const ConfigFieldSchema&) const = default;
};

// One section of the panel: static metadata of one registered record type.
struct ConfigurableSchema {
  std::string name;  // the record type's own name; the set operation finds its entry by it
  std::string display_name;
  std::optional<std::string> description;  // left out when absent
  std::vector<ConfigFieldSchema> fields;   // in the record's field order

  bool operator==(const ConfigurableSchema&) const = default;
};

}  // namespace ravlin::configurable
