/*
 * Wires the account procedures to the functions of commands::account. A call arrives as one of the
 * input records, decoded through its wire_info; the handler passes the fields on together with
 * ctx.app and gives the command's result to helpers::answer_twin under the procedure's full key.
 * The handlers keep no state of their own: what they read or change lies behind ctx.app.
 */
#include "orpc/account.hpp"

#include "commands/account.hpp"
#include "orpc/helpers.hpp"

namespace ravlin::orpc::account {

namespace cmd = commands::account;

// The description is a function-local static: it is built on the first call, under the language's
// thread-safe initialisation, and the returned reference stays valid afterwards. The tag is
// unnamed and unread; its type alone picks the overload.
const wire::RecordInfo<SignInInput>& wire_info(wire::Tag<SignInInput>) {
  using S = SignInInput;
  static const auto info = wire::record<S>("SignInInput", "",
                                           {wire::field<&S::email>("email"), wire::field<&S::password>("password")});
  return info;
}

const wire::RecordInfo<SendOtpInput>& wire_info(wire::Tag<SendOtpInput>) {
  using S = SendOtpInput;
  static const auto info = wire::record<S>("SendOtpInput", "", {wire::field<&S::email>("email")});
  return info;
}

const wire::RecordInfo<SignUpWebInput>& wire_info(wire::Tag<SignUpWebInput>) {
  using S = SignUpWebInput;
  static const auto info = wire::record<S>(
      "SignUpWebInput", "",
      {wire::field<&S::name>("name"), wire::field<&S::email>("email"), wire::field<&S::password>("password")});
  return info;
}

const wire::RecordInfo<VerifyOtpInput>& wire_info(wire::Tag<VerifyOtpInput>) {
  using S = VerifyOtpInput;
  static const auto info = wire::record<S>(
      "VerifyOtpInput", "",
      {wire::field<&S::email>("email"), wire::field<&S::otp>("otp"), wire::field<&S::name>("name")});
  return info;
}

const wire::RecordInfo<SetServerUrlInput>& wire_info(wire::Tag<SetServerUrlInput>) {
  using S = SetServerUrlInput;
  static const auto info = wire::record<S>("SetServerUrlInput", "", {wire::field<&S::url>("url")});
  return info;
}

Router routes() {
  using shared_types::AuthStatus;
  Router r;
  // Registered under the bare name, while answer_twin gets the full key, because the group is
  // nested under "account" later. The two spellings must be kept in step by hand.
  r.add("status", procedure([](const OrpcCtx& ctx) -> HandlerResult<AuthStatus> {
          return helpers::answer_twin("account.status", cmd::account_status(ctx.app));
        }));
  r.add("signIn", procedure<SignInInput>([](const OrpcCtx& ctx, SignInInput in) -> HandlerResult<AuthStatus> {
          return helpers::answer_twin("account.signIn", cmd::account_sign_in(ctx.app, in.email, in.password));
        }));
  // Shares SignInInput with signIn, so a change to that record changes the input of both
  // procedures.
  r.add("signInWeb", procedure<SignInInput>([](const OrpcCtx& ctx, SignInInput in) -> HandlerResult<AuthStatus> {
          return helpers::answer_twin("account.signInWeb", cmd::account_sign_in_web(ctx.app, in.email, in.password));
        }));
  r.add("signUpWeb", procedure<SignUpWebInput>([](const OrpcCtx& ctx, SignUpWebInput in) -> HandlerResult<AuthStatus> {
          return helpers::answer_twin("account.signUpWeb",
                                      cmd::account_sign_up_web(ctx.app, in.name, in.email, in.password));
        }));
  // The one procedure here whose success carries no value; the others answer an AuthStatus.
  r.add("sendOtp", procedure<SendOtpInput>([](const OrpcCtx& ctx, SendOtpInput in) -> HandlerResult<void> {
          return helpers::answer_twin("account.sendOtp", cmd::account_send_otp(ctx.app, in.email));
        }));
  r.add("verifyOtp", procedure<VerifyOtpInput>([](const OrpcCtx& ctx, VerifyOtpInput in) -> HandlerResult<AuthStatus> {
          // All three fields are strings, so the compiler would not notice a swapped order.
          return helpers::answer_twin("account.verifyOtp", cmd::account_verify_otp(ctx.app, in.email, in.otp, in.name));
        }));
  r.add("signOut", procedure([](const OrpcCtx& ctx) -> HandlerResult<AuthStatus> {
          return helpers::answer_twin("account.signOut", cmd::account_sign_out(ctx.app));
        }));
  r.add("setServerUrl",
        procedure<SetServerUrlInput>([](const OrpcCtx& ctx, SetServerUrlInput in) -> HandlerResult<AuthStatus> {
          return helpers::answer_twin("account.setServerUrl", cmd::account_set_server_url(ctx.app, in.url));
        }));
  return r;
}

}  // namespace ravlin::orpc::account
