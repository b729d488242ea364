/*
 * Describes the records from which the settings panel draws its sections and controls. The tables
 * follow the nesting of the data: a ConfigurableSchema holds ConfigFieldSchema entries, each with
 * one FieldType, whose enum alternative lists EnumVariant options. They describe the shape only;
 * the values come from the schema objects.
 */
#include "shared_types/configurable_schema.hpp"

namespace ravlin::shared_types {

using wire::field;

const wire::RecordInfo<EnumVariant>& wire_info(wire::Tag<EnumVariant>) {
  static const auto info = wire::record<EnumVariant>("EnumVariant", "",
                                                     {
                                                         field<&EnumVariant::value>("value"),
                                                         field<&EnumVariant::label>("label"),
                                                     });
  return info;
}

// With internal tagging the "kind" key sits in the same object as the alternative's own fields, so
// no alternative may have a field of that name. For example, FieldType::number(0, 10) gives kind
// "number", min 0 and max 10, with no step key.
const wire::UnionInfo<FieldType>& wire_info(wire::Tag<FieldType>) {
  using F = FieldType;
  // The alternatives mirror the variant inside FieldType, so a new control type has to be added in
  // both places. Boolean has no fields, which leaves "kind" as its only key.
  static const auto info = wire::tagged_union<F>(
      "FieldType", "What kind of control should render this field.", wire::Tagging::Internal, "kind",
      {
          wire::alternative<F, F::Number>("number",
                                          {
                                              field<&F::Number::min>("min").skip_if_absent().marked_optional(),
                                              field<&F::Number::max>("max").skip_if_absent().marked_optional(),
                                              field<&F::Number::step>("step").skip_if_absent().marked_optional(),
                                          },
                                          "Numeric input with optional min/max/step."),
          wire::alternative<F, F::Boolean>("boolean", {}, "Toggle / checkbox."),
          wire::alternative<F, F::String>("string", {field<&F::String::multiline>("multiline")},
                                          "Single-line text or multi-line textarea when `multiline = true`."),
          wire::alternative<F, F::Enum>("enum", {field<&F::Enum::variants>("variants")},
                                        "Select / dropdown of pre-declared options."),
      });
  return info;
}

// The wire key "default" is a C++ keyword, so the member has to be called default_value. It is a
// wire::Value because its type varies with the control; nothing here checks that it suits ty.
const wire::RecordInfo<ConfigFieldSchema>& wire_info(wire::Tag<ConfigFieldSchema>) {
  using C = ConfigFieldSchema;
  static const auto info = wire::record<C>(
      "ConfigFieldSchema",
      "Static metadata for one field of a settings record. Built without any runtime\n"
      "context, so it is the same value on every call; the panel joins it with the\n"
      "current stored value by `key` when it renders.",
      {
          field<&C::key>("key", "Key as written to the underlying store (typically camelCase)."),
          field<&C::label>("label", "Human-readable label rendered above the input."),
          field<&C::help>("help", "Optional help text, rendered as a tooltip / info icon.")
              .skip_if_absent()
              .marked_optional(),
          field<&C::ty>("ty", "What control to render."),
          field<&C::default_value>("default", "Default if the store has no value yet."),
      });
  return info;
}

// The name is the lookup key for the set operation, so it must match the registry entry, while
// display_name is only a title and can be reworded freely.
const wire::RecordInfo<ConfigurableSchema>& wire_info(wire::Tag<ConfigurableSchema>) {
  using C = ConfigurableSchema;
  static const auto info = wire::record<C>(
      "ConfigurableSchema",
      "Static metadata for one section of the settings panel (one registered\n"
      "settings record type). Current values are fetched separately and joined\n"
      "by record name and field key in the front end.",
      {
          field<&C::name>("name",
                          "Unique, stable identifier: the registered record type's own name,\n"
                          "which the set operation uses to find the right registry entry."),
          field<&C::display_name>("displayName", "Title shown above the section in the UI."),
          field<&C::description>("description", "Optional one-line description shown under the title.")
              .skip_if_absent()
              .marked_optional(),
          field<&C::fields>("fields"),
      });
  return info;
}

}  // namespace ravlin::shared_types
