/*
 * Keeps this device's sign-in state in two stores, secrets in one and identities and the server
 * address in the other. An identity counts as signed in only together with its secret, and status
 * applies that rule to the web account first, then to the sync account. Operations that change the
 * state finish by calling status, except persist_web_session, so their callers get a snapshot read
 * back from the stores. The GitHub calls build on the stored device key through
 * require_github_client.
 */
#include "sync/sync.hpp"

#include "env/env.hpp"
#include "git/auth.hpp"
#include "state/ui_prefs.hpp"
#include "storage/legacy_kv.hpp"
#include "storage/secrets.hpp"
#include "storage/store.hpp"
#include "sync/server_url.hpp"
#include "utils/text.hpp"

namespace ravlin::sync {

namespace secrets = storage::secrets;
namespace legacy_kv = storage::legacy_kv;
using shared_types::AuthAccount;
using shared_types::AuthStatus;

std::string_view built_in_server_url() { return kBuiltInServerUrl; }

std::string device_name(const platform::AppHandle& app) {
  auto host = state::ui_prefs::host_attr(app);
  if (host && !host->empty()) return *host;
  return std::string(kDefaultDeviceName);
}

Result<std::string> server_url(const platform::AppHandle& app) {
  auto stored = TRY(legacy_kv::get_legacy_string(app, kServerUrlKey));
  if (stored) return std::move(*stored);
  return std::string(built_in_server_url());
}

Result<AuthStatus> set_server_url(const platform::AppHandle& app, std::string_view url) {
  std::string text(utils::trim_unicode(url));
  if (text.empty()) return fail("Server URL cannot be empty");
  if (!text.starts_with("http://") && !text.starts_with("https://")) {
    return fail("Server URL must start with http:// or https://");
  }
  while (text.ends_with('/')) text.pop_back();
  // The password and the signing secret travel to this address.
  if (!git::auth::is_token_safe_url(text)) return fail("Server URL must use https:// (http:// only for this machine)");
  // What is stored is the trimmed text without trailing slashes, not the caller's input.
  TRY_VOID(legacy_kv::set_legacy_string(app, kServerUrlKey, text));
  return status(app);
}

Result<void> persist_web_session(const platform::AppHandle& app, const WebSession& session) {
  TRY_VOID(secrets::set_secret_pref(app, secrets::kRavlinDeviceApiKey, session.api_key));
  TRY_VOID(legacy_kv::set_legacy_string(app, "webAccountId", session.account_id));
  return legacy_kv::set_legacy_string(app, "webAccountEmail", session.email);
}

Result<SyncCredentials> require_credentials(const platform::AppHandle& app) {
  auto account = TRY(storage::store::get_sync_account(app));
  if (!account) return fail(std::string(kNotSignedIn));
  auto secret = TRY(secrets::get_secret_pref(app, secrets::kRavlinSyncSecret));
  // A missing secret gives the same message as a missing account, since neither can sign a request
  // alone.
  if (!secret) return fail(std::string(kNotSignedIn));
  return SyncCredentials{std::move(account->account_id), std::move(account->key_id), std::move(*secret)};
}

Result<AuthStatus> status(const platform::AppHandle& app) {
  AuthStatus out;
  out.server_url = TRY(server_url(app));
  auto web = TRY(storage::store::get_web_account(app));
  auto device_key = TRY(secrets::get_secret_pref(app, secrets::kRavlinDeviceApiKey));
  // A web account without its key falls through to the sync account below.
  if (web && device_key) {
    const AuthAccount account{web->account_id, web->email};
    out.signed_in = true;
    out.account = account;
    out.web_account = account;
    // An unreadable web server address only turns this flag off; the snapshot itself still
    // succeeds.
    out.github_ready = env::web_server_url().has_value();
    // Returns before the sync account is looked at, so `key_id` stays unset even if one is stored.
    return out;
  }
  auto sync_account = TRY(storage::store::get_sync_account(app));
  auto secret = TRY(secrets::get_secret_pref(app, secrets::kRavlinSyncSecret));
  if (sync_account && secret) {
    out.signed_in = true;
    out.account = AuthAccount{sync_account->account_id, sync_account->email};
    out.key_id = sync_account->key_id;
  }
  // Reached with a web account only when its device key is missing. The account is still shown,
  // but does not make the device signed in.
  if (web) out.web_account = AuthAccount{web->account_id, web->email};
  out.github_ready = TRY(storage::store::github_ready(app));
  return out;
}

Result<AuthStatus> sign_out(const platform::AppHandle& app) {
  // Secrets go before identities: once both are gone, status cannot report a sign-in, even if
  // deleting a later key fails.
  TRY_VOID(secrets::delete_secret_pref(app, secrets::kRavlinSyncSecret));
  TRY_VOID(secrets::delete_secret_pref(app, secrets::kRavlinDeviceApiKey));
  for (std::string_view key : {"webAccountId", "webAccountEmail", "syncAccountId", "syncAccountEmail", "syncKeyId"}) {
    TRY_VOID(legacy_kv::delete_legacy_key(app, key));
  }
  return status(app);
}

Result<github_client::GithubClient> require_github_client(const platform::AppHandle& app) {
  auto key = TRY(secrets::get_secret_pref(app, secrets::kRavlinDeviceApiKey));
  // Checked before the address, so a user who is not signed in sees this message first.
  if (!key) return fail("Create or sign in to your ravlin account below, then connect GitHub");
  const std::string url = TRY(env::web_server_url());
  return github_client::GithubClient::create(url, std::move(*key));
}

Result<github_client::GithubCloneToken> github_clone_token(const platform::AppHandle& app, std::string_view owner,
                                                           std::string_view repo) {
  auto client = TRY(require_github_client(app));
  // Needs only the device key; the sync credentials play no part.
  return client.clone_token(owner, repo);
}

}  // namespace ravlin::sync
