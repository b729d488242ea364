#pragma once
// Repairs the arguments a model sends for a tool against the tool's JSON
// Schema. Models often write a list, an object, a number or a boolean as a
// JSON text inside a string; every string that the schema does not accept,
// but whose parse it does accept, is replaced by the parsed value, at any
// depth the schema describes. Coercion changes what it can and never fails:
// a value that still does not fit is left for the tool to refuse.
//
// Only these keywords are read: "$ref" (local references "#/a/b" resolved
// in the root), "oneOf", "anyOf", "enum", "type", "properties",
// "additionalProperties" and "items".

#include <string_view>
#include <vector>

#include "ai/messages.hpp"
#include "wire/json.hpp"

namespace ravlin::evolve::tools::arg_coercion {

// Alternatives are collected down to this nesting depth (the schema itself
// is depth 0).
inline constexpr int kMaxBranchDepth = 8;

// Changes `value` in place to fit `schema`, references resolved in `root`.
void coerce_value(const wire::Value& schema, const wire::Value& root, wire::Value& value);

// Whether any branch of the schema accepts the value (by "enum" or "type";
// a branch that says neither accepts everything).
bool schema_accepts(const wire::Value& schema, const wire::Value& root, const wire::Value& value);

// Appends the schema and, depth first, its "oneOf" and "anyOf" alternatives
// (references followed; an alternative whose reference does not resolve is
// dropped).
void collect_branches(const wire::Value& schema, const wire::Value& root, std::vector<const wire::Value*>& out,
                      int depth);

// Whether a JSON Schema type name matches the value ("integer": a whole
// number, not one written with a fraction or an exponent; unknown names
// match everything).
bool type_name_matches(std::string_view name, const wire::Value& value);

// Every tool's definition, nothing left out, built once per process. It
// serves to find a tool's parameters schema.
const std::vector<ai::messages::Tool>& all_tool_definitions();

// Coerces a call's arguments against the parameters schema of the tool of
// that exact name; arguments of an unknown tool are left as they are.
void coerce_tool_arguments(std::string_view tool_name, wire::Value& args);

}  // namespace ravlin::evolve::tools::arg_coercion
