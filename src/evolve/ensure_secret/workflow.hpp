#pragma once
// The secret workflow behind the ensure_secret tool: the user's age key, a
// SOPS configuration that encrypts "secrets/" for it, a new secret file with
// a harmless skeleton, encrypted by `sops`, then an interactive `sops`
// session in which the user enters the value, and optionally the wiring of
// the secret into a Nix file. The value never passes through this program:
// only the user, `sops` and the encrypted file see it.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "evolve/age.hpp"
#include "evolve/ensure_secret/args.hpp"
#include "process/process.hpp"
#include "utils/error.hpp"
#include "wire/json.hpp"
#include "wire/record.hpp"

namespace ravlin::evolve::gitignore {
class GitignoreChecker;
}

namespace ravlin::evolve::ensure_secret {

// JSON: "name", "path", "runtimePath", "status".
struct EnsureSecretResult {
  std::string name;
  std::string path;          // "secrets/<name>.yaml", relative to the repository root
  std::string runtime_path;  // "/run/secrets/<name>"
  std::string status;        // "ready"
  bool operator==(const EnsureSecretResult&) const = default;
};

const wire::RecordInfo<EnsureSecretResult>& wire_info(wire::Tag<EnsureSecretResult>);

// What the workflow takes from its surroundings.
struct WorkflowEnvironment {
  age::AgeKeyEnvironment age;
  // The environment `sops` runs with (SOPS_AGE_KEY_FILE is set on top); it
  // also chooses the editor of the session.
  process::Environment process;
  // Ends a waiting editor session (the run was cancelled).
  std::stop_token cancel;

  static WorkflowEnvironment of_process(std::stop_token cancel);
};

// The skeleton of a new secret file.
std::string skeleton(const std::optional<SecretScaffold>& scaffold);

// Runs the whole workflow, blocking until the editor session has ended.
Result<EnsureSecretResult> execute_ensure_secret(const std::filesystem::path& root, const wire::Value& args,
                                                 bool auto_format, const gitignore::GitignoreChecker* checker,
                                                 const WorkflowEnvironment& environment);

}  // namespace ravlin::evolve::ensure_secret
