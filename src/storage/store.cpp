#include "storage/store.hpp"

#include <system_error>

#include "env/env.hpp"
#include "git/query.hpp"
#include "state/preferences.hpp"
#include "state/ui_prefs.hpp"
#include "storage/legacy_kv.hpp"
#include "storage/secrets.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::storage::store {

namespace fs = std::filesystem;

namespace {

std::string repo_root_of(const std::string& dir) { return utils::to_valid_utf8(git::query::repo_root(dir).string()); }

Result<void> create_dirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(dir, ec.value()));
  return {};
}

}  // namespace

Result<std::optional<std::string>> get_config_dir_if_set(const platform::AppHandle& app) {
  if (auto prefs = state::preferences::try_read(app); prefs && prefs->config_dir) return prefs->config_dir;
  return legacy_kv::get_legacy_string(app, "configDir");
}

Result<std::string> get_config_dir(const platform::AppHandle& app) {
  auto dir = TRY(get_config_dir_if_set(app));
  return dir ? std::move(*dir) : std::string(kDefaultConfigDir);
}

Result<void> set_config_dir(const platform::AppHandle& app, const std::string& directory) {
  std::string dir = directory;
  if (!dir.empty() && fs::path(dir).is_relative()) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(dir, ec);
    if (ec) return fail(Error::from_errno(dir, ec.value()));
    dir = utils::to_valid_utf8(absolute.string());
  }
  const std::string root = repo_root_of(dir);
  return state::preferences::write(app, state::preferences::changes::config_dir(dir, root));
}

Result<std::string> get_repo_root(const platform::AppHandle& app) {
  if (auto prefs = state::preferences::try_read(app); prefs && prefs->repo_root) return *prefs->repo_root;
  const std::string root = repo_root_of(TRY(get_config_dir(app)));
  TRY_VOID(state::preferences::write(app, state::preferences::changes::repo_root(root)));
  return root;
}

Result<std::string> ensure_git_repo_folder(const platform::AppHandle& app) {
  std::string root = TRY(get_repo_root(app));
  TRY_VOID(create_dirs(root));
  return root;
}

Result<std::string> ensure_config_dir_exists(const platform::AppHandle& app, const canonical_config::Options& canonical) {
  auto configured = TRY(get_config_dir_if_set(app));
  std::string dir = configured ? std::move(*configured) : canonical.dir.string();
  if (canonical_config::is_canonical_config_path(dir, canonical.dir)) {
    TRY_VOID(canonical_config::ensure_canonical_dir_ready(canonical));
  } else {
    TRY_VOID(create_dirs(dir));
  }
  return dir;
}

Result<std::optional<WebAccountMeta>> get_web_account(const platform::AppHandle& app) {
  auto id = TRY(legacy_kv::get_legacy_string(app, "webAccountId"));
  auto email = TRY(legacy_kv::get_legacy_string(app, "webAccountEmail"));
  if (!id || !email) return std::optional<WebAccountMeta>{};
  return std::optional<WebAccountMeta>(WebAccountMeta{std::move(*id), std::move(*email)});
}

Result<std::optional<SyncAccountMeta>> get_sync_account(const platform::AppHandle& app) {
  auto id = TRY(legacy_kv::get_legacy_string(app, "syncAccountId"));
  auto email = TRY(legacy_kv::get_legacy_string(app, "syncAccountEmail"));
  auto key = TRY(legacy_kv::get_legacy_string(app, "syncKeyId"));
  if (!id || !email || !key) return std::optional<SyncAccountMeta>{};
  return std::optional<SyncAccountMeta>(SyncAccountMeta{std::move(*id), std::move(*email), std::move(*key)});
}

Result<void> set_sync_account(const platform::AppHandle& app, const SyncAccountMeta& account) {
  TRY_VOID(legacy_kv::set_legacy_string(app, "syncAccountId", account.account_id));
  TRY_VOID(legacy_kv::set_legacy_string(app, "syncAccountEmail", account.email));
  return legacy_kv::set_legacy_string(app, "syncKeyId", account.key_id);
}

Result<std::optional<std::vector<std::string>>> get_cached_models(const platform::AppHandle& app,
                                                                  std::string_view provider) {
  auto models = TRY(legacy_kv::get_json<std::vector<std::string>>(app, "cachedModels_" + std::string(provider)));
  if (models && models->empty()) return std::optional<std::vector<std::string>>{};
  return models;
}

Result<std::vector<std::string>> get_prompt_history(const platform::AppHandle& app) {
  auto history = TRY(legacy_kv::get_json<std::vector<std::string>>(app, "promptHistory"));
  return history ? std::move(*history) : std::vector<std::string>{};
}

Result<void> add_to_prompt_history(const platform::AppHandle& app, const std::string& prompt) {
  // One read-change-save at a time, announced in the order saved.
  auto lock = legacy_kv::lock_for_update();
  std::vector<std::string> history = TRY(get_prompt_history(app));
  std::erase(history, prompt);
  history.insert(history.begin(), prompt);
  if (history.size() > kPromptHistoryLimit) history.resize(kPromptHistoryLimit);
  TRY_VOID(legacy_kv::set_json(app, "promptHistory", history));
  (void)app.emit(kPromptHistoryChanged, wire::to_text(history));
  return {};
}

Result<bool> github_ready(const platform::AppHandle& app) {
  auto key = TRY(secrets::get_secret_pref(app, secrets::kRavlinDeviceApiKey));
  if (!key) return false;
  auto url = env::web_server_url();
  return url && !url->empty();
}

Result<void> set_evolve_provider(const platform::AppHandle& app, const std::string& provider) {
  return state::ui_prefs::set_evolve_provider(app, provider);
}

Result<void> set_summary_provider(const platform::AppHandle& app, const std::string& provider) {
  return state::ui_prefs::set_summary_provider(app, provider);
}

}  // namespace ravlin::storage::store
