/*
 * Builds requests to the web server's GitHub endpoints and turns the replies into typed results.
 * Signed-in calls share one path: require_github_client supplies a client holding the stored
 * device key, GithubClient::call adds the headers, sends and checks the status, and a reader
 * parses the body. The bootstrap path has no key yet: bootstrap_status fetches the raw reply,
 * parse_bootstrap_status_body decides its state, and a completed reply that carries a key is saved
 * through persist_web_session. That saved key is what the signed-in calls need, so they fail until
 * one is stored.
 */
#include "sync/github_client.hpp"

#include <charconv>
#include <limits>

#include "env/env.hpp"
#include "http_client/url.hpp"
#include "storage/secrets.hpp"
#include "sync/account_client.hpp"
#include "sync/sync.hpp"
#include "sync/transport.hpp"
#include "utils/text.hpp"
#include "wire/record.hpp"

namespace ravlin::sync::github_client {

using shared_types::AuthAccount;
using shared_types::GithubBootstrapState;
using shared_types::GithubBootstrapStatus;
using shared_types::GithubConnectStart;

namespace {

// Counted in bytes after trimming. The ellipsis that truncate_body appends comes on top of it.
constexpr std::size_t kBodyLimit = 500;

// The broker's bootstrap status reply; every member optional.
struct BootstrapStatusResponse {
  // `status` and `state` are two places for the same progress text; `status` wins when both are
  // present.
  std::optional<std::string> status;
  std::optional<std::string> state;
  bool connected = false;
  std::optional<std::string> login;
  // Kept as a raw value because the id is accepted both as a number and as text;
  // deserialize_optional_i64 narrows it after the record has been read.
  std::optional<wire::Value> installation_id;
  std::optional<std::string> api_key;
  // The account can come flat, as these two members, or nested in `account`. The flat members win,
  // each on its own.
  std::optional<std::string> account_id;
  std::optional<std::string> email;
  std::optional<AuthAccount> account;
  bool fallback_required = false;
  std::optional<std::string> fallback_reason;
  std::optional<std::string> error;
  std::optional<std::uint32_t> poll_interval_seconds;
};

const wire::RecordInfo<BootstrapStatusResponse>& wire_info(wire::Tag<BootstrapStatusResponse>) {
  using R = BootstrapStatusResponse;
  using wire::field;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto info = wire::record<R>("GithubBootstrapStatusResponse",
                                           "The broker's reply to a bootstrap status poll.",
                                           {
                                               field<&R::status>("status").or_default(),
                                               field<&R::state>("state").or_default(),
                                               field<&R::connected>("connected").or_default(),
                                               field<&R::login>("login").or_default(),
                                               field<&R::installation_id>("installationId").or_default(),
                                               field<&R::api_key>("apiKey").or_default().redacted(),
                                               field<&R::account_id>("accountId").or_default(),
                                               field<&R::email>("email").or_default(),
                                               field<&R::account>("account").or_default(),
                                               field<&R::fallback_required>("fallbackRequired").or_default(),
                                               field<&R::fallback_reason>("fallbackReason").or_default(),
                                               field<&R::error>("error").or_default(),
                                               field<&R::poll_interval_seconds>("pollIntervalSeconds").or_default(),
                                           });
  return info;
}

struct CloneTokenRequest {
  std::string owner;
  std::string repo;
};

const wire::RecordInfo<CloneTokenRequest>& wire_info(wire::Tag<CloneTokenRequest>) {
  using wire::field;
  static const auto info = wire::record<CloneTokenRequest>(
      "GithubCloneTokenRequest", "Body of the clone-token call.",
      {field<&CloneTokenRequest::owner>("owner"), field<&CloneTokenRequest::repo>("repo")});
  return info;
}

// Every endpoint path appended later starts with "/", so all trailing slashes must go, not just
// one, or the joined URL would hold a double slash.
std::string base_without_slashes(std::string_view url) {
  std::string base(url);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// A POST without a body sends neither a body nor a form content type.
http_client::Request empty_post(std::string url) {
  http_client::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::string();
  return request;
}

// Takes the outcome of a request that has already been sent. Only a failed send gets the `failure`
// text as context; a bad status keeps the error that error_for_status made.
Result<std::string> read_body(Result<http_client::Response> sent, std::string_view failure) {
  auto response = TRY_CTX(std::move(sent), std::string(failure));
  response = TRY(error_for_status(std::move(response)));
  return std::move(response.body);
}

// Rust's texts for a decimal integer that does not read.
Result<std::int64_t> parse_decimal_i64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  bool negative = false;
  // One leading sign is accepted, including "+". A sign with nothing after it fails below with the
  // invalid digit text, not the empty string text.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid digit found in string");
  // The whole text is checked before any arithmetic, so an overlong number with a stray letter
  // reports the letter, not the overflow.
  for (char c : digits)
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  std::int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (!negative) {
      // Tests before multiplying, since signed overflow is undefined. With value
      // 922337203685477580, the digit 7 gives a limit of 922337203685477580 and passes, reaching
      // the maximum; the digit 8 gives 922337203685477579 and fails.
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10)
        return fail("number too large to fit in target type");
      value = value * 10 + d;
    } else {
      // Negative numbers are built downwards from zero because the minimum has no positive
      // counterpart. That way -9223372036854775808 reads without overflowing on its last digit.
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10)
        return fail("number too small to fit in target type");
      value = value * 10 - d;
    }
  }
  return value;
}

}  // namespace

// Declared in the header, so it stands outside the unnamed namespace, unlike the two descriptions
// above. The token is marked redacted, as the bootstrap's key is.
const wire::RecordInfo<GithubCloneToken>& wire_info(wire::Tag<GithubCloneToken>) {
  using T = GithubCloneToken;
  using wire::field;
  static const auto info = wire::record<T>("GithubCloneToken", "A short-lived token for cloning one repository.",
                                           {
                                               field<&T::token>("token").redacted(),
                                               field<&T::clone_url>("cloneUrl"),
                                               field<&T::expires_at>("expiresAt"),
                                           });
  return info;
}

// Hands the response back when its status passes, so callers can go on to read the body from the
// result.
Result<http_client::Response> error_for_status(http_client::Response response) {
  return transport::error_for_status(std::move(response));
}

Result<std::string> web_origin(std::string_view url) { return account_client::web_origin(url); }

// ---------------------------------------------------------------------------
// Bodies in error messages

std::string truncate_body(std::string_view body) {
  const std::string_view trimmed = utils::trim_unicode(body);
  if (trimmed.size() <= kBodyLimit) return std::string(trimmed);
  // The cut may fall short of the limit: a two-byte character starting at byte 499 would be split
  // at 500, so the text ends at 499.
  std::string out(trimmed.substr(0, utils::floor_char_boundary(trimmed, kBodyLimit)));
  out += "…";
  return out;
}

// Redaction has to come before truncation. A body cut at the limit would usually no longer parse
// as JSON, and the key's value could then not be found and replaced.
std::string redact_bootstrap_body(std::string_view body) {
  auto parsed = wire::parse(body);
  if (!parsed) return truncate_body(body);
  wire::Value value = std::move(*parsed);
  // The test for the member keeps a body without a key from gaining an "apiKey" entry in the error
  // text.
  if (value.is_object() && value.contains("apiKey")) value["apiKey"] = "[redacted]";
  return truncate_body(wire::dump(value));
}

Result<std::optional<std::int64_t>> deserialize_optional_i64(const std::optional<wire::Value>& value) {
  if (!value || value->is_null()) return std::optional<std::int64_t>{};
  // Unsigned values are left to the next branch, because they may exceed the signed range and need
  // a check before the cast.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    return std::optional<std::int64_t>(value->get<std::int64_t>());
  }
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    // A larger number, such as 9223372036854775808, falls through to the failure at the end
    // instead of wrapping to a negative id.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
    }
  }
  // Only null or a missing member means none. An empty text is an error here, and so is one with
  // spaces around the digits.
  if (value->is_string())
    return std::optional<std::int64_t>(TRY(parse_decimal_i64(value->get_ref<const std::string&>())));
  return fail("data did not match any variant of untagged enum WireInt");
}

// ---------------------------------------------------------------------------
// Reading a bootstrap status

Result<GithubBootstrapPoll> parse_bootstrap_status_body(std::string_view body) {
  // Both reading steps sit in one lambda so that TRY returns from the lambda only. A malformed
  // record and a bad installation id then get the same context below, with the redacted body.
  auto read = [&]() -> Result<std::pair<BootstrapStatusResponse, std::optional<std::int64_t>>> {
    auto reply = TRY(wire::from_text<BootstrapStatusResponse>(body));
    auto installation = TRY(deserialize_optional_i64(reply.installation_id));
    return std::pair{std::move(reply), installation};
  }();
  if (!read) {
    return fail(
        Error(read.error())
            .add_context(fmt::format("invalid github bootstrap/status response: {}", redact_bootstrap_body(body))));
  }
  auto& [reply, installation_id] = *read;
  // A reported error outranks everything else in the reply, even `connected` or a key.
  if (reply.error) return fail("github bootstrap/status error: {}", *reply.error);

  GithubBootstrapState state;
  // A reply with neither text counts as pending, so an empty JSON object means "poll again" and
  // not a failure.
  const std::string text = reply.status ? *reply.status : reply.state ? *reply.state : std::string("pending");
  // The order of these tests matters. `connected` or a key means complete whatever the text says,
  // even "expired", and the fallback flag in turn outranks a text such as "pending". An unknown
  // text fails only when none of these signals is set.
  if (reply.connected || reply.api_key || text == "complete") {
    state = GithubBootstrapState::Complete;
  } else if (reply.fallback_required) {
    state = GithubBootstrapState::FallbackRequired;
  } else if (text == "pending" || text == "slowDown") {
    state = GithubBootstrapState::Pending;
  } else if (text == "expired") {
    state = GithubBootstrapState::Expired;
  } else if (text == "fallbackRequired") {
    state = GithubBootstrapState::FallbackRequired;
  } else {
    return fail("unexpected github bootstrap status: {}", text);
  }
  const bool complete = state == GithubBootstrapState::Complete;

  // Id and email fall back to the nested account separately, so a flat id can be paired with a
  // nested email.
  std::optional<std::string> id = reply.account_id;
  if (!id && reply.account) id = reply.account->id;
  std::optional<std::string> email = reply.email;
  if (!email && reply.account) email = reply.account->email;
  std::optional<AuthAccount> account;
  if (id && email) {
    account = AuthAccount{*id, *email};
  } else if (id || email) {
    // Half an account is an error only on completion. In the other states it is dropped and the
    // poll goes on without an account.
    if (complete) return fail("server completed github bootstrap without account id and email");
  } else if (complete && !reply.api_key) {
    // Completion with a key but no account passes here; bootstrap_status refuses it later, because
    // it could not store the session.
    return fail("server completed github bootstrap without account metadata or device api key");
  }

  GithubBootstrapPoll poll;
  poll.status.state = state;
  // True exactly when the state is Complete, since `connected` in the reply already forces that
  // state.
  poll.status.connected = reply.connected || complete;
  poll.status.login = reply.login;
  poll.status.installation_id = installation_id;
  poll.status.account = std::move(account);
  poll.status.fallback_reason = reply.fallback_reason;
  poll.status.poll_interval_seconds = reply.poll_interval_seconds;
  // The key stays beside the public status, not inside it, so the status can be passed on without
  // it.
  poll.api_key = reply.api_key;
  return poll;
}

// ---------------------------------------------------------------------------
// Clients

GithubClient::GithubClient(std::string base_url, std::string origin, std::string api_key)
    : base_url_(std::move(base_url)),
      origin_(std::move(origin)),
      api_key_(std::move(api_key)),
      http_(http_client::logged()) {}

// The constructor is private, so a new client has to pass both checks here. The origin is read
// first: a URL that fails both reports the origin error.
Result<GithubClient> GithubClient::create(std::string_view web_server_url, std::string api_key) {
  std::string base = base_without_slashes(web_server_url);
  std::string origin = TRY(web_origin(base));
  TRY_VOID(transport::require_secure(base));
  return GithubClient(std::move(base), std::move(origin), std::move(api_key));
}

http_client::Request GithubClient::authed(http_client::Request request) const {
  request.headers.add("x-api-key", api_key_);
  request.headers.add("Origin", origin_);
  return request;
}

// The one path for signed-in requests. `failure` describes a send that failed; status errors come
// back without it.
Result<http_client::Response> GithubClient::call(http_client::Request request, std::string_view failure) const {
  auto response = TRY_CTX(http_.send(authed(std::move(request))), std::string(failure));
  return error_for_status(std::move(response));
}

Result<GithubConnectStart> GithubClient::connect_start() const {
  auto response = TRY(
      call(empty_post(base_url_ + "/api/auth/github/connect/start"), "github connect/start request failed"));
  return shared_types::read_github_connect_start_reply(response.body);
}

Result<shared_types::GithubStatus> GithubClient::status() const {
  auto response = TRY(
      call(http_client::Request::get(base_url_ + "/api/auth/github/status"), "github status request failed"));
  return shared_types::read_github_status_reply(response.body);
}

Result<std::vector<shared_types::GithubRepo>> GithubClient::list_repos() const {
  auto response = TRY(
      call(http_client::Request::get(base_url_ + "/api/auth/github/repos"), "github repos request failed"));
  return shared_types::read_github_repos_reply(response.body);
}

Result<void> GithubClient::disconnect() const {
  // The reply's body is ignored: a status that passes is the whole answer.
  TRY_VOID(call(empty_post(base_url_ + "/api/auth/github/disconnect"), "github disconnect request failed"));
  return {};
}

Result<GithubCloneToken> GithubClient::clone_token(std::string_view owner, std::string_view repo) const {
  const std::string body = wire::to_text(CloneTokenRequest{std::string(owner), std::string(repo)});
  auto response = TRY(
      call(http_client::Request::post(base_url_ + "/api/auth/github/clone-token", body, "application/json"),
           "github clone-token request failed"));
  // The context is a fixed text and does not quote the body, which may carry the token.
  return with_context(wire::from_text<GithubCloneToken>(response.body), "invalid github clone-token response");
}

GithubBootstrapClient::GithubBootstrapClient(std::string base_url, std::string origin)
    : base_url_(std::move(base_url)), origin_(std::move(origin)), http_(http_client::logged()) {}

Result<GithubBootstrapClient> GithubBootstrapClient::create(std::string_view web_server_url) {
  std::string base = base_without_slashes(web_server_url);
  std::string origin = TRY(web_origin(base));
  // The bootstrap's reply carries a device key.
  TRY_VOID(transport::require_secure(base));
  return GithubBootstrapClient(std::move(base), std::move(origin));
}

// Sends only the origin header, since no device key exists at this point of the sign-up.
Result<GithubConnectStart> GithubBootstrapClient::start() const {
  auto request = empty_post(base_url_ + "/api/auth/github/bootstrap/start");
  request.headers.add("Origin", origin_);
  const std::string body = TRY(read_body(http_.send(std::move(request)), "github bootstrap/start request failed"));
  return shared_types::read_github_bootstrap_start_reply(body);
}

// Returns the text unparsed so that parse_bootstrap_status_body can quote it, redacted, when it
// does not read.
Result<std::string> GithubBootstrapClient::status_body(std::string_view state) const {
  auto request = http_client::Request::get(
      base_url_ + "/api/auth/github/bootstrap/status?state=" + http_client::url::encode_query_value(state));
  request.headers.add("Origin", origin_);
  auto response = TRY_CTX(http_.send(std::move(request)), "github bootstrap/status request failed");
  response = TRY(error_for_status(std::move(response)));
  return std::move(response.body);
}

// ---------------------------------------------------------------------------
// The calls behind the procedures

Result<GithubConnectStart> bootstrap_start(const platform::AppHandle&) {
  // The handle is unused: starting the sign-up reads nothing from this device's stores.
  const std::string url = TRY(env::web_server_url());
  auto client = TRY(GithubBootstrapClient::create(url));
  return client.start();
}

Result<GithubBootstrapStatus> bootstrap_status(const platform::AppHandle& app, std::string_view state) {
  const std::string_view token = utils::trim_unicode(state);
  // A blank token fails here, before any request is made.
  if (token.empty()) return fail("GitHub bootstrap state is required");
  const std::string url = TRY(env::web_server_url());
  auto client = TRY(GithubBootstrapClient::create(url));
  const std::string body = TRY(client.status_body(token));
  GithubBootstrapPoll poll = TRY(parse_bootstrap_status_body(body));
  // Only a completed bootstrap touches the secret store; the other states are passed straight back
  // to the caller.
  if (poll.status.state == GithubBootstrapState::Complete) {
    if (poll.api_key) {
      if (!poll.status.account) return fail("GitHub bootstrap completed without account metadata");
      // The session is stored before completion is reported, so a failed write fails the poll and
      // the caller does not see Complete.
      TRY_VOID(
          persist_web_session(app, WebSession{*poll.api_key, poll.status.account->id, poll.status.account->email}));
    } else {
      // A completed reply may come without a key, for instance when an earlier poll already stored
      // it. That counts as success only if a key is in the store.
      auto stored = TRY(storage::secrets::get_secret_pref(app, storage::secrets::kRavlinDeviceApiKey));
      if (!stored) return fail("GitHub bootstrap completed without a persisted device api key");
    }
  }
  // Only the public status leaves; the key is dropped with the rest of `poll`.
  return std::move(poll.status);
}

// Unlike bootstrap_start, this and the calls below need a stored device key; without one they fail
// before any request is sent.
Result<GithubConnectStart> connect_start(const platform::AppHandle& app) {
  return TRY(require_github_client(app)).connect_start();
}

Result<shared_types::GithubStatus> status(const platform::AppHandle& app) {
  return TRY(require_github_client(app)).status();
}

Result<std::vector<shared_types::GithubRepo>> list_repos(const platform::AppHandle& app) {
  return TRY(require_github_client(app)).list_repos();
}

Result<void> disconnect(const platform::AppHandle& app) { return TRY(require_github_client(app)).disconnect(); }

}  // namespace ravlin::sync::github_client
