/*
 * Parses the web server's GitHub replies into typed records and describes the records that carry
 * the connection's state to the front end. Each reader takes a body already received as text, has
 * wire::from_text decode it by the record's table, and labels a failure with the reply it came
 * from. GithubStatus, GithubRepo and GithubConnectStart are both read from the server and exported
 * to the front end, so renaming one of their keys affects both sides. The tables are built on
 * first use and shared by later calls.
 */
#include "shared_types/github.hpp"

namespace ravlin::shared_types {

using wire::field;

// Returns the parsed status or an error; the context text tells a malformed status body apart from
// a failure in one of the other readers.
Result<GithubStatus> read_github_status_reply(std::string_view body) {
  return with_context(wire::from_text<GithubStatus>(body), "invalid github status response");
}

// The server wraps the list in an object under the key "repos", and callers get the bare list. An
// empty list is a successful result, distinct from a body that does not parse.
Result<std::vector<GithubRepo>> read_github_repos_reply(std::string_view body) {
  // TRY leaves the function with the error here, so the line below runs only on a parsed reply.
  auto reply = TRY(with_context(wire::from_text<GithubReposResponse>(body), "invalid github repos response"));
  // The move is needed because a member of a local is not moved implicitly on return; without it
  // the whole vector would be copied.
  return std::move(reply.repos);
}

// Shares its record with the bootstrap reader below; the two differ only in the error context,
// which shows which of the two flows failed.
Result<GithubConnectStart> read_github_connect_start_reply(std::string_view body) {
  return with_context(wire::from_text<GithubConnectStart>(body), "invalid github connect/start response");
}

// The bootstrap reply also carries the user code and verification address that the front end shows
// for device authorization.
Result<GithubConnectStart> read_github_bootstrap_start_reply(std::string_view body) {
  return with_context(wire::from_text<GithubConnectStart>(body), "invalid github bootstrap/start response");
}

// Integers are described as plain numbers in the GitHub records.
const wire::RecordInfo<GithubConnectStart>& wire_info(wire::Tag<GithubConnectStart>) {
  using S = GithubConnectStart;
  // Both times are in seconds. With expiresIn 900 and interval 5, a client that keeps to the
  // minimum interval polls about 180 times before the code expires; a JavaScript timer would need
  // 5000 for that interval.
  static const auto info = wire::record<S>(
      "GithubConnectStart",
      "Result of starting a GitHub connection flow. A connection made by a signed-in account uses\n"
      "`installUrl` as the GitHub App installation URL; the unauthenticated bootstrap uses GitHub's\n"
      "device authorization and carries a user code for the frontend to show.",
      {
          field<&S::install_url>("installUrl", "GitHub URL to open in the user's browser."),
          field<&S::state>("state", "Opaque state token bound to the account and server flow."),
          field<&S::user_code>("userCode", "Device authorization code that the user must enter at `verificationUri`."),
          field<&S::verification_uri>("verificationUri", "Device authorization verification URL."),
          field<&S::expires_in>("expiresIn", "Seconds until the device code expires.").plain_number(),
          field<&S::interval>("interval", "Minimum polling interval, in seconds.").plain_number(),
      });
  return info;
}

// Pending is the value that says the flow is still open. The word for FallbackRequired is camel
// case, "fallbackRequired", and must match exactly on the front end.
const wire::EnumInfo<GithubBootstrapState>& wire_info(wire::Tag<GithubBootstrapState>) {
  using S = GithubBootstrapState;
  static const auto info = wire::enumeration<S>(
      "GithubBootstrapState", "Current state of a GitHub-first desktop bootstrap flow.",
      {
          {S::Pending, "pending", "The browser authorization or installation flow has not finished yet."},
          {S::Complete, "complete", "The server created or bound the web account and returned a device key."},
          {S::FallbackRequired, "fallbackRequired",
           "The server failed to create an account from the GitHub identity; the user signs up with an\n"
           "emailed one-time code instead."},
          {S::Expired, "expired", "The state token expired or is no longer usable."},
      });
  return info;
}

// Here state is the lifecycle enum, whereas in GithubConnectStart the same key holds the opaque
// token. The account goes with "complete" and fallbackReason with "fallbackRequired". A
// pollIntervalSeconds of 10 after a starting interval of 5 asks the client to wait 10 seconds
// between polls.
const wire::RecordInfo<GithubBootstrapStatus>& wire_info(wire::Tag<GithubBootstrapStatus>) {
  using S = GithubBootstrapStatus;
  static const auto info = wire::record<S>(
      "GithubBootstrapStatus",
      "Public bootstrap status returned to the frontend. Secret material of the server's reply\n"
      "(the device API key) is stored by the backend and never placed here.",
      {
          field<&S::state>("state", "Bootstrap lifecycle state of this browser flow."),
          field<&S::connected>("connected", "True once the account is linked to a GitHub App installation."),
          field<&S::login>("login", "The connected GitHub login, for display, when known."),
          field<&S::installation_id>("installationId", "The linked installation id, when connected."),
          field<&S::account>("account",
                             "The web account that the server created or bound, when the state is `complete`."),
          field<&S::fallback_reason>(
              "fallbackReason", "Human-readable reason to show when the emailed one-time-code fallback is needed."),
          field<&S::poll_interval_seconds>(
              "pollIntervalSeconds",
              "Polling interval in seconds requested by the server (used when GitHub asks the client to slow down).")
              .plain_number(),
      });
  return info;
}

// These three keys also appear in GithubBootstrapStatus with the same meaning, so a change to one
// table usually belongs in the other.
const wire::RecordInfo<GithubStatus>& wire_info(wire::Tag<GithubStatus>) {
  using S = GithubStatus;
  static const auto info = wire::record<S>(
      "GithubStatus", "Whether this account has a linked GitHub App installation.",
      {
          field<&S::connected>("connected", "True once the account is linked to a GitHub App installation."),
          field<&S::login>("login", "The connected GitHub login, for display, when known."),
          field<&S::installation_id>("installationId", "The linked installation id, when connected."),
      });
  return info;
}

// The member is private_ because private is a C++ keyword; the JSON key has no underscore. The
// hasFlake value speaks only for the root of defaultBranch, so a flake.nix on another branch or in
// a subdirectory leaves it false.
const wire::RecordInfo<GithubRepo>& wire_info(wire::Tag<GithubRepo>) {
  using R = GithubRepo;
  static const auto info = wire::record<R>(
      "GithubRepo", "A repository that the GitHub App installation can reach.",
      {
          field<&R::owner>("owner", "Repository owner login."),
          field<&R::name>("name", "Repository name."),
          field<&R::private_>("private", "Whether the repository is private."),
          field<&R::updated_at>("updatedAt",
                                "ISO-8601 time stamp of the last update, held as the text the server sent."),
          field<&R::default_branch>("defaultBranch",
                                    "Default branch name; the branch on which `flake.nix` is looked for."),
          field<&R::has_flake>("hasFlake", "Whether a `flake.nix` exists at the root of the default branch."),
      });
  return info;
}

// Used to decode the server's reply in read_github_repos_reply, which needs the "repos" key to
// find the list.
const wire::RecordInfo<GithubReposResponse>& wire_info(wire::Tag<GithubReposResponse>) {
  static const auto info = wire::record<GithubReposResponse>(
      "GithubReposResponse", "The web server's list of repositories the installation can reach.",
      {field<&GithubReposResponse::repos>("repos")});
  return info;
}

}  // namespace ravlin::shared_types
