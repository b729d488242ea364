/*
 * Turns one call from the model into a typed edit action and has nix_file_editor apply it to a
 * ".nix" file. execute first settles the file path, then brings the action, whether an object,
 * JSON text or a shorthand name, into one object form that action_of checks and converts.
 * Shorthand list edits without an attribute path may read the target file to infer one. The
 * reservation check on the path as written therefore precedes that expansion, and the check on the
 * resolved path precedes the write. The schema builders describe the same shapes to the model, so
 * a change to the accepted actions has to be made on both sides.
 */
#include "evolve/tools/edit_nix_file.hpp"

#include <fmt/format.h>

#include "evolve/file_ops/file_ops.hpp"
#include "evolve/gitignore/checker.hpp"
#include "evolve/nix_file_editor/apply.hpp"
#include "evolve/nix_file_editor/locate.hpp"
#include "evolve/tools/rules.hpp"
#include "utils/files.hpp"
#include "utils/lexical_path.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::tools::edit_nix_file {

namespace {

namespace fs = std::filesystem;
using Value = wire::Value;
using Action = shared_types::FileEditAction;

// These names are the keys of the action object and also the shorthand strings. The schema in
// parameters() and the branches in action_of spell them out again, so a new kind has to be added
// there too. The order decides which kind intended_kind picks when several are present.
constexpr std::string_view kKinds[] = {"add", "remove", "set", "set_attrs"};

// The keys under which a shorthand call may carry the attribute path, in the
// order they are looked at.
constexpr std::string_view kPathKeys[] = {"attr_path", "attrPath", "action_path", "target", "target_path"};

// Starts with a space because misplaced_path appends it directly after the example call.
constexpr std::string_view kListEditHint =
    " This looks like a list edit: use action.add/action.remove with 'values', not action.set with array 'value'.";

// Null means that the key is absent or that `object` is not an object. A key holding JSON null
// still gives a pointer, and that difference lets a set action assign null. The pointer leads into
// `object`, which must outlive it.
const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

Value type(std::string_view name) { return Value{{"type", std::string(name)}}; }

// Takes the schema by value, so the description lands on the caller's copy and a shared schema
// such as `scalar` stays as it was.
Value described(Value schema, std::string_view description) {
  schema["description"] = std::string(description);
  return schema;
}

Value string_list() { return Value{{"type", "array"}, {"items", type("string")}}; }

// The reference resolves from the root of the schema, so it works only inside a document that
// defines "jsonValue" under "$defs", as parameters() does.
Value json_value_ref() { return Value{{"$ref", "#/$defs/jsonValue"}}; }

// Builds the schema for an object whose single key is `kind` and whose payload has exactly the two
// given fields. Both levels require their keys and forbid others, so variant("set", "path", ...,
// "value", ...) describes {"set": {"path": ..., "value": ...}} and nothing wider.
Value variant(std::string_view kind, std::string_view first, Value first_schema, std::string_view second,
              Value second_schema) {
  Value payload{
      {"type", "object"},
      {"properties", {{std::string(first), std::move(first_schema)}, {std::string(second), std::move(second_schema)}}},
      {"required", Value::array({std::string(first), std::string(second)})},
      {"additionalProperties", false}};
  return Value{{"type", "object"},
               {"properties", {{std::string(kind), std::move(payload)}}},
               {"required", Value::array({std::string(kind)})},
               {"additionalProperties", false}};
}

// The kind the call seems to intend, for the example in a misplaced-path
// answer: the first kind key of an action object, or an action string that
// names one exactly.
std::optional<std::string_view> intended_kind(const Value& args) {
  const Value* action = member(args, "action");
  if (action == nullptr) return std::nullopt;
  for (std::string_view kind : kKinds) {
    if (action->is_object() && member(*action, kind) != nullptr) return kind;
    if (action->is_string() && action->get_ref<const std::string&>() == kind) return kind;
  }
  return std::nullopt;
}

// A top-level `value` that is a non-empty list of strings: what a list edit
// sent as a set would carry.
std::optional<std::vector<std::string>> list_candidate(const Value& args) {
  // One element that is not a string discards the whole list: ["bat", "jq"] is a candidate, while
  // ["bat", 3] and [] are not.
  const Value* value = member(args, "value");
  if (value == nullptr || !value->is_array() || value->empty()) return std::nullopt;
  std::vector<std::string> values;
  for (const Value& v : *value) {
    if (!v.is_string()) return std::nullopt;
    values.push_back(v.get<std::string>());
  }
  return values;
}

// Answers a call whose top-level path looks like an attribute path. The example reuses that path
// in the place where it belongs, so the model can copy the shape and has only to choose a file.
Error misplaced_path(std::string_view p, const Value& args) {
  std::optional<std::string_view> kind = intended_kind(args);
  std::string example;
  std::string_view hint;
  // Without a recognisable kind the example shows set_attrs. A set that carries a list of strings
  // is shown as an add with those same values, because action_of refuses arrays for set and would
  // turn down the corrected call again.
  if (!kind) {
    example = corrective_action_shape_with_values("set_attrs", p, std::nullopt);
  } else if (auto candidate = list_candidate(args); *kind == "set" && candidate) {
    example = corrective_action_shape_with_values("add", p, candidate);
    hint = kListEditHint;
  } else {
    example = corrective_action_shape_with_values(*kind, p, std::nullopt);
  }
  return Error(fmt::format(
      "edit_nix_file: top-level 'path' must be the relative .nix file to edit, but got attribute path '{}'. Put '{}' "
      "inside the action object as the action path, choose a file path for top-level 'path', and call the tool like: "
      "{}{}",
      p, p, example, hint));
}

// The wording follows the kind because the payload differs: values for the list edits, one value
// for set and attrs for the rest. The last return serves every kind not matched above it.
std::string missing_action_path(std::string_view kind) {
  if (kind == "add") {
    return "edit_nix_file.add: missing action path. Put the list attribute path inside action.add.path, e.g. { "
           "\"action\": { \"add\": { \"path\": \"environment.systemPackages\", \"values\": [...] } }, \"path\": "
           "\"modules/darwin/packages.nix\" }";
  }
  if (kind == "remove") {
    return "edit_nix_file.remove: missing action path. Put the list attribute path inside action.remove.path, e.g. { "
           "\"action\": { \"remove\": { \"path\": \"environment.systemPackages\", \"values\": [...] } }, \"path\": "
           "\"modules/darwin/packages.nix\" }";
  }
  if (kind == "set") {
    return "edit_nix_file.set: missing action path. Put the scalar option path inside action.set.path, e.g. { "
           "\"action\": { \"set\": { \"path\": \"services.tailscale.enable\", \"value\": true } }, \"path\": "
           "\"modules/darwin/services.nix\" }";
  }
  return "edit_nix_file.set_attrs: missing action path. Put the attrset option path inside action.set_attrs.path, "
         "e.g. { \"action\": { \"set_attrs\": { \"path\": \"launchd.user.agents\", \"attrs\": {...} } }, \"path\": "
         "\"modules/darwin/services.nix\" }";
}

// The action object of a shorthand call, built from the call's top-level
// payload fields.
Result<Value> expand_shorthand(const std::string& name, const fs::path& root, std::string_view p, const Value& args,
                               const gitignore::GitignoreChecker* checker) {
  bool known = false;
  for (std::string_view kind : kKinds) known = known || name == kind;
  if (!known) {
    return fail("edit_nix_file: unsupported shorthand action '{}'; expected add, remove, set, or set_attrs", name);
  }
  // Missing fields are left out here and not refused, since action_of checks the finished object
  // and has the fitting message for each. With name "add", attrPath "homebrew.brews" and values
  // ["bat"], the result is {"add": {"path": "homebrew.brews", "values": ["bat"]}}.
  Value payload = Value::object();
  // The first key holding a string wins, and a key with another type is passed over. The plain
  // "path" is not among them because at the top level it names the file.
  for (std::string_view key : kPathKeys) {
    if (const std::string* path = string_member(args, key)) {
      payload["path"] = *path;
      break;
    }
  }
  bool list_edit = name == "add" || name == "remove";
  // Only list edits can have their path inferred, and an explicit path spares the file read. When
  // the file does not yield a single list path the payload stays without one, and action_of then
  // answers with the missing-path message.
  if (!payload.contains("path") && list_edit) {
    if (auto inferred = TRY(infer_attr_path_from_file(root, p, checker))) payload["path"] = *inferred;
  }
  std::string_view value_key = list_edit ? "values" : name == "set" ? "value" : "attrs";
  if (const Value* value = member(args, value_key)) payload[std::string(value_key)] = *value;
  return Value{{name, std::move(payload)}};
}

// Checks the values before any edit is built, so that one wrong element refuses the whole list and
// no partial edit arises. `label` names the action at the head of each message, such as
// "edit_nix_file.add".
Result<std::vector<std::string>> list_values(std::string_view label, const Value& payload) {
  const Value* values = member(payload, "values");
  if (values == nullptr || !values->is_array()) return fail("{}: missing values array", label);
  if (values->empty()) return fail("{}: values array must not be empty", label);
  std::vector<std::string> out;
  for (const Value& v : *values) {
    if (!v.is_string()) return fail("{}: values must be strings", label);
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Every form of call ends here, so these checks hold for canonical, JSON-text and shorthand
// actions alike.
Result<Action> action_of(const Value& action) {
  std::optional<std::string_view> kind;
  int kinds = 0;
  for (std::string_view k : kKinds) {
    // A kind counts as soon as its key is there, even with a null payload: {"add": {...}, "set":
    // null} counts two and is refused. Keys that name no kind are not counted. Past the check
    // below, `kind` is certain to hold a value.
    if (member(action, k) != nullptr) {
      ++kinds;
      kind = k;
    }
  }
  if (kinds != 1) {
    return fail("edit_nix_file: action must contain exactly one of 'add', 'remove', 'set', or 'set_attrs'");
  }
  Value payload = TRY(ensure_action_payload_is_object(action, *kind));
  const std::string* path = string_member(payload, "path");
  if (path == nullptr) return fail(missing_action_path(*kind));
  if (*kind == "add" || *kind == "remove") {
    std::string label = fmt::format("edit_nix_file.{}", *kind);
    // Quoting happens before add and remove part ways, so a value to be removed takes the same
    // form as one that was added. The path goes along because only the Homebrew lists need it.
    std::vector<std::string> values = quote_homebrew_list_values(*path, TRY(list_values(label, payload)));
    if (*kind == "add") return Action{Action::Add{*path, std::move(values)}};
    return Action{Action::Remove{*path, std::move(values)}};
  }
  if (*kind == "set") {
    const Value* value = member(payload, "value");
    // Absent and null differ here: a missing value is refused, while an explicit JSON null is a
    // scalar and goes through. Arrays belong to add and remove, objects to set_attrs.
    if (value == nullptr) return fail("edit_nix_file.set: missing value");
    if (value->is_array() || value->is_object()) return fail("edit_nix_file.set: value must be a scalar JSON value");
    return Action{Action::Set{*path, *value}};
  }
  const Value* attrs = member(payload, "attrs");
  if (attrs == nullptr) return fail("edit_nix_file.set_attrs: missing attrs");
  if (!attrs->is_object()) return fail("edit_nix_file.set_attrs: attrs must be an object");
  // The map holds the entries in key order, whatever order the model sent them in. Nested values
  // are taken as they are, without a check at this point.
  std::map<std::string, Value> entries;
  for (const auto& [key, value] : attrs->items()) entries.emplace(key, value);
  return Action{Action::SetAttrs{*path, std::move(entries)}};
}

}  // namespace

ai::messages::Tool definition() {
  return ai::messages::Tool{std::string(kName), std::string(description()), parameters()};
}

// The model chooses its calls by this text, so it has to keep agreeing with what execute accepts
// and refuses, including the ".nix" limit and the shorthand form.
std::string_view description() {
  return "Edit a Nix file with semantic operations using attribute-path Add/Remove/Set/SetAttrs actions.\n"
         "Use this tool whenever you need the agent to make structured edits to Nix config. `add` and "
         "`remove` operate on list-valued attributes such as `home.packages` or `environment.systemPackages`. "
         "For Homebrew list attributes (`homebrew.brews`, `homebrew.casks`, and `homebrew.taps`), pass raw "
         "package/token strings such as `\"bat\"`; the tool writes them as Nix string literals. `set` assigns "
         "a scalar value such as a boolean, string, number, or `null` to an attribute path like "
         "`services.tailscale.enable`. `set_attrs` creates or updates a Nix attribute set (object) at a given "
         "path and sets key-value pairs inside it, including nested JSON objects/arrays that map to nested "
         "Nix attrsets/lists. Use this for options like `system.defaults.dock` that take an attrset value. "
         "The tool understands Nix syntax and will modify existing assignments when possible, or insert a new "
         "assignment into the module body if missing.\n"
         "Prefer: provide an `action` object with exactly one of `add`, `remove`, `set`, or `set_attrs`. A "
         "shorthand string action such as `\"add\"` is also accepted with sibling payload fields (for example "
         "`values`) and, when possible, the tool infers the only list attribute path in the target file. "
         "After calling this tool, run `build_check` to verify changes.\n"
         "IMPORTANT: This tool edits .nix files only; use edit_file for JSON and other file types.\n"
         "IMPORTANT: Do not use this tool for files under .ravlin. Nix implementation files there are "
         "reserved for Ravlin; only exact .ravlin/<module>/data.json files may be edited with edit_file.\n"
         "IMPORTANT: The generated Nix code is syntax-validated before writing. Edits with syntax errors "
         "(unmatched braces/brackets, unclosed strings, etc) will be rejected. Ensure all generated code is "
         "syntactically complete and correct.";
}

Value parameters() {
  // The definition refers back to itself for array items and object members, which lets attrs nest
  // to any depth without the schema spelling out each level.
  Value json_value{{"oneOf", Value::array({type("boolean"), type("string"), type("number"), type("integer"),
                                           type("null"), Value{{"type", "array"}, {"items", json_value_ref()}},
                                           Value{{"type", "object"}, {"additionalProperties", json_value_ref()}}})}};
  // Leaves out arrays and objects, in line with the refusal of both in action_of.
  Value scalar{
      {"oneOf", Value::array({type("boolean"), type("string"), type("number"), type("integer"), type("null")})}};
  // With "oneOf", exactly one variant may match, which is the schema's side of the single-kind
  // count in action_of.
  Value object_form{
      {"type", "object"},
      {"oneOf",
       Value::array({
           variant("add", "path",
                   described(type("string"),
                             "Dot-separated attribute path (e.g. environment.systemPackages, home.packages, or "
                             "homebrew.brews)"),
                   "values",
                   described(string_list(),
                             "Values to add to the list. Use a one-element array for a single package. For "
                             "homebrew.brews/casks/taps, pass raw package or token names; the tool quotes them as Nix "
                             "strings.")),
           variant("remove", "path", described(type("string"), "Dot-separated attribute path to remove from"), "values",
                   described(string_list(),
                             "Values to remove from the list. Use a one-element array for a single package. For "
                             "homebrew.brews/casks/taps, pass raw package or token names; the tool matches their Nix "
                             "string literal form.")),
           variant("set", "path",
                   described(type("string"), "Dot-separated attribute path to set (e.g. services.tailscale.enable)"),
                   "value",
                   described(scalar, "Scalar JSON value to assign. Supports booleans, strings, numbers, and null.")),
           variant("set_attrs", "path",
                   described(type("string"),
                             "Dot-separated attribute path of the attrset to create or update (e.g. "
                             "system.defaults.dock)"),
                   "attrs",
                   described(Value{{"type", "object"}, {"additionalProperties", json_value_ref()}},
                             "Key-value pairs to set inside the attrset. Values may be scalars, arrays, or nested "
                             "objects.")),
       })}};
  Value shorthand{{"type", "string"},
                  {"enum", Value::array({"add", "remove", "set", "set_attrs"})},
                  {"description",
                   "Shorthand action name. Payload fields such as values/value/attrs may be supplied as siblings; "
                   "add/remove infer the list path when the target file has exactly one list assignment."}};
  // The root sets no "additionalProperties": false, unlike the variants. Shorthand calls need that
  // room, because their values, value, attrs and path keys sit beside "path" and "action" without
  // being declared here.
  return Value{
      {"type", "object"},
      {"$defs", {{"jsonValue", std::move(json_value)}}},
      {"properties",
       {{"path", described(type("string"), "Relative path to the nix file to edit")},
        {"action", Value{{"description",
                          "The specific edit action to perform on the nix file (object with one of `add`, `remove`, "
                          "`set`, or `set_attrs`)"},
                         {"oneOf", Value::array({std::move(object_form), std::move(shorthand)})}}}}},
      {"required", Value::array({"path", "action"})},
  };
}

// Hands back a copy, so the result does not depend on `action` staying alive. A missing payload
// and one of the wrong type get separate messages, and the second shows the right shape.
Result<Value> ensure_action_payload_is_object(const Value& action, std::string_view kind) {
  const Value* payload = member(action, kind);
  if (payload == nullptr) return fail("edit_nix_file.{}: missing action payload", kind);
  if (!payload->is_object()) {
    // The doubled braces are fmt escapes and print as single ones; a single brace in this text
    // would be read as a placeholder.
    return fail(
        "edit_nix_file.{}: action payload must be an object. Correct shape: {{ \"action\": {{ \"{}\": {{ \"path\": "
        "\"<attribute.path>\", ... }} }}, \"path\": \"modules/darwin/services.nix\" }}",
        kind, kind);
  }
  return *payload;
}

std::string corrective_action_shape_with_values(std::string_view kind, std::string_view attr_path,
                                                const std::optional<std::vector<std::string>>& values) {
  std::string inner;
  // For "add", "homebrew.brews" and ["bat"] the inner part is "path": "homebrew.brews", "values":
  // ["bat"]. A kind other than add, remove or set gets the attrs form. The file path in the outer
  // shape is a fixed sample and not the one from the call.
  if (kind == "add" || kind == "remove") {
    std::string list = values ? wire::dump(Value(*values)) : "[...]";
    inner = fmt::format("\"path\": \"{}\", \"values\": {}", attr_path, list);
  } else if (kind == "set") {
    inner = fmt::format("\"path\": \"{}\", \"value\": ...", attr_path);
  } else {
    inner = fmt::format("\"path\": \"{}\", \"attrs\": {{...}}", attr_path);
  }
  return fmt::format("{{ \"path\": \"modules/darwin/services.nix\", \"action\": {{ \"{}\": {{ {} }} }} }}", kind,
                     inner);
}

Result<std::optional<std::string>> infer_attr_path_from_file(const fs::path& repository_root,
                                                             std::string_view file_path,
                                                             const gitignore::GitignoreChecker* checker) {
  // The refusals for the git folder and for ignored files work on the normalized path and come
  // before the file is resolved or read. Inference runs ahead of apply_semantic_edit, so it cannot
  // lean on any check made there.
  fs::path normalized = TRY(utils::normalize_relative_path(fs::path(file_path)));
  if (utils::reaches_git_folder(normalized)) return fail(file_ops::git_folder_refusal(kName, file_path));
  if (TRY(gitignore::is_path_ignored(checker, normalized))) {
    return fail("edit_nix_file: '{}' is ignored by .gitignore in git repository; refusing to infer action path",
                file_path);
  }
  fs::path resolved = TRY(file_ops::resolve_existing_path_in_dir(repository_root, file_path));
  auto text = utils::read_file(resolved);
  if (!text) {
    // The system's own words, without the path the reader puts in front.
    return fail("edit_nix_file: failed to read {}: {}", file_path, utils::system_error_text(text.error(), resolved));
  }
  // The text is checked before the structural editor parses it, so a binary or wrongly encoded
  // file ends in a clear message.
  if (!utils::is_valid_utf8(*text)) {
    return fail("edit_nix_file: failed to read {}: stream did not contain valid UTF-8", file_path);
  }
  return nix_file_editor::infer_single_list_attrpath(*text);
}

Result<shared_types::SemanticFileEdit> execute(const fs::path& repository_root, const Value& args,
                                               const gitignore::GitignoreChecker* checker, bool auto_format) {
  const std::string* file = string_member(args, "path");
  if (file == nullptr) return fail("edit_nix_file: missing path");
  const std::string& p = *file;
  // A dot, no slash and no ".nix" ending mark an attribute path: "environment.systemPackages" is
  // caught here, while "flake.nix" passes on. This test has to precede the general ending check,
  // which would otherwise answer with the less helpful message.
  if (p.find('.') != std::string::npos && p.find('/') == std::string::npos && !p.ends_with(".nix")) {
    return fail(misplaced_path(p, args));
  }
  if (!p.ends_with(".nix")) {
    return fail(
        "edit_nix_file: '{}' is not a .nix file \u2014 this tool makes semantic edits to Nix code only. Use edit_file "
        "for JSON and other file types (e.g. .ravlin/<module>/data.json).",
        p);
  }
  // Has to come before the action is expanded, since a shorthand list edit may open the file to
  // infer its path.
  TRY_VOID(ensure_ravlin_edit_allowed(kName, p));

  const Value* action = member(args, "action");
  Value action_object;
  if (action != nullptr && action->is_string()) {
    const std::string& text = action->get_ref<const std::string&>();
    // JSON text is tried first and used only if it parses to an object. A bare add is not valid
    // JSON, so it falls through to the shorthand, which gets the string as sent.
    auto parsed = wire::parse(utils::trim_unicode(text));
    if (parsed && parsed->is_object()) {
      action_object = std::move(*parsed);
    } else {
      action_object = TRY(expand_shorthand(text, repository_root, p, args, checker));
    }
  } else if (action != nullptr && action->is_object()) {
    action_object = *action;
  } else {
    return fail("edit_nix_file: action must be an object or shorthand string");
  }
  Action edit_action = TRY(action_of(action_object));

  // The reservation judges the path as written; a link inside the repository
  // must not lead into the reserved folder either.
  if (auto resolved = file_ops::resolve_existing_path_in_dir(repository_root, p)) {
    // Both paths are canonical before they are compared, so a link such as "modules/app.nix" is
    // judged by the place it leads to. If either cannot be resolved, this check is passed over and
    // the call goes on to apply_semantic_edit.
    if (auto base = file_ops::canonicalize_base_dir(repository_root)) {
      fs::path relative = resolved->lexically_relative(*base);
      TRY_VOID(ensure_ravlin_edit_allowed(kName, relative.string()));
    }
  }

  shared_types::SemanticFileEdit edit{p, std::move(edit_action)};
  // The edit is returned only after it has been applied; an error here leaves execute without a
  // result.
  TRY_VOID(nix_file_editor::apply_semantic_edit(repository_root, edit, auto_format, checker));
  return edit;
}

}  // namespace ravlin::evolve::tools::edit_nix_file
