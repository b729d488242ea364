#pragma once
// The account and sync commands: the device's sign-in state, the sync
// server address, the sync-server sign-in (with the web sign-in for a device
// key as a side step), the web-account sign-ins, sign-out, and the three
// exchanges with the sync server (its status, a push of the HEAD commit, the
// commit it holds). The work is done by the account and sync services; these
// bodies report their failures under the command's name. The twin
// procedures call the same functions.

#include <string_view>

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "shared_types/account.hpp"

namespace ravlin::commands::account {

// `account_status`.
Result<shared_types::AuthStatus> account_status(const platform::AppHandle& app);
// `account_set_server_url`.
Result<shared_types::AuthStatus> account_set_server_url(const platform::AppHandle& app, std::string_view url);
// `account_sign_in`: the sync server, then (best effort) the web server.
Result<shared_types::AuthStatus> account_sign_in(const platform::AppHandle& app, std::string_view email,
                                                 std::string_view password);
// `account_sign_out`: forgets every stored credential; sends nothing.
Result<shared_types::AuthStatus> account_sign_out(const platform::AppHandle& app);

// `account_sign_in_web`.
Result<shared_types::AuthStatus> account_sign_in_web(const platform::AppHandle& app, std::string_view email,
                                                     std::string_view password);
// `account_sign_up_web`.
Result<shared_types::AuthStatus> account_sign_up_web(const platform::AppHandle& app, std::string_view name,
                                                     std::string_view email, std::string_view password);
// `account_send_otp`: the web server mails a one-time code; nothing is stored.
Result<void> account_send_otp(const platform::AppHandle& app, std::string_view email);
// `account_verify_otp`.
Result<shared_types::AuthStatus> account_verify_otp(const platform::AppHandle& app, std::string_view email,
                                                    std::string_view otp, std::string_view name);

// `sync_status`: what the sync server holds for the account.
Result<shared_types::SyncRemoteStatus> sync_status(const platform::AppHandle& app);
// `sync_push`: reports the configuration repository's HEAD commit.
Result<shared_types::SyncResult> sync_push(const platform::AppHandle& app);
// `sync_pull`: the commit the server holds; changes nothing here.
Result<shared_types::SyncResult> sync_pull(const platform::AppHandle& app);

}  // namespace ravlin::commands::account
