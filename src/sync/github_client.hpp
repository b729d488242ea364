#pragma once
// The client of the web server's GitHub broker under "/api/auth/github/".
// The application never talks to GitHub itself: the web server holds the
// GitHub App installation. Two kinds of client, both made per call:
//   - GithubBootstrapClient: the GitHub-first sign-up (start, then status
//     polling with the flow's state token); no key;
//   - GithubClient: calls for a signed-in device, with the device API key in
//     "x-api-key".
// Every request carries "Origin" with the web server's origin. The state
// token and the keys never reach a log line (the request log hides the
// query's "state" value).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/client.hpp"
#include "platform/app.hpp"
#include "shared_types/account.hpp"
#include "shared_types/github.hpp"
#include "utils/error.hpp"
#include "wire/json.hpp"
#include "wire/record.hpp"

namespace ravlin::sync::github_client {

// The status rule of the product's servers (transport.hpp).
Result<http_client::Response> error_for_status(http_client::Response response);

// The ASCII serialisation of the URL's origin, or "invalid web server URL:
// {}" (the text) with the parser's message as its cause.
Result<std::string> web_origin(std::string_view url);

// Reply of the clone-token call. The token is a secret: never logged.
struct GithubCloneToken {
  std::string token;
  std::string clone_url;
  std::string expires_at;
  bool operator==(const GithubCloneToken&) const = default;
};
const wire::RecordInfo<GithubCloneToken>& wire_info(wire::Tag<GithubCloneToken>);

// A bootstrap status reply as read: the public status and the device key
// minted for this device, if the reply carried one (never shown).
struct GithubBootstrapPoll {
  shared_types::GithubBootstrapStatus status;
  std::optional<std::string> api_key;
};

class GithubClient {
 public:
  // Fails on a URL whose origin cannot be read, or that is neither https nor
  // plain http to this machine.
  static Result<GithubClient> create(std::string_view web_server_url, std::string api_key);

  const std::string& base_url() const { return base_url_; }
  const std::string& origin() const { return origin_; }

  // Adds "x-api-key" with the device key, then "Origin".
  http_client::Request authed(http_client::Request request) const;

  Result<shared_types::GithubConnectStart> connect_start() const;
  Result<shared_types::GithubStatus> status() const;
  Result<std::vector<shared_types::GithubRepo>> list_repos() const;
  Result<void> disconnect() const;
  Result<GithubCloneToken> clone_token(std::string_view owner, std::string_view repo) const;

 private:
  GithubClient(std::string base_url, std::string origin, std::string api_key);
  Result<http_client::Response> call(http_client::Request request, std::string_view failure) const;

  std::string base_url_;
  std::string origin_;
  std::string api_key_;
  http_client::Client http_;
};

class GithubBootstrapClient {
 public:
  static Result<GithubBootstrapClient> create(std::string_view web_server_url);

  const std::string& base_url() const { return base_url_; }

  Result<shared_types::GithubConnectStart> start() const;
  // The status reply's text for the (trimmed, non-empty) state token.
  Result<std::string> status_body(std::string_view state) const;

 private:
  GithubBootstrapClient(std::string base_url, std::string origin);

  std::string base_url_;
  std::string origin_;
  http_client::Client http_;
};

// Reads a bootstrap status reply into its state, account and key. Errors:
// "invalid github bootstrap/status response: {}" (the body after
// redact_bootstrap_body; the parse error as cause), "github
// bootstrap/status error: {}", "unexpected github bootstrap status: {}",
// "server completed github bootstrap without account id and email",
// "server completed github bootstrap without account metadata or device api
// key".
Result<GithubBootstrapPoll> parse_bootstrap_status_body(std::string_view body);

// The body as an error message may show it: JSON with a top-level "apiKey"
// written again compactly (keys sorted) with that value as "[redacted]",
// anything else as it is; then truncate_body.
std::string redact_bootstrap_body(std::string_view body);

// Trimmed; beyond 500 bytes cut back to a character boundary and followed
// by "…".
std::string truncate_body(std::string_view body);

// `installationId`: null or missing is none, an integer in the signed 64-bit
// range is taken, a text of an optional sign and decimal digits is read as
// one; anything else fails.
Result<std::optional<std::int64_t>> deserialize_optional_i64(const std::optional<wire::Value>& value);

// The broker calls behind the procedures. The bootstrap needs no key; a
// completed bootstrap stores the device key and web account it carries.
Result<shared_types::GithubConnectStart> bootstrap_start(const platform::AppHandle& app);
Result<shared_types::GithubBootstrapStatus> bootstrap_status(const platform::AppHandle& app, std::string_view state);
Result<shared_types::GithubConnectStart> connect_start(const platform::AppHandle& app);
Result<shared_types::GithubStatus> status(const platform::AppHandle& app);
Result<std::vector<shared_types::GithubRepo>> list_repos(const platform::AppHandle& app);
Result<void> disconnect(const platform::AppHandle& app);

}  // namespace ravlin::sync::github_client
