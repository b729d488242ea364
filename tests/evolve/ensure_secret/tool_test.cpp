// The ensure_secret tool: its definition, the .ravlin refusal that comes
// before anything else, and a whole call through the tool table.

#include "evolve/tools/ensure_secret.hpp"

#include <gtest/gtest.h>

#include "secret_world.hpp"
#include "testing/scoped_env.hpp"

namespace ravlin::evolve::tools::ensure_secret {
namespace {

namespace fs = std::filesystem;
using evolve::ensure_secret::testing::SecretWorld;
using wire::Value;

// The fixture writes the world's process variables into the real environment because call() goes
// through execute_tool, which is given no environment for the secret workflow. Member order
// matters: env_ reads world_.root() in its initializer, so world_ has to be declared before it.
class EnsureSecretTool : public ::testing::Test {
 protected:
  EnsureSecretTool() {
    // The tool takes HOME, PATH and the editor from the process.
    for (const auto& [name, value] : world_.environment().process) env_vars_.set(name, value);
    // This comes after the loop, so the variable is absent whatever the loop set or the shell
    // running the tests had exported. A value left in place could name another key file, and the
    // checks on world_.key_file() would then look in the wrong place.
    env_vars_.unset("SOPS_AGE_KEY_FILE");
  }
  Result<ToolResult> call(const char* args) { return execute_tool(env_, "ensure_secret", Value::parse(args)); }
  SecretWorld world_;
  ravlin::testing::ScopedEnv env_vars_;
  ToolEnvironment env_{.repository_root = world_.root(), .config_dir = world_.root(), .host_attr = "mac"};
};

TEST_F(EnsureSecretTool, Definition) {
  ai::messages::Tool tool = definition();
  EXPECT_EQ(tool.name, "ensure_secret");
  // The length covers the middle of the text, which the prefix and suffix checks do not see. A
  // wording change there that alters the byte count fails here, so the number has to be updated
  // together with the description.
  EXPECT_EQ(tool.description.size(), 813u);
  EXPECT_TRUE(
      tool.description.starts_with("Create and wire a SOPS-managed secret end-to-end without exposing "
                                   "plaintext to the agent."));
  EXPECT_TRUE(tool.description.ends_with("agents may only edit exact .ravlin/<module>/data.json files via edit_file."));
  // Both sides are compared as parsed values, so the line breaks and indentation of this literal
  // do not count.
  EXPECT_EQ(tool.parameters, Value::parse(R"json({
    "type": "object", "additionalProperties": false, "required": ["name"],
    "properties": {
      "name": {"type": "string", "description": "Secret name used for both secrets/<name>.yaml and /run/secrets/<name>"},
      "inject": {"type": "object", "description": "Optional Nix injection mapping with explicit file path and attribute path.",
        "required": ["type", "file", "target"], "additionalProperties": false,
        "properties": {
          "type": {"type": "string", "enum": ["nix_env", "nix_file", "service_binding"]},
          "file": {"type": "string", "description": "Relative path to the nix file to edit. Example: modules/darwin/services.nix"},
          "target": {"type": "string", "description": "Dot-separated target attribute path in the selected file. Example: services.github.tokenFile"}}},
      "scaffold": {"type": "object", "description": "Optional skeleton for first-time secret file initialization. If the file already exists, it is left unchanged.",
        "additionalProperties": false,
        "properties": {
          "type": {"type": "string", "enum": ["raw", "raw_yaml", "raw-yaml", "envFile", "env_file", "env-file", "yamlMap", "yaml_map", "yaml-map"],
                   "description": "Skeleton strategy. `env_file` renders value: | with KEY= lines. `yaml_map` renders KEY: \"\" entries. `raw` creates an empty placeholder."},
          "keys": {"type": "array", "items": {"type": "string"}, "description": "Optional key names used by env_file/yaml_map scaffold types"}}}}})json"));
}

// The refused targets are tried while the repository has no key, configuration or secret yet, so
// the checks after the loop can tell whether a refused call got as far as making one of them.
TEST_F(EnsureSecretTool, InjectionIntoRavlinIsRefusedBeforeAnythingHappens) {
  world_.repo().write(".ravlin/x/default.nix", "{ }\n");
  // The link target is relative to the folder holding the link, here the repository root, so
  // alias/default.nix reaches .ravlin/x/default.nix without naming .ravlin in the argument.
  fs::create_symlink(".ravlin/x", world_.root() / "alias");
  const std::string reserved =
      "ensure_secret: .ravlin is reserved for Ravlin official modules; agents may edit only .ravlin/<module>/data.json "
      "(via edit_file)";
  struct Case {
    const char* args;
    std::string message;
  };
  // The first four cases reach .ravlin in different ways: with blanks before the path, with inject
  // given as an array, with the whole argument list given as an array, and through the link. The
  // first names a data.json, which this tool refuses too, since the message leaves that file to
  // edit_file. The last case is absolute and gets the general path refusal instead.
  const Case cases[] = {
      {R"({"name": "x", "inject": {"type": "nix_env", "file": "  .ravlin/x/data.json", "target": "T"}})", reserved},
      {R"({"name": "x", "inject": ["nix_env", ".ravlin/x/default.nix", "T"]})", reserved},
      {R"(["x", {"type": "nix_env", "file": ".ravlin/x/default.nix", "target": "T"}, null])", reserved},
      {R"({"name": "x", "inject": {"type": "nix_env", "file": "alias/default.nix", "target": "T"}})", reserved},
      {R"({"name": "x", "inject": {"type": "nix_env", "file": "/etc/x.nix", "target": "T"}})",
       "Absolute paths are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto result = call(c.args);
    // This stops the test before error() is read from a result that holds a value.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
  // No key, no configuration, no secret file.
  EXPECT_FALSE(fs::exists(world_.key_file()));
  EXPECT_FALSE(fs::exists(world_.root() / ".sops.yaml"));
  EXPECT_FALSE(fs::exists(world_.root() / "secrets"));
  // The file that three of the cases name, directly or through the link, keeps its text.
  EXPECT_EQ(world_.repo().read(".ravlin/x/default.nix"), "{ }\n");

  // A file that is not a string skips the rule and fails in the reader.
  auto not_string = call(R"({"name": "x", "inject": {"type": "nix_env", "file": 4, "target": "T"}})");
  ASSERT_FALSE(not_string);
  // Only the start is compared, because the reader's own detail about the wrong type follows it.
  EXPECT_TRUE(not_string.error().message().starts_with("ensure_secret: invalid arguments. Expected {"));
}

TEST_F(EnsureSecretTool, ACallThroughTheToolTable) {
  // The extra comment key is not among the declared parameters, yet the call goes through.
  auto result = call(R"({"name": "api-key", "comment": "x"})");
  ASSERT_TRUE(result) << result.error().full_message();
  // The tool result carries the name, both paths and the status, but not the value typed in the
  // editor.
  EXPECT_EQ(*result,
            (ToolResult{ToolResult::Secret{{"api-key", "secrets/api-key.yaml", "/run/secrets/api-key", "ready"}}}));
  // Decrypting the file shows that the editor's text went all the way through, which the ready
  // status alone would not prove.
  EXPECT_EQ(world_.decrypt(world_.root() / "secrets/api-key.yaml"),
            "token: " + std::string(evolve::ensure_secret::testing::kPlaintext) + "\n");
}

}  // namespace
}  // namespace ravlin::evolve::tools::ensure_secret
