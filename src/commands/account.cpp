/*
 * Forwards each account and sync request to a single service call and passes the outcome through
 * `captured` together with the command's own name. Nothing is stored or checked here, so argument
 * validation, credentials and network traffic belong to the services. Calls on `sync` handle the
 * sign-in state, server address and sign-out, those on `sync::client` talk to the sync server, and
 * those on `sync::account_client` to the web account.
 */
#include "commands/account.hpp"

#include "commands/helpers.hpp"
#include "sync/account_client.hpp"
#include "sync/client.hpp"
#include "sync/sync.hpp"

namespace ravlin::commands::account {

using helpers::captured;

// The literal given to captured must match the command, since failures are reported under it; a
// body copied with its old literal would blame another command.
Result<shared_types::AuthStatus> account_status(const platform::AppHandle& app) {
  return captured("account_status", sync::status(app));
}

Result<shared_types::AuthStatus> account_set_server_url(const platform::AppHandle& app, std::string_view url) {
  return captured("account_set_server_url", sync::set_server_url(app, url));
}

Result<shared_types::AuthStatus> account_sign_in(const platform::AppHandle& app, std::string_view email,
                                                 std::string_view password) {
  return captured("account_sign_in", sync::client::sign_in(app, email, password));
}

Result<shared_types::AuthStatus> account_sign_out(const platform::AppHandle& app) {
  return captured("account_sign_out", sync::sign_out(app));
}

Result<shared_types::AuthStatus> account_sign_in_web(const platform::AppHandle& app, std::string_view email,
                                                     std::string_view password) {
  return captured("account_sign_in_web", sync::account_client::sign_in_web(app, email, password));
}

// All four arguments after the handle's share one type, so the compiler cannot notice a swap; the
// order is name, email, password.
Result<shared_types::AuthStatus> account_sign_up_web(const platform::AppHandle& app, std::string_view name,
                                                     std::string_view email, std::string_view password) {
  return captured("account_sign_up_web", sync::account_client::sign_up_web(app, name, email, password));
}

Result<void> account_send_otp(const platform::AppHandle& app, std::string_view email) {
  return captured("account_send_otp", sync::account_client::send_otp(app, email));
}

// Here the name comes last, unlike in account_sign_up_web, where it leads.
Result<shared_types::AuthStatus> account_verify_otp(const platform::AppHandle& app, std::string_view email,
                                                    std::string_view otp, std::string_view name) {
  return captured("account_verify_otp", sync::account_client::verify_otp(app, email, otp, name));
}

Result<shared_types::SyncRemoteStatus> sync_status(const platform::AppHandle& app) {
  return captured("sync_status", sync::client::remote_status(app));
}

Result<shared_types::SyncResult> sync_push(const platform::AppHandle& app) {
  return captured("sync_push", sync::client::push(app));
}

Result<shared_types::SyncResult> sync_pull(const platform::AppHandle& app) {
  return captured("sync_pull", sync::client::pull(app));
}

}  // namespace ravlin::commands::account
