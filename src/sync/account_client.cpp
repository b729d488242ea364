/*
 * Signs a user in to the web server and turns that session into a device key the application can
 * store. The free functions at the end check the input, build a client for the configured server,
 * run one exchange and, except for send_otp, persist the session and return the status. Inside the
 * client every exchange goes through post, and the three sign-in variants then meet in mint_for.
 * The sign-in and the key creation must run on the same AccountClient in that order, since they
 * share its cookie store.
 */
#include "sync/account_client.hpp"

#include "env/env.hpp"
#include "http_client/url.hpp"
#include "sync/transport.hpp"
#include "utils/text.hpp"
#include "wire/record.hpp"

namespace ravlin::sync::account_client {

using shared_types::AuthAccount;

namespace {

struct SignInRequest {
  std::string email;
  std::string password;
};
struct SignUpRequest {
  std::string name;
  std::string email;
  std::string password;
};
// The type names the purpose of the code; send_sign_in_otp passes "sign-in".
struct SendOtpRequest {
  std::string email;
  std::string type;
};
struct SignInOtpRequest {
  std::string email;
  std::string otp;
  std::string name;
};
struct CreateApiKeyRequest {
  std::string name;
};
// Read from the replies of password sign-in, sign-up and code sign-in alike; only the user object
// is taken from them.
struct SignInResponse {
  AuthAccount user;
};
struct CreateApiKeyResponse {
  std::string key;
};

using wire::field;

// Each wire_info overload is selected by its Tag argument and ties the members to their JSON
// names. The static record is built on the first call and returned by reference afterwards. Fields
// that hold a secret (the passwords, the one-time code and the new key) carry the redacted mark,
// and a new secret field needs it too.
const wire::RecordInfo<SignInRequest>& wire_info(wire::Tag<SignInRequest>) {
  static const auto info = wire::record<SignInRequest>(
      "SignInRequest", "",
      {field<&SignInRequest::email>("email"), field<&SignInRequest::password>("password").redacted()});
  return info;
}
const wire::RecordInfo<SignUpRequest>& wire_info(wire::Tag<SignUpRequest>) {
  static const auto info = wire::record<SignUpRequest>(
      "SignUpRequest", "",
      {field<&SignUpRequest::name>("name"), field<&SignUpRequest::email>("email"),
       field<&SignUpRequest::password>("password").redacted()});
  return info;
}
const wire::RecordInfo<SendOtpRequest>& wire_info(wire::Tag<SendOtpRequest>) {
  static const auto info = wire::record<SendOtpRequest>(
      "SendOtpRequest", "", {field<&SendOtpRequest::email>("email"), field<&SendOtpRequest::type>("type")});
  return info;
}
const wire::RecordInfo<SignInOtpRequest>& wire_info(wire::Tag<SignInOtpRequest>) {
  static const auto info = wire::record<SignInOtpRequest>(
      "SignInOtpRequest", "",
      {field<&SignInOtpRequest::email>("email"), field<&SignInOtpRequest::otp>("otp").redacted(),
       field<&SignInOtpRequest::name>("name")});
  return info;
}
const wire::RecordInfo<CreateApiKeyRequest>& wire_info(wire::Tag<CreateApiKeyRequest>) {
  static const auto info = wire::record<CreateApiKeyRequest>("CreateApiKeyRequest", "",
                                                             {field<&CreateApiKeyRequest::name>("name")});
  return info;
}
const wire::RecordInfo<SignInResponse>& wire_info(wire::Tag<SignInResponse>) {
  static const auto info = wire::record<SignInResponse>("SignInResponse", "", {field<&SignInResponse::user>("user")});
  return info;
}
const wire::RecordInfo<CreateApiKeyResponse>& wire_info(wire::Tag<CreateApiKeyResponse>) {
  static const auto info = wire::record<CreateApiKeyResponse>("CreateApiKeyResponse", "",
                                                              {field<&CreateApiKeyResponse::key>("key").redacted()});
  return info;
}

std::string trimmed(std::string_view text) { return std::string(utils::trim_unicode(text)); }

// Reads the configured address on each call, so a changed setting takes effect with the next
// exchange.
Result<AccountClient> client_for_current_server() {
  const std::string url = TRY(env::web_server_url());
  return AccountClient::create(url);
}

}  // namespace

Result<http_client::Response> error_for_status(http_client::Response response) {
  return transport::error_for_status(std::move(response));
}

Result<std::string> web_origin(std::string_view url) {
  return with_context(http_client::url::origin(url), fmt::format("invalid web server URL: {}", url));
}

// The cookie store has to be enabled here: without it the session cookie of the sign-in reply
// would be lost and the key creation would arrive without a session.
AccountClient::AccountClient(std::string base_url, std::string origin)
    : base_url_(std::move(base_url)),
      origin_(std::move(origin)),
      http_(http_client::logged_with_builder(http_client::ClientBuilder{}.cookie_store(true))) {}

// Trailing slashes are cut because the request paths begin with "/": a base ending in "//" would
// otherwise yield "///api/auth/...". An empty text passes the loop unchanged and is left to the
// origin parser.
Result<AccountClient> AccountClient::create(std::string_view web_server_url) {
  std::string base(web_server_url);
  while (base.ends_with('/')) base.pop_back();
  // The origin is read before the transport check, so an unreadable URL is answered with the
  // "invalid web server URL" text.
  std::string origin = TRY(web_origin(base));
  TRY_VOID(transport::require_secure(base));
  return AccountClient(std::move(base), std::move(origin));
}

// The failure text is attached only when the request could not be sent or answered. A reply with a
// bad status gets the status rule's own error instead, so callers see two distinct kinds of
// failure.
Result<http_client::Response> AccountClient::post(std::string_view path, std::string body,
                                                  std::string_view failure) const {
  auto request = http_client::Request::post(base_url_ + std::string(path), std::move(body), "application/json");
  request.headers.add("Origin", origin_);
  auto response = TRY_CTX(http_.send(std::move(request)), std::string(failure));
  return error_for_status(std::move(response));
}

Result<std::string> AccountClient::mint_api_key(std::string_view name) const {
  auto response = TRY(post("/api/auth/api-key/create", wire::to_text(CreateApiKeyRequest{std::string(name)}),
                           "api-key create request failed"));
  // A reply that does not parse is an error even though the server may already have created the
  // key.
  auto reply = TRY(
      with_context(wire::from_text<CreateApiKeyResponse>(response.body), "invalid api-key create response"));
  return std::move(reply.key);
}

// The id and e-mail of the session come from the server's reply, not from what the user typed, so
// the stored account matches the server's record.
Result<WebSession> AccountClient::mint_for(const AuthAccount& user, std::string_view device_name) const {
  std::string key = TRY(mint_api_key(device_name));
  return WebSession{std::move(key), user.id, user.email};
}

Result<WebSession> AccountClient::sign_in_and_mint_key(std::string_view email, std::string_view password,
                                                       std::string_view device_name) const {
  auto response = TRY(post("/api/auth/sign-in/email",
                           wire::to_text(SignInRequest{std::string(email), std::string(password)}),
                           "sign-in request failed"));
  auto reply = TRY(with_context(wire::from_text<SignInResponse>(response.body), "invalid sign-in response"));
  return mint_for(reply.user, device_name);
}

Result<WebSession> AccountClient::sign_up_and_mint_key(std::string_view name, std::string_view email,
                                                       std::string_view password, std::string_view device_name) const {
  auto response = TRY(post("/api/auth/sign-up/email",
                           wire::to_text(SignUpRequest{std::string(name), std::string(email), std::string(password)}),
                           "sign-up request failed"));
  auto reply = TRY(with_context(wire::from_text<SignInResponse>(response.body), "invalid sign-up response"));
  return mint_for(reply.user, device_name);
}

// Only success matters here; the reply's body is dropped, and no session or key results from this
// call.
Result<void> AccountClient::send_sign_in_otp(std::string_view email) const {
  TRY_VOID(post("/api/auth/email-otp/send-verification-otp",
                wire::to_text(SendOtpRequest{std::string(email), "sign-in"}), "send OTP request failed"));
  return {};
}

// The name travels with the code, unlike in the password sign-in, which sends only the e-mail and
// the password.
Result<WebSession> AccountClient::sign_in_otp_and_mint_key(std::string_view email, std::string_view otp,
                                                           std::string_view name, std::string_view device_name) const {
  auto response = TRY(post("/api/auth/sign-in/email-otp",
                           wire::to_text(SignInOtpRequest{std::string(email), std::string(otp), std::string(name)}),
                           "OTP sign-in request failed"));
  auto reply = TRY(with_context(wire::from_text<SignInResponse>(response.body), "invalid OTP sign-in response"));
  return mint_for(reply.user, device_name);
}

// ---------------------------------------------------------------------------
// Exchanges

Result<shared_types::AuthStatus> sign_in_web(const platform::AppHandle& app, std::string_view email,
                                             std::string_view password) {
  // The e-mail is trimmed but the password is not, since spaces may be part of it: a password of
  // three spaces passes this check and is sent as typed.
  const std::string address = trimmed(email);
  if (address.empty() || password.empty()) return fail("Email and password are required");
  auto client = TRY(client_for_current_server());
  const std::string device = device_name(app);
  auto session = TRY(client.sign_in_and_mint_key(address, password, device));
  // The session is stored before the status is read, so the returned snapshot is taken with the
  // new account in place. If storing fails, the caller gets that error and no snapshot.
  TRY_VOID(persist_web_session(app, session));
  return status(app);
}

Result<shared_types::AuthStatus> sign_up_web(const platform::AppHandle& app, std::string_view name,
                                             std::string_view email, std::string_view password) {
  const std::string who = trimmed(name);
  const std::string address = trimmed(email);
  // Name and e-mail are tested after trimming, so a name of blanks is refused here, before any
  // client is built.
  if (password.empty() || who.empty() || address.empty()) return fail("Name, email, and password are required");
  // Counted in characters, not bytes.
  std::size_t characters = 0;
  // In UTF-8 each byte of the form 10xxxxxx continues a character, so only the other bytes are
  // counted. "passé12" has 8 bytes, but the second byte of "é" (0xA9) is skipped, which gives 7
  // characters and a refusal below.
  for (unsigned char c : password)
    if ((c & 0xC0) != 0x80) ++characters;
  if (characters < 8) return fail("Password must be at least 8 characters");
  auto client = TRY(client_for_current_server());
  const std::string device = device_name(app);
  auto session = TRY(client.sign_up_and_mint_key(who, address, password, device));
  TRY_VOID(persist_web_session(app, session));
  return status(app);
}

// The application handle is unnamed because nothing is stored at this step; the client and any
// cookies it received end with the call. verify_otp therefore starts on a new client and needs the
// e-mail again.
Result<void> send_otp(const platform::AppHandle&, std::string_view email) {
  const std::string address = trimmed(email);
  if (address.empty()) return fail("Email is required");
  auto client = TRY(client_for_current_server());
  return client.send_sign_in_otp(address);
}

Result<shared_types::AuthStatus> verify_otp(const platform::AppHandle& app, std::string_view email,
                                            std::string_view code, std::string_view name) {
  const std::string address = trimmed(email);
  // The code is trimmed as well, so one pasted as " 123456 " is sent as "123456".
  const std::string otp = trimmed(code);
  const std::string who = trimmed(name);
  if (address.empty() || otp.empty() || who.empty()) return fail("Email, code, and name are required");
  auto client = TRY(client_for_current_server());
  const std::string device = device_name(app);
  auto session = TRY(client.sign_in_otp_and_mint_key(address, otp, who, device));
  TRY_VOID(persist_web_session(app, session));
  return status(app);
}

}  // namespace ravlin::sync::account_client
