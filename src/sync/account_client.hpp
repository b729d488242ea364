#pragma once
// The client of the web server's account calls under "/api/auth/": e-mail
// sign-in, sign-up, the one-time code sent by e-mail and its sign-in, and the
// creation of a device API key. A client lives for one exchange; its cookie
// store keeps the session cookie of the sign-in reply for the key creation
// that follows on the same client. Every request is a POST with a JSON body
// and "Origin" set to the web server's origin; none carries "x-api-key".

#include <string>
#include <string_view>

#include "http_client/client.hpp"
#include "platform/app.hpp"
#include "shared_types/account.hpp"
#include "sync/sync.hpp"
#include "utils/error.hpp"

namespace ravlin::sync::account_client {

// The status rule of the product's servers (transport.hpp).
Result<http_client::Response> error_for_status(http_client::Response response);

// The ASCII serialisation of the URL's origin, or "invalid web server URL:
// {}" (the text) with the parser's message as its cause.
Result<std::string> web_origin(std::string_view url);

class AccountClient {
 public:
  // Fails on a URL whose origin cannot be read, or that is neither https nor
  // plain http to this machine (a password is about to travel).
  static Result<AccountClient> create(std::string_view web_server_url);

  const std::string& base_url() const { return base_url_; }
  const std::string& origin() const { return origin_; }

  // The account of the e-mail sign-in, then a new device key on the same
  // session.
  Result<WebSession> sign_in_and_mint_key(std::string_view email, std::string_view password,
                                          std::string_view device_name) const;
  Result<WebSession> sign_up_and_mint_key(std::string_view name, std::string_view email, std::string_view password,
                                          std::string_view device_name) const;
  Result<void> send_sign_in_otp(std::string_view email) const;
  Result<WebSession> sign_in_otp_and_mint_key(std::string_view email, std::string_view otp, std::string_view name,
                                              std::string_view device_name) const;
  // A new device key named `name`, authorised only by the session cookie
  // that an earlier sign-in on this client received.
  Result<std::string> mint_api_key(std::string_view name) const;

 private:
  AccountClient(std::string base_url, std::string origin);
  Result<http_client::Response> post(std::string_view path, std::string body, std::string_view failure) const;
  Result<WebSession> mint_for(const shared_types::AuthAccount& user, std::string_view device_name) const;

  std::string base_url_;
  std::string origin_;
  http_client::Client http_;
};

// The four exchanges behind the procedures; each signs in afresh on its own
// client and stores the device key and the web account only after both the
// sign-in and the key creation succeeded. They return the account snapshot.
Result<shared_types::AuthStatus> sign_in_web(const platform::AppHandle& app, std::string_view email,
                                             std::string_view password);
Result<shared_types::AuthStatus> sign_up_web(const platform::AppHandle& app, std::string_view name,
                                             std::string_view email, std::string_view password);
Result<void> send_otp(const platform::AppHandle& app, std::string_view email);
Result<shared_types::AuthStatus> verify_otp(const platform::AppHandle& app, std::string_view email,
                                            std::string_view code, std::string_view name);

}  // namespace ravlin::sync::account_client
