#pragma once
// A starter nix-darwin configuration made from a template that ships with
// the application: template lookup, placeholder filling, the first commit and
// its base tag, "flake.lock", and the host and user detection of the setup
// screens. Errors are the texts shown to the user.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "process/process.hpp"
#include "utils/error.hpp"

namespace ravlin::bootstrap::default_config {

inline constexpr std::string_view kInitialCommitMessage = "chore: initial nix-darwin configuration";
inline constexpr std::string_view kFlakeLockCommitMessage = "chore: add flake.lock";
inline constexpr std::string_view kBaseTagPrefix = "ravlin-base-";
// Starter configurations are written for Apple silicon.
inline constexpr std::string_view kTemplatePlatform = "aarch64-darwin";

// "ravlin-base-" followed by the first 8 hexadecimal digits of the commit.
std::string base_tag_name(std::string_view commit_hash);

// The template directory for a requested name (trimmed): "nix-darwin-determinate"
// (also for none or blank), "nixos-unified", or "base" for "flake-parts".
Result<std::string> template_dir_name(std::optional<std::string_view> requested);

// The machine's local host name from `scutil --get LocalHostName`, else from
// `hostname`. `env` is the programs' environment (none: this process's).
Result<std::string> detect_hostname(const std::optional<process::Environment>& env = std::nullopt);

// The effective user's account name, else USER, else "unknown".
std::string detect_username();

// Letters, digits, ".", "_" and "-" only; not empty, "." or "..".
Result<void> validate_template_hostname(std::string_view name);

// Copies a template tree, filling the placeholders into entry names and ".nix"
// contents; ".git", ".DS_Store" and symbolic links are left out. Returns
// whether a host-name placeholder was seen.
Result<bool> copy_template_dir(const std::filesystem::path& source, const std::filesystem::path& destination,
                               std::string_view host, std::string_view platform, std::string_view user);

// Copies the template into an empty target (or one holding only ".git"),
// makes it a repository with the initial commit and tags that commit.
Result<bool> scaffold_template(const std::filesystem::path& template_dir, const std::filesystem::path& target,
                               std::string_view host, std::string_view platform, std::string_view user);

// The first of resource_dir/<name>, resource_dir/templates/<name> and
// resource_dir/_up_/templates/<name> that holds a "flake.nix".
Result<std::filesystem::path> find_template_dir(const std::filesystem::path& resource_dir, std::string_view name);

struct FlakeLockOptions {
  // PATH of the `nix` process (the Nix search path).
  std::string search_path;
  // The environment PATH is set in; none: this process's.
  std::optional<process::Environment> env;
};

// Runs `nix flake lock` in the directory and commits a new or changed
// "flake.lock" with a base tag; an unchanged lock file is no error.
Result<void> lock_and_commit_flake(const std::filesystem::path& dir, const FlakeLockOptions& options);

// Makes the configuration directory a starter configuration: a directory
// that already holds "flake.nix" only becomes a repository with a tagged
// first commit; otherwise the named template is scaffolded into it (host
// name, this user, "aarch64-darwin") and, when Nix is installed,
// "flake.lock" is generated and committed (a failure there is only logged).
Result<void> bootstrap_with_template(const platform::AppHandle& app, std::string_view host,
                                     std::optional<std::string_view> template_name);

// Generates "flake.lock" in the configuration directory with `nix flake
// lock` (PATH = the Nix search path) and commits it with a base tag.
Result<void> finalize_flake_lock(const platform::AppHandle& app);

}  // namespace ravlin::bootstrap::default_config
