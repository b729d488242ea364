/*
 * Walks a value and its schema side by side, descending through arrays and objects and replacing
 * only strings. coerce_tool_arguments picks the schema by tool name and enters the walk through
 * coerce_value. At each level collect_branches and collect_alternatives call each other to flatten
 * the alternatives into one list, and schema_accepts judges a string against that list both before
 * and after parsing. The root schema is passed along unchanged, since references are looked up
 * from it.
 */
#include "evolve/tools/arg_coercion.hpp"

#include <algorithm>

#include "evolve/tools/tool_table.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::tools::arg_coercion {

namespace {

using wire::Value;

// Values nested deeper than this are left as they are: the arguments come
// from a model, and a recursive schema would otherwise follow them without
// bound.
constexpr int kMaxValueDepth = wire::kMaxDepth;

// Gives null for a non-object as well as for a missing key, so callers can probe any schema node
// without checking its kind first.
const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// The target of a local reference "#/a/b", looked up key by key from the
// root; nothing when it is not local or does not resolve.
const Value* resolve_local_ref(std::string_view ref, const Value& root) {
  // For "#/$defs/item" the loop looks up "$defs" in the root and then "item" in the result. A
  // segment that meets a non-object ends the search with null.
  if (ref.size() < 2 || !ref.starts_with("#/")) return nullptr;
  std::string_view rest = ref.substr(2);
  const Value* current = &root;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    current = member(*current, segment);
    if (current == nullptr) return nullptr;
    if (slash == std::string_view::npos) return current;
    rest.remove_prefix(slash + 1);
  }
}

void collect_alternatives(const Value& schema, std::string_view keyword, const Value& root,
                          std::vector<const Value*>& out, int depth) {
  const Value* list = member(schema, keyword);
  if (list == nullptr || !list->is_array()) return;
  for (const Value& element : *list) {
    const Value* ref = member(element, "$ref");
    if (ref != nullptr && ref->is_string()) {
      if (const Value* target = resolve_local_ref(ref->get_ref<const std::string&>(), root)) {
        // The depth grows through references too, so a schema that lists itself as an alternative
        // stops at kMaxBranchDepth.
        collect_branches(*target, root, out, depth + 1);
      }
      continue;
    }
    collect_branches(element, root, out, depth + 1);
  }
}

void coerce_at(const Value& schema_in, const Value& root, Value& value, int value_depth) {
  // Counts levels of the value, apart from the branch depth, which starts again at 0 on each
  // level.
  if (value_depth > kMaxValueDepth) return;
  const Value* schema = &schema_in;
  if (const Value* ref = member(*schema, "$ref"); ref != nullptr && ref->is_string()) {
    schema = resolve_local_ref(ref->get_ref<const std::string&>(), root);
    if (schema == nullptr) return;
  }

  if (value.is_array()) {
    std::vector<const Value*> branches;
    collect_branches(*schema, root, branches, 0);
    for (const Value* branch : branches) {
      const Value* items = member(*branch, "items");
      if (items == nullptr) continue;
      // Each branch with "items" gets a turn on every element. With integer items, ["1", "x"]
      // becomes [1, "x"]: one element that does not fit does not hold back the others.
      for (Value& element : value) coerce_at(*items, root, element, value_depth + 1);
    }
    return;
  }
  if (value.is_object()) {
    std::vector<const Value*> branches;
    collect_branches(*schema, root, branches, 0);
    for (const Value* branch : branches) {
      if (const Value* properties = member(*branch, "properties"); properties != nullptr && properties->is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
          // Keys that the schema does not name are passed over here. Only the mapped values
          // change, not the keys, so the iterator stays valid.
          if (const Value* property = member(*properties, it.key())) coerce_at(*property, root, *it, value_depth + 1);
        }
      }
      if (const Value* additional = member(*branch, "additionalProperties");
          additional != nullptr && additional->is_object()) {
        for (Value& member_value : value) coerce_at(*additional, root, member_value, value_depth + 1);
      }
    }
    return;
  }
  if (!value.is_string()) return;
  // Must come before parsing: where a string is allowed, "5" has to stay text and not turn into a
  // number.
  if (schema_accepts(*schema, root, value)) return;
  const std::string_view trimmed = utils::trim_unicode(value.get_ref<const std::string&>());
  auto parsed = wire::parse(trimmed);
  // Text that is not JSON stays as it is, and so does a quoted string, since parsing it would only
  // strip its quotes.
  if (!parsed || parsed->is_string()) return;
  // The parsed value must pass the same test: for type integer "5" becomes 5, while "3.5" stays a
  // string.
  if (schema_accepts(*schema, root, *parsed)) value = std::move(*parsed);
}

}  // namespace

void collect_branches(const Value& schema, const Value& root, std::vector<const Value*>& out, int depth) {
  // Depth 8 is still collected and depth 9 is not.
  if (depth > kMaxBranchDepth) return;
  out.push_back(&schema);
  collect_alternatives(schema, "oneOf", root, out, depth);
  collect_alternatives(schema, "anyOf", root, out, depth);
}

bool type_name_matches(std::string_view name, const Value& value) {
  if (name == "null") return value.is_null();
  if (name == "boolean") return value.is_boolean();
  if (name == "integer") return value.is_number_integer();
  if (name == "number") return value.is_number();
  if (name == "string") return value.is_string();
  if (name == "array") return value.is_array();
  if (name == "object") return value.is_object();
  return true;
}

bool schema_accepts(const Value& schema, const Value& root, const Value& value) {
  std::vector<const Value*> branches;
  collect_branches(schema, root, branches, 0);
  for (const Value* branch : branches) {
    if (const Value* options = member(*branch, "enum"); options != nullptr && options->is_array()) {
      // An enum decides its branch alone: on a miss the branch's "type" is not consulted and the
      // next branch is tried.
      if (std::find(options->begin(), options->end(), value) != options->end()) return true;
      continue;
    }
    if (const Value* type = member(*branch, "type")) {
      if (type->is_array()) {
        for (const Value& name : *type) {
          if (name.is_string() && type_name_matches(name.get_ref<const std::string&>(), value)) return true;
        }
        continue;
      }
      if (type->is_string()) {
        if (type_name_matches(type->get_ref<const std::string&>(), value)) return true;
        continue;
      }
      return true;
    }
    // A branch that only lists alternatives does not accept by itself, as they stand in the list
    // as branches of their own. Without this test {"anyOf": [{"type": "integer"}]} would accept
    // the string "5" and it would never be parsed.
    if (member(*branch, "oneOf") == nullptr && member(*branch, "anyOf") == nullptr) return true;
  }
  return false;
}

void coerce_value(const Value& schema, const Value& root, Value& value) { coerce_at(schema, root, value, 0); }

const std::vector<ai::messages::Tool>& all_tool_definitions() {
  static const std::vector<ai::messages::Tool> definitions = create_tools({});
  return definitions;
}

void coerce_tool_arguments(std::string_view tool_name, Value& args) {
  const auto& definitions = all_tool_definitions();
  auto it = std::find_if(definitions.begin(), definitions.end(),
                         [&](const ai::messages::Tool& tool) { return tool.name == tool_name; });
  if (it == definitions.end()) return;
  // The parameters serve as their own root, so references resolve within the same tool. With
  // build_check's schema, {"show_trace": "true"} becomes {"show_trace": true}.
  coerce_value(it->parameters, it->parameters, args);
}

}  // namespace ravlin::evolve::tools::arg_coercion
