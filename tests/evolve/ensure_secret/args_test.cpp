// Reading the ensure_secret arguments from their JSON forms.

#include "evolve/ensure_secret/args.hpp"

#include <gtest/gtest.h>

namespace ravlin::evolve::ensure_secret {
namespace {

using wire::Value;

// Parsing and reading happen in one step, so a row covers the way from JSON text to the typed
// struct. The Result comes back unopened, and the caller must check it before dereferencing it.
Result<EnsureSecretArgs> read(const char* json) { return read_args(Value::parse(json)); }

// The rows show which spellings lead to the same value. Objects and positional arrays are both
// read, for the arguments as for the nested inject and scaffold. An absent field and a null one
// both give nullopt, and an unknown field such as "comment" is skipped. An enum may be kebab,
// camel or snake case, or an object with the variant as its key and null as its value. An empty
// "keys" list stays an empty vector and does not turn into nullopt.
TEST(EnsureSecretArgs, Forms) {
  struct Case {
    const char* json;
    EnsureSecretArgs expected;
  };
  const Case cases[] = {
      {R"({"name": "x", "comment": "ignored"})", {"x", std::nullopt, std::nullopt}},
      {R"({"name": "x", "inject": null, "scaffold": null})", {"x", std::nullopt, std::nullopt}},
      {R"(["x", null, null])", {"x", std::nullopt, std::nullopt}},
      {R"({"name": "x", "inject": {"type": "nixEnv", "file": "f.nix", "target": "T"}})",
       {"x", SecretInject{SecretInjectType::NixEnv, "f.nix", "T"}, std::nullopt}},
      {R"({"name": "x", "inject": {"type": "nix-env", "file": "f.nix", "target": "T"}})",
       {"x", SecretInject{SecretInjectType::NixEnv, "f.nix", "T"}, std::nullopt}},
      {R"({"name": "x", "inject": ["nix_env", "f.nix", "T"]})",
       {"x", SecretInject{SecretInjectType::NixEnv, "f.nix", "T"}, std::nullopt}},
      {R"({"name": "x", "inject": {"type": {"service_binding": null}, "file": "f", "target": "t"}})",
       {"x", SecretInject{SecretInjectType::ServiceBinding, "f", "t"}, std::nullopt}},
      {R"({"name": "x", "inject": {"type": "nixFile", "file": "f", "target": "t"}})",
       {"x", SecretInject{SecretInjectType::NixFile, "f", "t"}, std::nullopt}},
      {R"({"name": "x", "scaffold": {"keys": ["A"]}})",
       {"x", std::nullopt, SecretScaffold{std::nullopt, std::vector<std::string>{"A"}}}},
      {R"({"name": "x", "scaffold": ["raw_yaml", null]})",
       {"x", std::nullopt, SecretScaffold{SecretScaffoldType::Raw, std::nullopt}}},
      {R"({"name": "x", "scaffold": {"type": "envFile", "keys": []}})",
       {"x", std::nullopt, SecretScaffold{SecretScaffoldType::EnvFile, std::vector<std::string>{}}}},
      {R"({"name": "x", "scaffold": {"type": "yaml_map"}})",
       {"x", std::nullopt, SecretScaffold{SecretScaffoldType::YamlMap, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto args = read(c.json);
    // The assertion must come before the dereference below. It leaves the whole test on failure,
    // so later rows are not tried.
    ASSERT_TRUE(args) << args.error().message();
    EXPECT_EQ(*args, c.expected);
  }
}

// The rows also fix the order of the checks: an empty inject object reports `type` first, and one
// that has a type reports `file` before `target`. The positional form is stricter than the object
// form: ["x", null] is refused for its length, while an object may leave both optional fields out.
TEST(EnsureSecretArgs, Faults) {
  struct Case {
    const char* json;
    const char* fault;  // the start of the reader's description
  };
  const Case cases[] = {
      {R"({"inject": null})", "missing field `name`"},
      {R"(["x", null])", "invalid length 2, expected struct EnsureSecretArgs with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct EnsureSecretArgs"},
      {R"({"name": "x", "inject": {}})", "missing field `type`"},
      {R"({"name": "x", "inject": {"type": "nix_env"}})", "missing field `file`"},
      {R"({"name": "x", "inject": {"type": "nix_env", "file": 3, "target": "t"}})",
       "invalid type: integer `3`, expected a string"},
      {R"({"name": "x", "inject": {"type": "env", "file": "f", "target": "t"}})",
       "unknown variant `env`, expected one of `nix-env`, `nixEnv`, `nix_env`, `nix-file`, `nixFile`, `nix_file`, "
       "`service-binding`, `serviceBinding`, `service_binding`"},
      {R"({"name": "x", "scaffold": {"type": "json"}})",
       "unknown variant `json`, expected one of `raw`, `raw-yaml`, `raw_yaml`, `env-file`, `envFile`, `env_file`, "
       "`yaml-map`, `yamlMap`, `yaml_map`"},
      {R"({"name": "x", "scaffold": {"keys": ["A", 1]}})", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto args = read(c.json);
    ASSERT_FALSE(args);
    // A prefix is enough here, so text that follows the description does not break the row.
    EXPECT_TRUE(args.error().message().starts_with(c.fault)) << args.error().message();
  }
}

}  // namespace
}  // namespace ravlin::evolve::ensure_secret
