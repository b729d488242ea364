// Golden JSON forms and type descriptions of the settings-panel records.
#include <gtest/gtest.h>

#include "configurable/schema.hpp"
#include "wire/codec.hpp"

namespace ravlin::configurable {
namespace {

TEST(FieldTypeJson, KindFirstBoundsOnlyWhenSetAlwaysMultilineAndVariants) {
  // Each type is written in two forms: compact keeps the order in which the fields are declared,
  // sorted orders the keys alphabetically. A case with fewer than two keys after "kind" reads the
  // same in both.
  struct Case {
    FieldType type;
    const char* compact;
    const char* sorted;
  };
  // Bounds are written as floating-point numbers even when given as integers, so 200 appears as
  // 200.0. An unset bound leaves no key behind, whereas multiline and variants appear even when
  // false or empty.
  const Case cases[] = {
      {FieldType::number(), R"({"kind":"number"})", R"({"kind":"number"})"},
      {FieldType::number(std::nullopt, 200), R"({"kind":"number","max":200.0})", R"({"kind":"number","max":200.0})"},
      {FieldType::number(1, 200, 1), R"({"kind":"number","min":1.0,"max":200.0,"step":1.0})",
       R"({"kind":"number","max":200.0,"min":1.0,"step":1.0})"},
      {FieldType::number(1024, 262144, 0.5), R"({"kind":"number","min":1024.0,"max":262144.0,"step":0.5})",
       R"({"kind":"number","max":262144.0,"min":1024.0,"step":0.5})"},
      {FieldType::boolean(), R"({"kind":"boolean"})", R"({"kind":"boolean"})"},
      {FieldType::string(), R"({"kind":"string","multiline":false})", R"({"kind":"string","multiline":false})"},
      {FieldType::string(true), R"({"kind":"string","multiline":true})", R"({"kind":"string","multiline":true})"},
      {FieldType::enumeration({}), R"({"kind":"enum","variants":[]})", R"({"kind":"enum","variants":[]})"},
      {FieldType::enumeration({{"none", "None"}, {"retention", "Retention"}}),
       R"({"kind":"enum","variants":[{"value":"none","label":"None"},{"value":"retention","label":"Retention"}]})",
       R"({"kind":"enum","variants":[{"label":"None","value":"none"},{"label":"Retention","value":"retention"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::to_text(c.type), c.compact);
    EXPECT_EQ(wire::to_sorted_text(c.type), c.sorted);
  }
}

// The first field has a help text and the second has none, so one section shows both forms. The
// empty default of the second field is a value like others and is still written.
TEST(ConfigurableSchemaJson, HelpAndDescriptionAreLeftOutWhenAbsent) {
  ConfigurableSchema section{"UserPreferences",
                             "User Preferences",
                             "How long the agent will try before giving up.",
                             {
                                 ConfigFieldSchema{"maxIterations", "Max iterations", "Agent turns before stopping.",
                                                   FieldType::number(1, 200, 1), 25},
                                 ConfigFieldSchema{"logfile", "Log file", std::nullopt, FieldType::string(), ""},
                             }};
  // The default is written as given, so 25 stays an integer beside a min of 1.0. The field's type
  // sits under the key "ty".
  EXPECT_EQ(wire::to_text(section),
            R"({"name":"UserPreferences","displayName":"User Preferences",)"
            R"("description":"How long the agent will try before giving up.","fields":[)"
            R"({"key":"maxIterations","label":"Max iterations","help":"Agent turns before stopping.",)"
            R"("ty":{"kind":"number","min":1.0,"max":200.0,"step":1.0},"default":25},)"
            R"({"key":"logfile","label":"Log file","ty":{"kind":"string","multiline":false},"default":""}]})");
  // Sorting reaches into nested objects, as "max" before "min" shows, but arrays keep their order:
  // maxIterations is still the first field.
  EXPECT_EQ(wire::to_sorted_text(section),
            R"({"description":"How long the agent will try before giving up.","displayName":"User Preferences",)"
            R"("fields":[{"default":25,"help":"Agent turns before stopping.","key":"maxIterations",)"
            R"("label":"Max iterations","ty":{"kind":"number","max":200.0,"min":1.0,"step":1.0}},)"
            R"({"default":"","key":"logfile","label":"Log file","ty":{"kind":"string","multiline":false}}],)"
            R"("name":"UserPreferences"})");
  // An absent description drops its key, while an empty list of fields stays as [].
  section.description.reset();
  section.fields.clear();
  EXPECT_EQ(wire::to_text(section), R"({"name":"UserPreferences","displayName":"User Preferences","fields":[]})");
}

TEST(ConfigurableSchemaTypes, DescriptionsOfTheFourRecords) {
  wire::TypeCollection types;
  // Describing the outermost record is enough: the types its fields refer to are added to the
  // collection along the way, down to EnumVariant.
  wire::describe<ConfigurableSchema>(types);
  const auto* field_type = types.find("FieldType");
  const auto* field = types.find("ConfigFieldSchema");
  const auto* section = types.find("ConfigurableSchema");
  const auto* variant = types.find("EnumVariant");
  // The lookups return pointers that are followed from here on, so a missing type has to end the
  // test at once.
  ASSERT_TRUE(field_type && field && section && variant);

  // An internal union keeps its tag inside the object, next to the variant's own fields, which
  // matches the {"kind":"number","max":200.0} form of the JSON.
  EXPECT_EQ(field_type->shape, wire::NamedType::Shape::InternalUnion);
  EXPECT_EQ(field_type->tag, "kind");
  // The leading space belongs to the expected text, here and in the other non-empty descriptions;
  // trimming it would break the comparison.
  EXPECT_EQ(field_type->doc, " What kind of control should render this field.");
  std::vector<std::string> names, docs;
  for (const auto& v : field_type->variants) {
    names.push_back(v.name);
    docs.push_back(v.doc);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"number", "boolean", "string", "enum"}));
  EXPECT_EQ(docs, (std::vector<std::string>{" Numeric input with optional min/max/step.", " Toggle / checkbox.",
                                            " Single-line text or multi-line textarea when `multiline = true`.",
                                            " Select / dropdown of pre-declared options."}));
  // Variant 0 is "number". Its bounds may be missing, as in the JSON above, and are also described
  // as nullable numbers.
  for (const auto& f : field_type->variants[0].fields) {
    EXPECT_TRUE(f.optional) << f.key;
    EXPECT_EQ(f.type, wire::DataType::nullable(wire::DataType::of(wire::DataType::Kind::Number))) << f.key;
  }
  EXPECT_FALSE(field_type->variants[2].fields.at(0).optional);  // multiline

  // Pairs each key with its optional flag, so one comparison covers names, order and which keys
  // may be missing.
  auto keys = [](const wire::NamedType* t) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& f : t->fields) out.emplace_back(f.key, f.optional);
    return out;
  };
  using K = std::vector<std::pair<std::string, bool>>;
  // The flags have to agree with the JSON writer: "help" and "description" are the keys it leaves
  // out when absent, and so the ones marked optional.
  EXPECT_EQ(keys(field), (K{{"key", false}, {"label", false}, {"help", true}, {"ty", false}, {"default", false}}));
  EXPECT_EQ(keys(section), (K{{"name", false}, {"displayName", false}, {"description", true}, {"fields", false}}));
  EXPECT_EQ(keys(variant), (K{{"value", false}, {"label", false}}));
  EXPECT_EQ(field->fields[0].doc, " Key as written to the underlying store (typically camelCase).");
  // Index 3 is "ty", which points to the FieldType description by reference instead of repeating
  // it.
  EXPECT_EQ(field->fields[3].type.kind, wire::DataType::Kind::Reference);
  // Index 4 is "default". Its type is left open because it depends on the field: a number, a
  // boolean or a string.
  EXPECT_EQ(field->fields[4].type.kind, wire::DataType::Kind::Any);
  EXPECT_EQ(section->fields[1].doc, " Title shown above the section in the UI.");
  // A field or record without a description gives an empty string here.
  EXPECT_EQ(section->fields[3].doc, "");
  EXPECT_EQ(variant->doc, "");
}

}  // namespace
}  // namespace ravlin::configurable

#include "configurable/json_schema.hpp"

namespace ravlin::configurable {
namespace {

TEST(JsonSchemaDocument, Draft2020DocumentFromThePanelDescription) {
  // The fields cover the choices made for the document: a whole number with bounds, one without, a
  // fraction, a boolean and an enumeration.
  const ConfigurableSchema section{
      "UserPreferences",
      "User Preferences",
      "How long the agent will try before giving up.",
      {
          ConfigFieldSchema{"maxIterations", "Max iterations", "Agent turns.", FieldType::number(1, 200, 1), 25},
          ConfigFieldSchema{"maxTokenBudget", "Token budget", std::nullopt, FieldType::number(), 750000},
          ConfigFieldSchema{"ratio", "Ratio", std::nullopt, FieldType::number(0, 1, 0.1), 0.5},
          ConfigFieldSchema{"on", "On", std::nullopt, FieldType::boolean(), false},
          ConfigFieldSchema{"mode", "Mode", std::nullopt, FieldType::enumeration({{"a", "A"}, {"b", "B"}}), "a"},
      }};
  // Properties come out sorted by key, so "ratio" moves from third place to last. The help text
  // becomes "description", and the enumeration lists its values without their labels. The step is
  // not carried over. The number fields with whole defaults, 25 and 750000, become "integer" with
  // bounds such as 200, while "ratio", with a default of 0.5, becomes "number" with bounds 0.0 and
  // 1.0.
  EXPECT_EQ(wire::dump(json_schema_document(section), wire::Style::Compact),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":true,)"
            R"("description":"How long the agent will try before giving up.","properties":{)"
            R"("maxIterations":{"default":25,"description":"Agent turns.","maximum":200,"minimum":1,)"
            R"("title":"Max iterations","type":"integer"},)"
            R"("maxTokenBudget":{"default":750000,"title":"Token budget","type":"integer"},)"
            R"("mode":{"default":"a","enum":["a","b"],"title":"Mode","type":"string"},)"
            R"("on":{"default":false,"title":"On","type":"boolean"},)"
            R"("ratio":{"default":0.5,"maximum":1.0,"minimum":0.0,"title":"Ratio","type":"number"}},)"
            R"("title":"User Preferences","type":"object"})");
}

}  // namespace
}  // namespace ravlin::configurable
