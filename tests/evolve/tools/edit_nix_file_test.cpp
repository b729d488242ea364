// The edit_nix_file tool over a repository in a temporary folder: its
// definition, every refusal text, and the calls it accepts in their forms.

#include "evolve/tools/edit_nix_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "evolve/gitignore/checker.hpp"
#include "evolve/tools/rules.hpp"
#include "process/process.hpp"
#include "testing/run.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::tools::edit_nix_file {
namespace {

namespace fs = std::filesystem;
using Action = shared_types::FileEditAction;
using wire::Value;

// The one list in this file is environment.systemPackages, so a shorthand add without an action
// path has exactly one place to go.
constexpr const char* kPackages = "{ pkgs, ... }:\n{\n  environment.systemPackages = with pkgs; [ git ];\n}\n";
// Two list assignments, so no single path can be inferred from this file. The entry in brews is a
// quoted Nix string, unlike the bare name in kPackages.
constexpr const char* kHomebrew = "{\n  homebrew.brews = [ \"wget\" ];\n  homebrew.casks = [ ];\n}\n";
// No list at all: an add aimed at networking.hostName meets a string and fails.
constexpr const char* kServices = "{\n  services.tailscale.enable = false;\n  networking.hostName = \"mac\";\n}\n";

// A temporary folder laid out for both the refusals and the accepted calls. It isn't a fixture: a
// test makes one object and runs its whole table on it, so an accepted edit stays in place for the
// cases after it.
class Repository {
 public:
  Repository() {
    dir_.write("modules/packages.nix", kPackages);
    dir_.write("modules/homebrew.nix", kHomebrew);
    dir_.write("modules/services.nix", kServices);
    dir_.write("modules/broken.nix", "{ a = [ 1 ; }");
    fs::create_directories(dir_ / "modules/folder.nix");
    dir_.write(".ravlin/homebrew/default.nix", kPackages);
    // The link target counts from modules, so alias.nix is the reserved default.nix under an
    // ordinary path. The reservation has to hold for where a link leads, not only for the path as
    // written.
    fs::create_symlink("../.ravlin/homebrew/default.nix", dir_ / "modules/alias.nix");
  }
  const fs::path& root() const { return dir_.path(); }
  std::string read(std::string_view rel) const { return dir_.read(rel); }
  // Calls execute() directly, not through the dispatcher, and without a checker, so no case here
  // is refused by an ignore rule.
  Result<shared_types::SemanticFileEdit> call(const char* args_json) const {
    return execute(root(), Value::parse(args_json), nullptr, false);
  }

 private:
  testing::TempDir dir_{"edit-nix-file"};
};

TEST(EditNixFileDefinition, DescriptionAndSchema) {
  std::string_view text = description();
  // The length in bytes, both ends, the number of newlines and one phrase from the middle are
  // checked in place of the full text, so a change of wording elsewhere shows only if it alters
  // the size or the line count.
  EXPECT_EQ(text.size(), 1862u);
  EXPECT_TRUE(
      text.starts_with("Edit a Nix file with semantic operations using attribute-path Add/Remove/Set/SetAttrs "
                       "actions.\nUse this tool whenever"));
  EXPECT_TRUE(text.ends_with("Ensure all generated code is syntactically complete and correct."));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_NE(text.find("such as `\"bat\"`; the tool"), std::string_view::npos);

  // Parsed, not kept as text, so spacing and the order of object keys in this literal don't
  // matter; the order inside arrays does. jsonValue refers to itself for array items and object
  // members, which lets set_attrs take nested values, while set lists scalar types alone.
  Value expected = Value::parse(R"json({
    "$defs": {"jsonValue": {"oneOf": [
      {"type": "boolean"}, {"type": "string"}, {"type": "number"}, {"type": "integer"}, {"type": "null"},
      {"type": "array", "items": {"$ref": "#/$defs/jsonValue"}},
      {"type": "object", "additionalProperties": {"$ref": "#/$defs/jsonValue"}}]}},
    "properties": {
      "path": {"type": "string", "description": "Relative path to the nix file to edit"},
      "action": {
        "description": "The specific edit action to perform on the nix file (object with one of `add`, `remove`, `set`, or `set_attrs`)",
        "oneOf": [
          {"type": "object", "oneOf": [
            {"type": "object", "additionalProperties": false, "required": ["add"], "properties": {"add": {
              "type": "object", "additionalProperties": false, "required": ["path", "values"], "properties": {
                "path": {"type": "string", "description": "Dot-separated attribute path (e.g. environment.systemPackages, home.packages, or homebrew.brews)"},
                "values": {"type": "array", "items": {"type": "string"}, "description": "Values to add to the list. Use a one-element array for a single package. For homebrew.brews/casks/taps, pass raw package or token names; the tool quotes them as Nix strings."}}}}},
            {"type": "object", "additionalProperties": false, "required": ["remove"], "properties": {"remove": {
              "type": "object", "additionalProperties": false, "required": ["path", "values"], "properties": {
                "path": {"type": "string", "description": "Dot-separated attribute path to remove from"},
                "values": {"type": "array", "items": {"type": "string"}, "description": "Values to remove from the list. Use a one-element array for a single package. For homebrew.brews/casks/taps, pass raw package or token names; the tool matches their Nix string literal form."}}}}},
            {"type": "object", "additionalProperties": false, "required": ["set"], "properties": {"set": {
              "type": "object", "additionalProperties": false, "required": ["path", "value"], "properties": {
                "path": {"type": "string", "description": "Dot-separated attribute path to set (e.g. services.tailscale.enable)"},
                "value": {"oneOf": [{"type": "boolean"}, {"type": "string"}, {"type": "number"}, {"type": "integer"}, {"type": "null"}],
                          "description": "Scalar JSON value to assign. Supports booleans, strings, numbers, and null."}}}}},
            {"type": "object", "additionalProperties": false, "required": ["set_attrs"], "properties": {"set_attrs": {
              "type": "object", "additionalProperties": false, "required": ["path", "attrs"], "properties": {
                "path": {"type": "string", "description": "Dot-separated attribute path of the attrset to create or update (e.g. system.defaults.dock)"},
                "attrs": {"type": "object", "additionalProperties": {"$ref": "#/$defs/jsonValue"}, "description": "Key-value pairs to set inside the attrset. Values may be scalars, arrays, or nested objects."}}}}}]},
          {"type": "string", "enum": ["add", "remove", "set", "set_attrs"], "description": "Shorthand action name. Payload fields such as values/value/attrs may be supplied as siblings; add/remove infer the list path when the target file has exactly one list assignment."}]}},
    "required": ["path", "action"],
    "type": "object"})json");
  Value schema = parameters();
  EXPECT_EQ(schema, expected);
  ai::messages::Tool tool = definition();
  EXPECT_EQ(tool.name, "edit_nix_file");
  EXPECT_EQ(tool.description, text);
  EXPECT_EQ(tool.parameters, expected);
  // The comparison of values above can't see the order of keys in the dump, so the start of the
  // text is checked by itself.
  EXPECT_TRUE(wire::dump(schema).starts_with(R"({"$defs":{"jsonValue":{"oneOf":[{"type":"boolean"},)"));
}

TEST(EditNixFile, RefusalTexts) {
  // Expected for a set whose value is an array: the example switches to add and takes over the
  // array from the call, a and b, as its values.
  const std::string add_example_ab =
      R"({ "path": "modules/darwin/services.nix", "action": { "add": { "path": "services.tailscale.enable", "values": ["a","b"] } } })";
  const std::string misplaced =
      "edit_nix_file: top-level 'path' must be the relative .nix file to edit, but got attribute path "
      "'services.tailscale.enable'. Put 'services.tailscale.enable' inside the action object as the action path, "
      "choose a file path for top-level 'path', and call the tool like: ";
  // Used when the call has no action or an unknown one, such as bogus.
  const std::string set_attrs_example =
      R"({ "path": "modules/darwin/services.nix", "action": { "set_attrs": { "path": "services.tailscale.enable", "attrs": {...} } } })";
  // Begins with the quote that closes the path, so a case puts the tool's name, an opening quote
  // and its path in front. An empty path gives two quotes in a row.
  const std::string not_nix_tail =
      "' is not a .nix file \u2014 this tool makes semantic edits to Nix code only. Use edit_file for JSON and other "
      "file types (e.g. .ravlin/<module>/data.json).";
  const std::string reserved =
      "edit_nix_file: .ravlin is reserved for Ravlin official modules; agents may edit only .ravlin/<module>/data.json "
      "(via edit_file)";
  // Also the answer when a shorthand add can't infer its path, as with the two lists of
  // homebrew.nix; the text then speaks of action.add although the call had no such object.
  const std::string add_missing_path =
      R"(edit_nix_file.add: missing action path. Put the list attribute path inside action.add.path, e.g. { "action": { "add": { "path": "environment.systemPackages", "values": [...] } }, "path": "modules/darwin/packages.nix" })";
  struct Case {
    const char* args;
    std::string message;
  };
  // The file path is judged before the action's form. Without the .nix ending it counts as an
  // attribute path if it has a dot and no slash, so settings.json gets that answer, and so does
  // flake.NIX, as the ending must match in letter case. With a slash, as in modules/x.json, or
  // without a dot, as in flake, it is just not a .nix file. The reservation comes after that:
  // .ravlin/homebrew/data.json is turned away for its ending, default.nix for its folder, also
  // when written as ./modules/../.ravlin.
  const Case cases[] = {
      // The file path.
      {R"({"action": "add"})", "edit_nix_file: missing path"},
      {R"({"path": 5, "action": "add"})", "edit_nix_file: missing path"},
      {R"({"path": "services.tailscale.enable", "action": "set", "value": ["a", "b"]})",
       misplaced + add_example_ab +
           " This looks like a list edit: use action.add/action.remove with 'values', not action.set with array "
           "'value'."},
      {R"({"path": "services.tailscale.enable"})", misplaced + set_attrs_example},
      {R"({"path": "services.tailscale.enable", "action": "bogus"})", misplaced + set_attrs_example},
      {R"({"path": "services.tailscale.enable", "action": {"remove": {}, "set": 1}})",
       misplaced +
           R"({ "path": "modules/darwin/services.nix", "action": { "remove": { "path": "services.tailscale.enable", "values": [...] } } })"},
      {R"({"path": "services.tailscale.enable", "action": "set", "value": true})",
       misplaced +
           R"({ "path": "modules/darwin/services.nix", "action": { "set": { "path": "services.tailscale.enable", "value": ... } } })"},
      {R"({"path": "settings.json", "action": "add"})",
       "edit_nix_file: top-level 'path' must be the relative .nix file to edit, but got attribute path "
       "'settings.json'. Put 'settings.json' inside the action object as the action path, choose a file path for "
       "top-level 'path', and call the tool like: "
       R"({ "path": "modules/darwin/services.nix", "action": { "add": { "path": "settings.json", "values": [...] } } })"},
      {R"({"path": "flake.NIX", "action": "add"})",
       "edit_nix_file: top-level 'path' must be the relative .nix file to edit, but got attribute path 'flake.NIX'. "
       "Put 'flake.NIX' inside the action object as the action path, choose a file path for top-level 'path', and "
       "call the tool like: "
       R"({ "path": "modules/darwin/services.nix", "action": { "add": { "path": "flake.NIX", "values": [...] } } })"},
      {R"({"path": "modules/x.json", "action": "add"})", "edit_nix_file: 'modules/x.json" + not_nix_tail},
      {R"({"path": "flake", "action": "add"})", "edit_nix_file: 'flake" + not_nix_tail},
      {R"({"path": "", "action": "add"})", "edit_nix_file: '" + not_nix_tail},
      {R"({"path": ".ravlin/homebrew/data.json", "action": "add"})",
       "edit_nix_file: '.ravlin/homebrew/data.json" + not_nix_tail},
      {R"({"path": ".ravlin/homebrew/default.nix", "action": "add"})", reserved},
      {R"({"path": "./modules/../.ravlin/homebrew/default.nix", "action": "add"})", reserved},
      {R"({"path": "../x.nix", "action": "add"})", "Path escapes the config directory"},
      {R"({"path": "/etc/x.nix", "action": "add"})", "Absolute paths are not allowed"},
      // The action's form.
      {R"({"path": "modules/packages.nix"})", "edit_nix_file: action must be an object or shorthand string"},
      {R"({"path": "modules/packages.nix", "action": 5})",
       "edit_nix_file: action must be an object or shorthand string"},
      {R"({"path": "modules/packages.nix", "action": " add"})",
       "edit_nix_file: unsupported shorthand action ' add'; expected add, remove, set, or set_attrs"},
      {R"({"path": "modules/packages.nix", "action": "[1]"})",
       "edit_nix_file: unsupported shorthand action '[1]'; expected add, remove, set, or set_attrs"},
      {R"({"path": "modules/packages.nix", "action": {}})",
       "edit_nix_file: action must contain exactly one of 'add', 'remove', 'set', or 'set_attrs'"},
      {R"({"path": "modules/packages.nix", "action": {"add": {}, "set": {}}})",
       "edit_nix_file: action must contain exactly one of 'add', 'remove', 'set', or 'set_attrs'"},
      {R"({"path": "modules/packages.nix", "action": {"add": 5}})",
       R"(edit_nix_file.add: action payload must be an object. Correct shape: { "action": { "add": { "path": "<attribute.path>", ... } }, "path": "modules/darwin/services.nix" })"},
      {R"({"path": "modules/packages.nix", "action": {"set_attrs": []}})",
       R"(edit_nix_file.set_attrs: action payload must be an object. Correct shape: { "action": { "set_attrs": { "path": "<attribute.path>", ... } }, "path": "modules/darwin/services.nix" })"},
      // Payloads.
      {R"({"path": "modules/packages.nix", "action": {"add": {"values": ["jq"]}}})", add_missing_path},
      {R"({"path": "modules/packages.nix", "action": {"remove": {"path": 1, "values": ["jq"]}}})",
       R"(edit_nix_file.remove: missing action path. Put the list attribute path inside action.remove.path, e.g. { "action": { "remove": { "path": "environment.systemPackages", "values": [...] } }, "path": "modules/darwin/packages.nix" })"},
      {R"({"path": "modules/packages.nix", "action": {"add": {"path": "a"}}})",
       "edit_nix_file.add: missing values array"},
      {R"({"path": "modules/packages.nix", "action": {"remove": {"path": "a", "values": "jq"}}})",
       "edit_nix_file.remove: missing values array"},
      {R"({"path": "modules/packages.nix", "action": {"add": {"path": "a", "values": []}}})",
       "edit_nix_file.add: values array must not be empty"},
      {R"({"path": "modules/packages.nix", "action": {"add": {"path": "a", "values": ["a", 1]}}})",
       "edit_nix_file.add: values must be strings"},
      {R"({"path": "modules/packages.nix", "action": {"set": {"value": true}}})",
       R"(edit_nix_file.set: missing action path. Put the scalar option path inside action.set.path, e.g. { "action": { "set": { "path": "services.tailscale.enable", "value": true } }, "path": "modules/darwin/services.nix" })"},
      {R"({"path": "modules/packages.nix", "action": {"set": {"path": "a"}}})", "edit_nix_file.set: missing value"},
      {R"({"path": "modules/packages.nix", "action": {"set": {"path": "a", "value": {"a": 1}}}})",
       "edit_nix_file.set: value must be a scalar JSON value"},
      {R"({"path": "modules/packages.nix", "action": {"set": {"path": "a", "value": [1]}}})",
       "edit_nix_file.set: value must be a scalar JSON value"},
      {R"({"path": "modules/packages.nix", "action": {"set_attrs": {"attrs": {}}}})",
       R"(edit_nix_file.set_attrs: missing action path. Put the attrset option path inside action.set_attrs.path, e.g. { "action": { "set_attrs": { "path": "launchd.user.agents", "attrs": {...} } }, "path": "modules/darwin/services.nix" })"},
      {R"({"path": "modules/packages.nix", "action": {"set_attrs": {"path": "a"}}})",
       "edit_nix_file.set_attrs: missing attrs"},
      {R"({"path": "modules/packages.nix", "action": {"set_attrs": {"path": "a", "attrs": [1]}}})",
       "edit_nix_file.set_attrs: attrs must be an object"},
      // Shorthand calls.
      {R"({"path": "modules/missing.nix", "action": "set", "value": true})",
       R"(edit_nix_file.set: missing action path. Put the scalar option path inside action.set.path, e.g. { "action": { "set": { "path": "services.tailscale.enable", "value": true } }, "path": "modules/darwin/services.nix" })"},
      {R"({"path": "modules/homebrew.nix", "action": "add", "values": ["jq"]})", add_missing_path},
      {R"({"path": "modules/missing.nix", "action": "add", "values": ["jq"]})",
       "Failed to resolve path modules/missing.nix: No such file or directory (os error 2)"},
      {R"({"path": "modules/folder.nix", "action": "add", "values": ["jq"]})",
       "edit_nix_file: failed to read modules/folder.nix: Is a directory (os error 21)"},
      {R"({"path": "modules/broken.nix", "action": "add", "values": ["jq"]})",
       "Failed to parse Nix content when inferring list attrpath"},
      // The edit itself.
      {R"({"path": "modules/services.nix", "action": {"add": {"path": "networking.hostName", "values": ["x"]}}})",
       "Failed to edit modules/services.nix for apply semantic nix edit"},
      {R"({"path": "modules/alias.nix", "action": {"add": {"path": "environment.systemPackages", "values": ["jq"]}}})",
       reserved},
  };
  // Shorthand cases differ in when they need the file. A set without a path is refused before the
  // file is resolved, so modules/missing.nix gets the message about the action path. An add has to
  // read the file to infer its path, so the same name fails there with the file system's error,
  // folder.nix fails when it is read and broken.nix, with its unclosed list, when it is parsed.
  // One repository serves all cases, as none may change it.
  Repository repo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto result = repo.call(c.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
  // The refused add to networking.hostName, the malformed payloads and the link alias.nix aim at
  // these three files, which have to keep their first content.
  EXPECT_EQ(repo.read("modules/services.nix"), kServices);
  EXPECT_EQ(repo.read("modules/packages.nix"), kPackages);
  EXPECT_EQ(repo.read(".ravlin/homebrew/default.nix"), kPackages);
}

TEST(EditNixFile, AcceptedCallForms) {
  struct Case {
    const char* args;
    // The action as the tool reports it, after an inferred path has been filled in and homebrew
    // values have been quoted, not as it was sent.
    Action action;
    const char* file;
    const char* contains;  // the edited file holds this
  };
  // The order matters, because the cases build on each other: the list in packages.nix grows from
  // git to git jq, then gains ripgrep and htop, and removing wget from homebrew.nix leaves the two
  // entries added just before. Homebrew values are sent raw and reported as Nix strings, with
  // outer quotes added and an inner quote escaped. The path with blanks around it is reported with
  // them, yet its values are quoted and the edit finds the list.
  const Case cases[] = {
      {R"({"path": "modules/packages.nix", "action": {"add": {"path": "environment.systemPackages", "values": ["jq"]}}})",
       Action{Action::Add{"environment.systemPackages", {"jq"}}}, "modules/packages.nix", "[ git jq ]"},
      {R"({"path": "modules/homebrew.nix", "action": {"add": {"path": " homebrew.brews ", "values": ["bat", "a\"b"]}}})",
       Action{Action::Add{" homebrew.brews ", {"\"bat\"", "\"a\\\"b\""}}}, "modules/homebrew.nix",
       "[ \"wget\" \"bat\" \"a\\\"b\" ]"},
      {R"({"path": "modules/homebrew.nix", "action": {"remove": {"path": "homebrew.brews", "values": ["wget"]}}})",
       Action{Action::Remove{"homebrew.brews", {"\"wget\""}}}, "modules/homebrew.nix",
       "homebrew.brews = [ \"bat\" \"a\\\"b\" ];"},
      {R"({"path": "modules/packages.nix", "action": " \n{\"add\": {\"path\": \"environment.systemPackages\", \"values\": [\"ripgrep\"]}}\n "})",
       Action{Action::Add{"environment.systemPackages", {"ripgrep"}}}, "modules/packages.nix", "[ git jq ripgrep ]"},
      {R"({"path": "modules/packages.nix", "action": "add", "values": ["htop"]})",
       Action{Action::Add{"environment.systemPackages", {"htop"}}}, "modules/packages.nix", "ripgrep htop ]"},
      {R"({"path": "modules/services.nix", "action": "set", "attrPath": "services.tailscale.enable", "value": null})",
       Action{Action::Set{"services.tailscale.enable", Value(nullptr)}}, "modules/services.nix",
       "services.tailscale.enable = null;"},
      {R"({"path": "modules/services.nix", "action": "set", "attr_path": 7, "target": "networking.hostName", "target_path": "x", "value": "mbp"})",
       Action{Action::Set{"networking.hostName", Value("mbp")}}, "modules/services.nix",
       "networking.hostName = \"mbp\";"},
      {R"({"path": "modules/services.nix", "action": {"set": {"path": "services.tailscale.enable", "value": true}, "comment": 1}})",
       Action{Action::Set{"services.tailscale.enable", Value(true)}}, "modules/services.nix",
       "services.tailscale.enable = true;"},
      {R"({"path": "modules/services.nix", "action": "set_attrs", "target": "system.defaults.dock", "attrs": {"autohide": true}})",
       Action{Action::SetAttrs{"system.defaults.dock", {{"autohide", Value(true)}}}}, "modules/services.nix",
       "  system.defaults.dock = {\n    autohide = true;\n  };"},
  };
  // Shorthand calls can take the action path from a sibling field: attrPath and target both work,
  // an attr_path of 7 is passed over as it isn't a string, and target wins over target_path. A
  // string that holds a JSON object, even with blanks around it, is read as that object, and an
  // extra key like comment beside set is ignored. The set_attrs case creates an attrset that
  // services.nix didn't have.
  Repository repo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto result = repo.call(c.args);
    ASSERT_TRUE(result) << result.error().full_message();
    EXPECT_EQ(result->file, Value::parse(c.args)["path"].get<std::string>());
    EXPECT_EQ(result->action, c.action);
    // The fragment also pins the spacing, as in the indent of two and four blanks around autohide.
    EXPECT_NE(repo.read(c.file).find(c.contains), std::string::npos) << repo.read(c.file);
  }
}

// Inferring the action path means reading the file, so an ignored file has to be refused at that
// step already, before an edit is tried.
TEST(EditNixFile, InfersNoPathFromAFileGitIgnores) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  // Git looks for the user's own settings in these two places. Pointing them into the temporary
  // folder keeps the machine's personal ignore rules out of the result.
  env.set("HOME", (dir / "home").string()).set("XDG_CONFIG_HOME", (dir / "home/.config").string());
  fs::path root = dir / "repo";
  fs::create_directories(root);
  process::Command init("git", {"init", "-q"});
  init.cwd = root;
  init.env = testing::base_environment(dir / "home");
  ASSERT_TRUE(process::run(init)->status.success());
  testing::write_file(root / ".gitignore", "local.nix\n");
  // The content has exactly one list, so without the ignore rule the path could be inferred; the
  // refusal below therefore comes from the checker.
  testing::write_file(root / "local.nix", kPackages);
  auto checker = *gitignore::GitignoreChecker::create(root);
  ASSERT_TRUE(checker.has_value());
  auto result = execute(root, Value::parse(R"({"path": "local.nix", "action": "add", "values": ["jq"]})"), &*checker,
                        false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "edit_nix_file: 'local.nix' is ignored by .gitignore in git repository; refusing to infer action path");
  EXPECT_EQ(testing::read_file(root / "local.nix"), kPackages);
}

TEST(ToolRules, RavlinFolderAndHomebrewQuoting) {
  struct Case {
    const char* tool;
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"edit_file", ".ravlin/homebrew/data.json", true},
      {"edit_nix_file", ".ravlin/homebrew/data.json", false},
      {"edit_file", ".ravlin/data.json", false},
      {"edit_file", ".ravlin/homebrew/sub/data.json", false},
      {"edit_file", "./.ravlin/homebrew/../homebrew/data.json", true},
      {"edit_file", "modules/.ravlin/x.nix", true},
      // Every spelling under which a Mac's or Windows' file system finds the
      // folder is the folder; the one opening is spelled exactly.
      {"edit_nix_file", ".Ravlin/x.nix", false},
      {"edit_file", ".RAVLIN/settings.json", false},
      {"edit_file", ".RAVLIN/homebrew/data.json", false},
      {"edit_file", "RAVLIN~1/homebrew/data.json", false},
      {"edit_file", ".ravlin./homebrew/data.json", false},
      {"edit_file", ".rav\u200Clin/homebrew/data.json", false},
      {"edit_file", ".ravlin/homebrew/DATA.JSON", false},
      {"edit_file", ".ravlinx/data.json", true},
      {"edit_nix_file", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.path);
    auto allowed = ensure_ravlin_edit_allowed(c.tool, c.path);
    EXPECT_EQ(allowed.has_value(), c.allowed);
    if (!allowed) {
      EXPECT_EQ(allowed.error().message(),
                std::string(c.tool) +
                    ": .ravlin is reserved for Ravlin official modules; agents may edit only "
                    ".ravlin/<module>/data.json (via edit_file)");
    }
  }
  // Blanks around the path are ignored when it is compared with the homebrew lists, and a plain
  // value gets its quotes.
  EXPECT_EQ(quote_homebrew_list_values("  homebrew.brews ", {"wget"}), std::vector<std::string>{"\"wget\""});
  // Values are taken as raw names, so one that already has quotes is not left alone: its quotes
  // become escaped characters inside a new pair.
  EXPECT_EQ(quote_homebrew_list_values("homebrew.casks", {"\"a\""}), std::vector<std::string>{"\"\\\"a\\\"\""});
  // Unescaped, ${y} would be an interpolation that Nix evaluates inside the string; the backslash
  // keeps it as plain text.
  EXPECT_EQ(quote_homebrew_list_values("homebrew.taps", {"x${y}"}), std::vector<std::string>{"\"x\\${y}\""});
  // The path has to match as a whole. One that merely begins with homebrew.brews gets its values
  // back unchanged.
  EXPECT_EQ(quote_homebrew_list_values("homebrew.brews.extra", {"wget"}), std::vector<std::string>{"wget"});
}

}  // namespace
}  // namespace ravlin::evolve::tools::edit_nix_file
