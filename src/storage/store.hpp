#pragma once
// The loose values of the key-value file: accounts, prompt history, cached
// model lists, and whether the web account is ready. The configuration
// directory and its repository root are state::config_dir's.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::storage::store {

inline constexpr std::string_view kPromptHistoryChanged = "prompt_history_changed";
inline constexpr std::size_t kPromptHistoryLimit = 20;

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

}  // namespace ravlin::storage::store
