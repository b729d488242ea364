#pragma once
// The arguments of the ensure_secret tool: the secret's name, how to wire it
// into a Nix file, and the skeleton of a new secret file. Read from a JSON
// object (unknown members ignored) or from an array by position.

#include <optional>
#include <string>
#include <vector>

#include "utils/error.hpp"
#include "wire/json.hpp"
#include "wire/record.hpp"

namespace ravlin::evolve::ensure_secret {

// Each kind is also accepted under its camelCase and snake_case names.
enum class SecretInjectType { NixEnv, NixFile, ServiceBinding };
enum class SecretScaffoldType { Raw, EnvFile, YamlMap };

struct SecretInject {
  SecretInjectType type = SecretInjectType::NixEnv;
  std::string file;    // the Nix file to edit, relative to the repository root
  std::string target;  // the attribute path to point at the secret
  bool operator==(const SecretInject&) const = default;
};

struct SecretScaffold {
  std::optional<SecretScaffoldType> type;
  std::optional<std::vector<std::string>> keys;
  bool operator==(const SecretScaffold&) const = default;
};

struct EnsureSecretArgs {
  std::string name;
  std::optional<SecretInject> inject;
  std::optional<SecretScaffold> scaffold;
  bool operator==(const EnsureSecretArgs&) const = default;
};

const wire::EnumInfo<SecretInjectType>& wire_info(wire::Tag<SecretInjectType>);
const wire::EnumInfo<SecretScaffoldType>& wire_info(wire::Tag<SecretScaffoldType>);
const wire::RecordInfo<SecretInject>& wire_info(wire::Tag<SecretInject>);
const wire::RecordInfo<SecretScaffold>& wire_info(wire::Tag<SecretScaffold>);
const wire::RecordInfo<EnsureSecretArgs>& wire_info(wire::Tag<EnsureSecretArgs>);

// The records read from the arguments; the error describes the fault.
Result<EnsureSecretArgs> read_args(const wire::Value& args);

}  // namespace ravlin::evolve::ensure_secret
