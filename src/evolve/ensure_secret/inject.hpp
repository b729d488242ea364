#pragma once
// Wiring a secret into the configuration: two structural edits of one Nix
// file declare the secret under sops.secrets."<name>" (its runtime path and
// its encrypted file) and point the target attribute at the secret's
// runtime path. Only names and paths go into the file, never a value.

#include <filesystem>
#include <string>
#include <string_view>

#include "evolve/ensure_secret/args.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::gitignore {
class GitignoreChecker;
}

namespace ravlin::evolve::ensure_secret {

// Applies both edits to the existing file inject.file under `root`.
Result<void> inject_secret(const std::filesystem::path& root, std::string_view name, std::string_view secret_rel_path,
                           const SecretInject& inject, bool auto_format, const gitignore::GitignoreChecker* checker);

// The secret file as seen from the directory of `file`: "./secrets/x.yaml",
// "../../secrets/x.yaml".
Result<std::string> secret_path_relative_to_target_file(const std::filesystem::path& root, std::string_view file,
                                                        std::string_view secret_rel_path);

// The attribute path the secret expression is assigned to.
std::string target_attr_path(std::string_view target, SecretInjectType type, std::string_view name);

// The secret's name as an environment variable: ASCII letters upper-cased,
// digits kept, anything else "_", runs of "_" collapsed, "_" trimmed.
std::string env_var_name(std::string_view name);

}  // namespace ravlin::evolve::ensure_secret
