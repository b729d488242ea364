/*
 * Binds the account and sync commands to the functions that carry them out. Each handler reads its
 * arguments by key, passes them with the app handle to the account function and wraps the result
 * as a reply. A required argument that cannot be read ends the handler at its TRY, so the account
 * function is never called with partial input.
 */
#include "commands/account.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_account(CommandTable& table) {
  table.add({"account_status", Mode::Async, "account.status"},
            [](const Call& call) { return reply(account::account_status(call.app)); });
  // The Reply return type is spelled out where a handler uses TRY, since an early error return and
  // the final reply must agree on one type.
  table.add({"account_set_server_url", Mode::Async, "account.setServerUrl"}, [](const Call& call) -> Reply {
    auto url = TRY(call.args.required<std::string>("url"));
    return reply(account::account_set_server_url(call.app, url));
  });
  // Email is read before password, so when both are missing the error is the one for email.
  table.add({"account_sign_in", Mode::Async, "account.signIn"}, [](const Call& call) -> Reply {
    auto email = TRY(call.args.required<std::string>("email"));
    auto password = TRY(call.args.required<std::string>("password"));
    return reply(account::account_sign_in(call.app, email, password));
  });
  table.add({"account_sign_out", Mode::Async, "account.signOut"},
            [](const Call& call) { return reply(account::account_sign_out(call.app)); });
  table.add({"account_sign_in_web", Mode::Async, "account.signInWeb"}, [](const Call& call) -> Reply {
    auto email = TRY(call.args.required<std::string>("email"));
    auto password = TRY(call.args.required<std::string>("password"));
    return reply(account::account_sign_in_web(call.app, email, password));
  });
  // All three arguments are plain strings, so the compiler cannot notice a swap. The order in the
  // call must stay name, email, password.
  table.add({"account_sign_up_web", Mode::Async, "account.signUpWeb"}, [](const Call& call) -> Reply {
    auto name = TRY(call.args.required<std::string>("name"));
    auto email = TRY(call.args.required<std::string>("email"));
    auto password = TRY(call.args.required<std::string>("password"));
    return reply(account::account_sign_up_web(call.app, name, email, password));
  });
  table.add({"account_send_otp", Mode::Async, "account.sendOtp"}, [](const Call& call) -> Reply {
    auto email = TRY(call.args.required<std::string>("email"));
    return reply(account::account_send_otp(call.app, email));
  });
  // Here name comes last, unlike in account_sign_up_web where it comes first. It is required too,
  // so a request with just email and otp fails before anything is verified.
  table.add({"account_verify_otp", Mode::Async, "account.verifyOtp"}, [](const Call& call) -> Reply {
    auto email = TRY(call.args.required<std::string>("email"));
    auto otp = TRY(call.args.required<std::string>("otp"));
    auto name = TRY(call.args.required<std::string>("name"));
    return reply(account::account_verify_otp(call.app, email, otp, name));
  });
  table.add({"sync_status", Mode::Async, "sync.status"},
            [](const Call& call) { return reply(account::sync_status(call.app)); });
  table.add({"sync_push", Mode::Async, "sync.push"},
            [](const Call& call) { return reply(account::sync_push(call.app)); });
  table.add({"sync_pull", Mode::Async, "sync.pull"},
            [](const Call& call) { return reply(account::sync_pull(call.app)); });
}

}  // namespace ravlin::commands::table
