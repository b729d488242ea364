#pragma once
// The credentials of every fetch and clone: a clone token as the user
// "x-access-token", then the SSH agent, then git's credential helper, then
// default credentials, each tried at most once per set of fetch options. Also
// the GitHub clone-address test and the form of clone addresses in log lines.
//
// A token is handed only over https, or plain http to this machine's loopback
// address, and only to the host it was issued for when that is known: a
// redirect to another host or a cleartext address never receives it. A
// credential helper is not asked for a plain http address of another machine
// either: what it answers is a password.

#include <git2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ravlin::git::auth {

inline constexpr std::string_view kTokenUser = "x-access-token";

// libgit2 fetch options together with the state their credential callback
// keeps. The options point into this object: keep it alive (it may be moved)
// for as long as libgit2 uses them.
class FetchOptions {
 public:
  struct State;

  FetchOptions(FetchOptions&&) noexcept;
  FetchOptions& operator=(FetchOptions&&) noexcept;
  ~FetchOptions();

  git_fetch_options* get() { return &opts_; }
  const git_fetch_options& options() const { return opts_; }

  // What the callback has tried so far.
  bool token_tried() const;
  bool ssh_agent_tried() const;
  bool credential_helper_tried() const;

 private:
  friend FetchOptions authenticated_fetch_options(std::optional<std::string>, std::optional<std::string>);
  FetchOptions();
  std::unique_ptr<State> state_;
  git_fetch_options opts_;
};

// Fetch options with the credential callback and libgit2's defaults
// otherwise. `token_url`, when given, binds the token to that address's
// scheme, host and port.
FetchOptions authenticated_fetch_options(std::optional<std::string> token,
                                         std::optional<std::string> token_url = std::nullopt);

// True for GitHub's SSH short form ("git@github.com:...") and for URLs whose
// host is github.com or www.github.com (any case).
bool is_github_clone_url(std::string_view url);

// The URL with user name and password removed; the SSH short form as
// "***@host:path"; anything else unchanged.
std::string sanitize_clone_url_for_logs(std::string_view url);

// True when a token may travel to this address: https, or http to loopback.
bool is_token_safe_url(std::string_view url);

}  // namespace ravlin::git::auth
