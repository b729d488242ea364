#pragma once
// The account state of this device and the small operations around it. The
// identities and the sync server address live in the key-value file, the
// two secrets (the sync signing secret and the device API key) in the secret
// store; nothing here logs or returns a secret except to the client that
// signs or authenticates with it.
//
//   "syncServerUrl"                                     set_server_url
//   "syncAccountId", "syncAccountEmail", "syncKeyId"    sync sign-in (client.hpp)
//   secret ravlinSyncSecret                             sync sign-in
//   "webAccountId", "webAccountEmail"                   persist_web_session
//   secret ravlinDeviceApiKey                           persist_web_session

#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "shared_types/account.hpp"
#include "shared_types/github.hpp"
#include "sync/github_client.hpp"
#include "utils/error.hpp"

namespace ravlin::sync {

inline constexpr std::string_view kDefaultDeviceName = "ravlin-desktop";
inline constexpr std::string_view kServerUrlKey = "syncServerUrl";
inline constexpr std::string_view kNotSignedIn = "Not signed in to a ravlin account";

// The sync server the build names (a build setting), used while the user has
// chosen none.
std::string_view built_in_server_url();

// The result of a successful web sign-in. The key is a secret: this record
// is never logged.
struct WebSession {
  std::string api_key;
  std::string account_id;
  std::string email;
};

// What signs a sync request. The secret is never logged.
struct SyncCredentials {
  std::string account_id;
  std::string key_id;
  std::string secret;
};

// The host attribute of the global preferences when it is set and not
// empty (a text of spaces is used as it is); otherwise "ravlin-desktop".
std::string device_name(const platform::AppHandle& app);

// The stored "syncServerUrl", else the built-in address.
Result<std::string> server_url(const platform::AppHandle& app);

// Trims the text; "Server URL cannot be empty" when nothing is left; it must
// begin with "http://" or "https://" (lower case) or fails with "Server URL
// must start with http:// or https://", and plain http is taken only for
// this machine ("Server URL must use https:// (http:// only for this
// machine)"); every trailing "/" goes; stores it and returns the snapshot.
Result<shared_types::AuthStatus> set_server_url(const platform::AppHandle& app, std::string_view url);

// Stores the device key, then "webAccountId", then "webAccountEmail"; the
// first failing write stops it (earlier writes stay).
Result<void> persist_web_session(const platform::AppHandle& app, const WebSession& session);

// The stored sync account and its secret, or "Not signed in to a ravlin
// account" when either is missing; a store error as it is.
Result<SyncCredentials> require_credentials(const platform::AppHandle& app);

// The account snapshot shown to the user (never with a secret in it). A web
// account with its device key counts first; otherwise the sync account with
// its secret.
Result<shared_types::AuthStatus> status(const platform::AppHandle& app);

// Deletes both secrets, then the web and sync account keys, in that order,
// stopping at the first failure; the chosen server address stays. Returns
// the snapshot.
Result<shared_types::AuthStatus> sign_out(const platform::AppHandle& app);

// The client for the signed-in GitHub calls: the stored device key ("Create
// or sign in to your ravlin account below, then connect GitHub" when there is
// none) and the web server address.
Result<github_client::GithubClient> require_github_client(const platform::AppHandle& app);

// A short-lived token for cloning one repository through the web server's
// GitHub App installation.
Result<github_client::GithubCloneToken> github_clone_token(const platform::AppHandle& app, std::string_view owner,
                                                           std::string_view repo);

}  // namespace ravlin::sync
