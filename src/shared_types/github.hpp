#pragma once
// Connecting the user's GitHub account through the product's web server:
// the start of a connection (`GithubConnectStart`), the GitHub-first sign-up
// flow (`GithubBootstrapStatus` with its `GithubBootstrapState`), the linked
// GitHub App installation (`GithubStatus`) and the repositories it reaches
// (`GithubRepo`). The web server's replies are read directly from their
// text: members in text order, a repeated field, anything after the value
// and nesting beyond 128 levels fail, and messages end with the place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_types/account.hpp"
#include "utils/error.hpp"
#include "wire/record.hpp"

namespace ravlin::shared_types {

// The signed-in connection uses `installUrl` as the GitHub App installation
// address; the unauthenticated bootstrap uses GitHub's device authorisation
// and carries a user code to show.
struct GithubConnectStart {
  std::string install_url;
  std::string state;
  std::optional<std::string> user_code;
  std::optional<std::string> verification_uri;
  std::optional<std::uint32_t> expires_in;  // seconds
  std::optional<std::uint32_t> interval;    // seconds
  bool operator==(const GithubConnectStart&) const = default;
};

enum class GithubBootstrapState { Pending, Complete, FallbackRequired, Expired };

// Built by the back end from the server's bootstrap reply; the device key of
// that reply is stored, never placed here. Written only.
struct GithubBootstrapStatus {
  GithubBootstrapState state = GithubBootstrapState::Pending;
  bool connected = false;
  std::optional<std::string> login;
  std::optional<std::int64_t> installation_id;
  std::optional<AuthAccount> account;
  std::optional<std::string> fallback_reason;
  std::optional<std::uint32_t> poll_interval_seconds;
  bool operator==(const GithubBootstrapStatus&) const = default;
};

struct GithubStatus {
  bool connected = false;
  std::optional<std::string> login;
  std::optional<std::int64_t> installation_id;
  bool operator==(const GithubStatus&) const = default;
};

struct GithubRepo {
  std::string owner;
  std::string name;
  bool private_ = false;   // key "private"
  std::string updated_at;  // ISO 8601 as the server sent it; not parsed
  std::string default_branch;
  bool has_flake = false;
  bool operator==(const GithubRepo&) const = default;
};

// The web server's reply to "/api/auth/github/repos".
struct GithubReposResponse {
  std::vector<GithubRepo> repos;
  bool operator==(const GithubReposResponse&) const = default;
};

// Readers of the web server's reply bodies for their callers: a body that
// does not read fails with the caller's message ("invalid github status
// response", "invalid github repos response", "invalid github connect/start
// response", "invalid github bootstrap/start response"), the reader's
// message kept as its cause.
Result<GithubStatus> read_github_status_reply(std::string_view body);
Result<std::vector<GithubRepo>> read_github_repos_reply(std::string_view body);
Result<GithubConnectStart> read_github_connect_start_reply(std::string_view body);
Result<GithubConnectStart> read_github_bootstrap_start_reply(std::string_view body);

const wire::RecordInfo<GithubConnectStart>& wire_info(wire::Tag<GithubConnectStart>);
const wire::EnumInfo<GithubBootstrapState>& wire_info(wire::Tag<GithubBootstrapState>);
const wire::RecordInfo<GithubBootstrapStatus>& wire_info(wire::Tag<GithubBootstrapStatus>);
const wire::RecordInfo<GithubStatus>& wire_info(wire::Tag<GithubStatus>);
const wire::RecordInfo<GithubRepo>& wire_info(wire::Tag<GithubRepo>);
const wire::RecordInfo<GithubReposResponse>& wire_info(wire::Tag<GithubReposResponse>);

}  // namespace ravlin::shared_types
