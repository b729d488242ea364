// Argument coercion against JSON Schemas: strings that hold JSON become the
// value the schema wants, and nothing else changes.

#include "evolve/tools/arg_coercion.hpp"

#include <gtest/gtest.h>

namespace ravlin::evolve::tools::arg_coercion {
namespace {

using wire::Value;

Value coerced(const char* schema_json, const char* value_json) {
  Value schema = Value::parse(schema_json);
  Value value = Value::parse(value_json);
  coerce_value(schema, schema, value);
  return value;
}

TEST(ArgCoercion, Table) {
  struct Case {
    const char* schema;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      // A list written as text becomes the list.
      {R"({"type": "array", "items": {"type": "string"}})", R"("[\"a\", \"b\"]")", R"(["a", "b"])"},
      // Whole numbers only for "integer".
      {R"({"type": "integer"})", R"("20")", "20"},
      {R"({"type": "integer"})", R"("20.5")", R"("20.5")"},
      {R"({"type": "integer"})", R"("1e2")", R"("1e2")"},
      {R"({"type": "number"})", R"("20.5")", "20.5"},
      // Strings are kept when the schema takes strings.
      {R"({"type": "string"})", R"("[1]")", R"("[1]")"},
      // The text is trimmed before it is parsed.
      {R"({"type": "boolean"})", R"("  true ")", "true"},
      {R"({"type": "boolean"})", R"("yes")", R"("yes")"},
      // Enumerations: a listed string is taken, an unlisted one stays as sent.
      {R"({"type": "string", "enum": ["a", "other"]})", R"("other")", R"("other")"},
      {R"({"type": "string", "enum": ["a", "other"]})", R"("nope")", R"("nope")"},
      {R"({"enum": [1, 2]})", R"("2")", "2"},
      {R"({"enum": [1, 2]})", R"("3")", R"("3")"},
      // A quoted string inside a string is never unwrapped.
      {R"({"type": "integer"})", R"("\"5\"")", R"("\"5\"")"},
      // A schema that constrains nothing accepts every value as it is.
      {R"({"description": "anything"})", R"("[1, 2]")", R"("[1, 2]")"},
      // Type lists; non-string entries are skipped.
      {R"({"type": [3, "integer", "null"]})", R"("null")", "null"},
      {R"({"type": [3, "integer"]})", R"("x")", R"("x")"},
      // A "type" that is neither a string nor a list accepts everything.
      {R"({"type": 5})", R"("[1]")", R"("[1]")"},
      // Alternatives.
      {R"({"oneOf": [{"type": "boolean"}, {"type": "array"}]})", R"("[true]")", "[true]"},
      {R"({"anyOf": [{"type": "null"}, {"type": "object"}]})", R"("{\"a\": 1}")", R"({"a": 1})"},
      // Objects: described members are coerced, others untouched.
      {R"({"type": "object", "properties": {"n": {"type": "integer"}}})", R"({"n": "7", "m": "8"})",
       R"({"n": 7, "m": "8"})"},
      // additionalProperties: every member, also after its own property schema.
      {R"({"properties": {"n": {"type": "string"}}, "additionalProperties": {"type": "integer"}})",
       R"({"n": "7", "m": "8"})", R"({"n": 7, "m": 8})"},
      // Items of every branch that has "items", in order.
      {R"({"oneOf": [{"type": "array", "items": {"type": "integer"}}]})", R"(["1", "x"])", R"([1, "x"])"},
      // Nested: a list in a string inside an object.
      {R"({"type": "object", "properties": {"choices": {"type": "array", "items": {"type": "string"}}}})",
       R"({"choices": "[\"a\"]"})", R"({"choices": ["a"]})"},
      // A value that does not parse stays.
      {R"({"type": "array"})", R"("[1,")", R"("[1,")"},
      // Non-strings are left alone.
      {R"({"type": "string"})", "5", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " <- " + c.value);
    EXPECT_EQ(coerced(c.schema, c.value), Value::parse(c.expected));
  }
}

TEST(ArgCoercion, LocalReferences) {
  const char* schema = R"({
    "$defs": {"int": {"type": "integer"}, "list": {"type": "array", "items": {"$ref": "#/$defs/int"}}},
    "type": "object",
    "properties": {
      "n": {"$ref": "#/$defs/int"},
      "l": {"$ref": "#/$defs/list"},
      "far": {"$ref": "other.json#/$defs/int"},
      "short": {"$ref": "#"},
      "missing": {"$ref": "#/$defs/nothing"},
      "through": {"$ref": "#/$defs/int/type"},
      "alt": {"oneOf": [{"$ref": "#/$defs/nothing"}, {"$ref": "#/$defs/int"}]}
    }})";
  // A list parsed from text replaces the text as it is; a list sent as a
  // list has its elements coerced.
  EXPECT_EQ(coerced(schema, R"({"n": "1", "l": "[\"2\", 3]", "far": "4", "short": "5", "missing": "6",
                                "through": "7", "alt": "8"})"),
            Value::parse(R"({"n": 1, "l": ["2", 3], "far": "4", "short": "5", "missing": "6", "through": "7",
                             "alt": 8})"));
  EXPECT_EQ(coerced(schema, R"({"l": ["2", 3]})"), Value::parse(R"({"l": [2, 3]})"));
}

// Alternatives are followed down to depth 8 and no further.
TEST(ArgCoercion, AlternativesStopBelowDepthEight) {
  auto nested = [](int levels) {
    Value schema = {{"type", "integer"}};
    for (int i = 0; i < levels; ++i) schema = {{"oneOf", Value::array({schema})}};
    return schema;
  };
  for (int levels : {8, 9}) {
    Value schema = nested(levels);
    std::vector<const Value*> branches;
    collect_branches(schema, schema, branches, 0);
    EXPECT_EQ(branches.size(), static_cast<std::size_t>(std::min(levels + 1, kMaxBranchDepth + 1)));
    Value value = "5";
    coerce_value(schema, schema, value);
    EXPECT_EQ(value, levels == 8 ? Value(5) : Value("5")) << levels;
    EXPECT_EQ(schema_accepts(schema, schema, Value(5)), levels == 8);
  }
}

TEST(ArgCoercion, TypeNames) {
  EXPECT_TRUE(type_name_matches("integer", Value::parse("-3")));
  EXPECT_TRUE(type_name_matches("integer", Value::parse("18446744073709551615")));
  EXPECT_FALSE(type_name_matches("integer", Value::parse("3.0")));
  EXPECT_TRUE(type_name_matches("number", Value::parse("3.5")));
  EXPECT_TRUE(type_name_matches("null", Value()));
  EXPECT_FALSE(type_name_matches("boolean", Value(0)));
  EXPECT_TRUE(type_name_matches("anything-else", Value::array()));
}

// A value nested far deeper than any tool schema describes is left as it is
// beyond the limit, without exhausting the stack.
TEST(ArgCoercion, DeepValuesDoNotExhaustTheStack) {
  Value schema = Value::parse(R"({"$defs": {"v": {"oneOf": [{"type": "integer"},
      {"type": "array", "items": {"$ref": "#/$defs/v"}}]}}, "$ref": "#/$defs/v"})");
  Value value = "1";
  for (int i = 0; i < 100000; ++i) value = Value::array({std::move(value)});
  coerce_value(schema, schema, value);
  const Value* inner = &value;
  int depth = 0;
  while (inner->is_array()) {
    inner = &(*inner)[0];
    ++depth;
  }
  EXPECT_EQ(depth, 100000);
  EXPECT_EQ(*inner, Value("1"));

  Value shallow = Value::parse(R"([[["2"]]])");
  coerce_value(schema, schema, shallow);
  EXPECT_EQ(shallow, Value::parse("[[[2]]]"));
}

}  // namespace
}  // namespace ravlin::evolve::tools::arg_coercion
