#pragma once
// The client of the product's sync server: the device reports its
// configuration repository's HEAD commit and reads back the commit the
// server holds for the account. Only commit hashes cross the wire. Every
// exchange after the sign-in is signed (signing.hpp) and names the account
// in "X-Ravlin-Account".
//
//   sign-in         POST /v1/auth/sessions   not signed   {email, password, deviceName}
//   remote status   GET  /v1/sync/status     signed       no body
//   push            POST /v1/sync/push       signed       {headCommitHash, branch, deviceName}
//   pull            GET  /v1/sync/pull       signed       no body

#include <cstdint>
#include <string>
#include <string_view>

#include "http_client/client.hpp"
#include "platform/app.hpp"
#include "shared_types/account.hpp"
#include "sync/sync.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace ravlin::sync::client {

// The status rule of the product's servers (transport.hpp).
Result<http_client::Response> error_for_status(http_client::Response response);

// One client per exchange.
class SyncClient {
 public:
  // Every trailing "/" of the base URL goes. Cannot fail.
  explicit SyncClient(std::string_view base_url, const utils::Clock& clock = utils::real_clock());

  const std::string& base_url() const { return base_url_; }
  const http_client::Client& http() const { return http_; }

  // A request to base URL + path carrying, in this order, "Authorization"
  // (signed at the clock's current second), "X-Ravlin-Account" and, for a
  // body that is not empty, "Content-Type: application/json" with the body.
  http_client::Request signed_request(std::string_view method, std::string_view path,
                                      const SyncCredentials& credentials, std::string_view body) const;

 private:
  std::string base_url_;
  const utils::Clock* clock_;
  http_client::Client http_;
};

// The four exchanges. Each reads the server address, the credentials and
// the device name afresh and refuses an address that is neither https nor
// plain http to this machine.

// Signs in with the e-mail (trimmed) and the password, stores the signing
// secret and the account, then, best effort, signs in to the web server for
// a device key. Returns the account snapshot.
Result<shared_types::AuthStatus> sign_in(const platform::AppHandle& app, std::string_view email,
                                         std::string_view password);
// What the server holds for the account.
Result<shared_types::SyncRemoteStatus> remote_status(const platform::AppHandle& app);
// Reports the repository's HEAD commit and branch.
Result<shared_types::SyncResult> push(const platform::AppHandle& app);
// Reads the commit the server holds; changes nothing here.
Result<shared_types::SyncResult> pull(const platform::AppHandle& app);

}  // namespace ravlin::sync::client
