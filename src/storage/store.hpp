#pragma once
// The questions nearly every command asks first: which directory holds the
// user's configuration, where the root of its git repository is, and whether
// both exist; plus the loose values of the key-value file (accounts, prompt
// history, cached model lists).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "storage/canonical_config.hpp"
#include "utils/error.hpp"

namespace ravlin::storage::store {

// The default configuration directory.
inline constexpr std::string_view kDefaultConfigDir = "/etc/nix-darwin";
inline constexpr std::string_view kPromptHistoryChanged = "prompt_history_changed";
inline constexpr std::size_t kPromptHistoryLimit = 20;

// The configured configuration directory: `configDir` of the global
// preferences when they are managed and it is set, otherwise the "configDir"
// of earlier releases in the key-value file.
Result<std::optional<std::string>> get_config_dir_if_set(const platform::AppHandle& app);

// The configured directory, or "/etc/nix-darwin".
Result<std::string> get_config_dir(const platform::AppHandle& app);

// Makes `directory` the configuration directory and caches the root of the
// git repository that holds it (the directory itself outside any
// repository) in one write of the preferences. A relative directory is
// stored as an absolute path (against the working directory), so that it
// means the same later from anywhere. Fails with "GlobalPreferences
// observable is not managed".
Result<void> set_config_dir(const platform::AppHandle& app, const std::string& directory);

// The cached repository root, or (filling the cache) the root of the
// repository holding the configuration directory.
Result<std::string> get_repo_root(const platform::AppHandle& app);

// get_repo_root, created with its missing parents.
Result<std::string> ensure_git_repo_folder(const platform::AppHandle& app);

// The configuration directory (or the canonical one when none is set), made
// to exist: the canonical directory through the administrator prompt, any
// other with its missing parents.
Result<std::string> ensure_config_dir_exists(const platform::AppHandle& app,
                                             const canonical_config::Options& canonical = {});

struct WebAccountMeta {
  std::string account_id;
  std::string email;
  bool operator==(const WebAccountMeta&) const = default;
};

struct SyncAccountMeta {
  std::string account_id;
  std::string email;
  std::string key_id;
  bool operator==(const SyncAccountMeta&) const = default;
};

// Present only when "webAccountId" and "webAccountEmail" both are.
Result<std::optional<WebAccountMeta>> get_web_account(const platform::AppHandle& app);
// Present only when "syncAccountId", "syncAccountEmail" and "syncKeyId" all are.
Result<std::optional<SyncAccountMeta>> get_sync_account(const platform::AppHandle& app);
// Writes the three keys in that order, each saved; the first failure ends it.
Result<void> set_sync_account(const platform::AppHandle& app, const SyncAccountMeta& account);

// The model identifiers last listed for a provider; an empty list reads as none.
Result<std::optional<std::vector<std::string>>> get_cached_models(const platform::AppHandle& app,
                                                                  std::string_view provider);

// The prompt history, newest first; absent or unreadable reads as empty.
Result<std::vector<std::string>> get_prompt_history(const platform::AppHandle& app);

// Puts the prompt first (dropping equal entries, keeping at most 20), saves,
// then sends "prompt_history_changed" with the list.
Result<void> add_to_prompt_history(const platform::AppHandle& app, const std::string& prompt);

// Whether the device API key is stored and the web server is configured.
Result<bool> github_ready(const platform::AppHandle& app);

Result<void> set_evolve_provider(const platform::AppHandle& app, const std::string& provider);
Result<void> set_summary_provider(const platform::AppHandle& app, const std::string& provider);

}  // namespace ravlin::storage::store
