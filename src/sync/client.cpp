/*
 * Talks to the sync server for one device: signs it in, then reports or reads commit hashes under
 * a signature. sign_in stores the secret and the account that the other three exchanges load
 * through require_credentials, so it has to succeed first. Each exchange builds its own client
 * with client_for, sends through exchange and parses the returned body. The password sign-in also
 * tries to obtain a web server key, and a failure there leaves the sync sign-in intact.
 */
#include "sync/client.hpp"

#include "env/env.hpp"
#include "git/query.hpp"
#include "logging/log.hpp"
#include "state/config_dir.hpp"
#include "storage/secrets.hpp"
#include "storage/store.hpp"
#include "sync/account_client.hpp"
#include "sync/signing.hpp"
#include "sync/transport.hpp"
#include "utils/text.hpp"
#include "wire/record.hpp"

namespace ravlin::sync::client {

namespace {

constexpr std::string_view kTarget = "ravlin::sync";

struct LoginRequest {
  std::string email;
  std::string password;
  std::string device_name;
};
struct LoginResponse {
  std::string account_id;
  std::string email;
  std::string key_id;
  std::string secret;
};
// The branch is optional and is passed on as git reports it, while the commit hash is required;
// push refuses a repository without one before building this.
struct PushRequest {
  std::string head_commit_hash;
  std::optional<std::string> branch;
  std::string device_name;
};
struct HeadResponse {
  std::optional<std::string> head_commit_hash;
};

using wire::field;

// The JSON names are camelCase while the members are snake_case, so each pair is spelled out;
// renaming a member leaves the wire format alone, changing the quoted name does not.
const wire::RecordInfo<LoginRequest>& wire_info(wire::Tag<LoginRequest>) {
  static const auto info = wire::record<LoginRequest>(
      "LoginRequest", "",
      {field<&LoginRequest::email>("email"), field<&LoginRequest::password>("password").redacted(),
       field<&LoginRequest::device_name>("deviceName")});
  return info;
}
const wire::RecordInfo<LoginResponse>& wire_info(wire::Tag<LoginResponse>) {
  static const auto info = wire::record<LoginResponse>(
      "LoginResponse", "",
      {field<&LoginResponse::account_id>("accountId"), field<&LoginResponse::email>("email"),
       field<&LoginResponse::key_id>("keyId"), field<&LoginResponse::secret>("secret").redacted()});
  return info;
}
const wire::RecordInfo<PushRequest>& wire_info(wire::Tag<PushRequest>) {
  static const auto info = wire::record<PushRequest>(
      "PushRequest", "",
      {field<&PushRequest::head_commit_hash>("headCommitHash"), field<&PushRequest::branch>("branch"),
       field<&PushRequest::device_name>("deviceName")});
  return info;
}
// or_default lets a reply without "headCommitHash" parse, leaving the member empty. push and pull
// both treat that as a valid answer.
const wire::RecordInfo<HeadResponse>& wire_info(wire::Tag<HeadResponse>) {
  static const auto info = wire::record<HeadResponse>(
      "HeadResponse", "", {field<&HeadResponse::head_commit_hash>("headCommitHash").or_default()});
  return info;
}

// The constructor cannot report an error, so the address is checked here, on the trimmed base URL
// that requests will use and before anything is sent.
Result<SyncClient> client_for(const platform::AppHandle& app) {
  const std::string url = TRY(server_url(app));
  SyncClient client(url, app.clock());
  TRY_VOID(transport::require_secure(client.base_url()));
  return client;
}

// Sends the request; a transport failure carries `failure`, a status outside
// 200-299 the status rule's error.
Result<std::string> exchange(const SyncClient& client, http_client::Request request, std::string_view failure) {
  auto response = TRY_CTX(client.http().send(std::move(request)), std::string(failure));
  response = TRY(error_for_status(std::move(response)));
  return std::move(response.body);
}

// The web server's device key for the account just signed in to; each
// failure is one warning and ends this step.
void mint_web_session(const platform::AppHandle& app, std::string_view email, std::string_view password) {
  // The function returns nothing on purpose of its contract: sign_in calls it after its own data
  // is stored, and no outcome here reaches the caller except through the log.
  auto url = env::web_server_url();
  if (!url) {
    logging::warn(kTarget, "github: web origin not configured, skipping api-key mint: {}", url.error());
    return;
  }
  auto account = account_client::AccountClient::create(*url);
  if (!account) {
    logging::warn(kTarget, "github: failed to build account client: {}", account.error());
    return;
  }
  // The same e-mail and password are used against the web server, which issues its key separately
  // from the sync secret.
  auto session = account->sign_in_and_mint_key(email, password, device_name(app));
  if (!session) {
    logging::warn(kTarget, "github: failed to mint device api-key: {}", session.error());
    return;
  }
  if (auto stored = persist_web_session(app, *session); !stored) {
    logging::warn(kTarget, "github: failed to store device api-key: {}", stored.error());
  }
}

}  // namespace

Result<http_client::Response> error_for_status(http_client::Response response) {
  return transport::error_for_status(std::move(response));
}

// The clock is kept as a pointer and not owned, so a clock passed in must outlive the client.
SyncClient::SyncClient(std::string_view base_url, const utils::Clock& clock)
    : base_url_(base_url), clock_(&clock), http_(http_client::logged()) {
  while (base_url_.ends_with('/')) base_url_.pop_back();
}

// The signature covers the method, the path without the base URL, the timestamp and the body. All
// of them must equal what is sent, so a caller must not alter the returned request's method, URL
// path or body; a changed request has to be signed anew.
http_client::Request SyncClient::signed_request(std::string_view method, std::string_view path,
                                                const SyncCredentials& credentials, std::string_view body) const {
  http_client::Request request;
  request.method = std::string(method);
  request.url = base_url_ + std::string(path);
  const std::int64_t timestamp = signing::unix_timestamp(clock_->system_now());
  request.headers.add("Authorization", signing::authorization_header(credentials.key_id, credentials.secret, method,
                                                                     path, timestamp, body));
  request.headers.add("X-Ravlin-Account", credentials.account_id);
  if (!body.empty()) {
    request.headers.add("Content-Type", "application/json");
    request.body = std::string(body);
  }
  return request;
}

Result<shared_types::AuthStatus> sign_in(const platform::AppHandle& app, std::string_view email,
                                         std::string_view password) {
  const std::string address(utils::trim_unicode(email));
  // Checked before the server address is read, so missing input is reported even when the address
  // is unusable. The password is tested untrimmed.
  if (address.empty() || password.empty()) return fail("Email and password are required");
  auto client = TRY(client_for(app));
  const std::string body = wire::to_text(LoginRequest{address, std::string(password), device_name(app)});
  const std::string reply = TRY(
      exchange(client, http_client::Request::post(client.base_url() + "/v1/auth/sessions", body, "application/json"),
               "sign-in request failed"));
  auto login = TRY(with_context(wire::from_text<LoginResponse>(reply), "invalid sign-in response"));

  // The secret is written first; if that fails, the function returns with the account untouched.
  // If the account fails afterwards, the secret is deleted again, so the new secret is not left
  // behind without its account.
  TRY_VOID(storage::secrets::set_secret_pref(app, storage::secrets::kRavlinSyncSecret, login.secret));
  auto stored = storage::store::set_sync_account(app, {login.account_id, login.email, login.key_id});
  if (!stored) {
    // The account's failure is the one answered; the secret goes as far as it can.
    (void)storage::secrets::delete_secret_pref(app, storage::secrets::kRavlinSyncSecret);
    return std::unexpected(stored.error());
  }
  // Reached only when both parts are stored, and before the status is read, so the snapshot is
  // taken after the web step has finished either way.
  mint_web_session(app, address, password);
  return status(app);
}

Result<shared_types::SyncRemoteStatus> remote_status(const platform::AppHandle& app) {
  // Without stored credentials the call ends here, before a client is built.
  const SyncCredentials credentials = TRY(require_credentials(app));
  auto client = TRY(client_for(app));
  const std::string reply = TRY(
      exchange(client, client.signed_request("GET", "/v1/sync/status", credentials, ""), "sync status request failed"));
  return shared_types::read_sync_status_reply(reply);
}

Result<shared_types::SyncResult> push(const platform::AppHandle& app) {
  const SyncCredentials credentials = TRY(require_credentials(app));
  const std::string root = TRY(state::config_dir::get_repo_root(app));
  const shared_types::GitStatus git_status = TRY(git::query::status(root));
  // A fresh repository has no HEAD commit; stopping here also makes the dereference below valid.
  if (!git_status.head_commit_hash) return fail("Nothing to sync: the config repo has no commits yet");
  auto client = TRY(client_for(app));
  // These bytes are both digested and sent.
  const std::string body = wire::to_text(
      PushRequest{*git_status.head_commit_hash, git_status.branch, device_name(app)});
  const std::string reply = TRY(
      exchange(client, client.signed_request("POST", "/v1/sync/push", credentials, body), "sync push request failed"));
  auto head = TRY(with_context(wire::from_text<HeadResponse>(reply), "invalid sync push response"));
  // The server's hash wins when the reply has one; otherwise the hash just sent is returned. A
  // push of "abc" answered by an empty object thus yields "abc".
  return shared_types::SyncResult{true, head.head_commit_hash ? head.head_commit_hash : git_status.head_commit_hash,
                                  "Pushed local configuration to ravlin sync"};
}

Result<shared_types::SyncResult> pull(const platform::AppHandle& app) {
  const SyncCredentials credentials = TRY(require_credentials(app));
  auto client = TRY(client_for(app));
  const std::string reply = TRY(
      exchange(client, client.signed_request("GET", "/v1/sync/pull", credentials, ""), "sync pull request failed"));
  auto head = TRY(with_context(wire::from_text<HeadResponse>(reply), "invalid sync pull response"));
  // Kept when the reply has no hash: an account without a snapshot is a normal result, not an
  // error.
  std::string message = "No server snapshot found for this account yet";
  if (head.head_commit_hash) {
    const std::string& hash = *head.head_commit_hash;
    std::size_t end = 0;
    // Takes at most 8 characters without cutting one in half: each round steps over one byte and
    // then over its UTF-8 continuation bytes. A 40-digit hash ends at 8, a 5-digit one at 5, and
    // an empty one at 0.
    for (int characters = 0; characters < 8 && end < hash.size(); ++characters) {
      do ++end;
      while (end < hash.size() && (static_cast<unsigned char>(hash[end]) & 0xC0) == 0x80);
    }
    message = fmt::format("Server has snapshot {}", hash.substr(0, end));
  }
  // The hash is moved out only now, because the message above was built from a reference to it.
  // The result carries the full hash; only the message is shortened.
  return shared_types::SyncResult{true, std::move(head.head_commit_hash), std::move(message)};
}

}  // namespace ravlin::sync::client
