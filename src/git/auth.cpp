/*
 * Answers libgit2's requests for credentials and decides which addresses may receive a token.
 * authenticated_fetch_options puts the token, its origin and the git configuration in a heap-held
 * State and hands that to libgit2 as the callback's payload. libgit2 calls credentials_callback
 * again when a server refuses an answer, and the flags in State make the next call move on to
 * another method. The callback relies on is_token_safe_url before it sends a token and on
 * sanitize_clone_url_for_logs when it logs a refusal.
 */
#include "git/auth.hpp"

#include "git/credential_helper.hpp"
#include "git/libgit2.hpp"
#include "git/url.hpp"
#include "logging/log.hpp"

namespace ravlin::git::auth {

namespace {

constexpr std::string_view kLogTarget = "ravlin::git::auth";
constexpr std::string_view kNoMethod = "no supported authentication methods succeeded";
constexpr std::string_view kGithubSshPrefix = "git@github.com:";

using Config = Handle<git_config, git_config_free>;

bool same_origin(const url::ParsedUrl& a, const url::ParsedUrl& b) {
  return a.scheme == b.scheme && url::lower(a.host) == url::lower(b.host) && a.port == b.port;
}

}  // namespace

// Shared by the options object and the callback. The flags are set but never cleared, so options
// used for a second fetch would not offer the token, the agent or the helper again; build new ones
// for each fetch.
struct FetchOptions::State {
  std::optional<std::string> token;
  // The address the token was issued for, when known.
  std::optional<url::ParsedUrl> token_origin;
  Config config;  // the user's default git configuration; null when it cannot be opened
  bool token_tried = false;
  bool ssh_agent_tried = false;
  bool helper_tried = false;

  // The transport is checked first and the origin second. A token bound to github.com over https
  // is therefore refused for another host, another port or plain http, and an address that does
  // not parse gets nothing.
  bool may_send_token(const char* url_text) const {
    if (!token || url_text == nullptr) return false;
    if (!is_token_safe_url(url_text)) return false;
    if (!token_origin) return true;
    auto target = url::parse(url_text);
    return target && same_origin(*target, *token_origin);
  }
};

namespace {

int credentials_callback(git_credential** out, const char* url_text, const char* username_from_url,
                         unsigned int allowed, void* payload) {
  auto* state = static_cast<FetchOptions::State*>(payload);
  const bool has_url_user = username_from_url != nullptr && username_from_url[0] != '\0';
  const char* username = has_url_user ? username_from_url : "git";
  const bool userpass = (allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) != 0;
  const bool ssh_key = (allowed & GIT_CREDENTIAL_SSH_KEY) != 0;
  const bool defaults = (allowed & GIT_CREDENTIAL_DEFAULT) != 0;

  // SSH asks for the user name alone when the URL has none. No flag is set here, because the key
  // itself is requested in a later call.
  if ((allowed & GIT_CREDENTIAL_USERNAME) != 0 && !userpass && !ssh_key && !defaults) {
    return git_credential_username_new(out, username);
  }
  if (userpass && !state->token_tried) {
    // Marked before the address check, so a token held back for one address is not considered
    // again in later calls. Control then falls through to the methods below.
    state->token_tried = true;
    if (state->token) {
      if (state->may_send_token(url_text)) {
        return git_credential_userpass_plaintext_new(out, std::string(kTokenUser).c_str(), state->token->c_str());
      }
      logging::warn(kLogTarget, "not sending the clone token to {}: it is not the https address it was issued for",
                    sanitize_clone_url_for_logs(url_text != nullptr ? url_text : ""));
    }
  }
  if (ssh_key && !state->ssh_agent_tried) {
    state->ssh_agent_tried = true;
    // Zero only means that a credential object was built; the server may still refuse it, and the
    // flag then keeps the next call from offering it again. On failure the same call goes on to
    // the other allowed methods.
    if (git_credential_ssh_key_from_agent(out, username) == 0) return 0;
  }
  if (userpass && !state->helper_tried) {
    state->helper_tried = true;
    // What a helper holds is a password: it travels over https, or plain
    // http only to this machine.
    const bool cleartext = url_text != nullptr && url::parse(url_text)
                                                      .transform([](const url::ParsedUrl& u) {
                                                        return u.scheme == "http" && !url::is_loopback_host(u.host);
                                                      })
                                                      .value_or(false);
    if (cleartext) {
      logging::warn(kLogTarget, "not asking git credential helpers for {}: it is a plain http address",
                    sanitize_clone_url_for_logs(url_text));
    } else if (state->config) {
      // The "git" fallback is not passed on: the helper is given a user only when the URL names
      // one, otherwise it would look for an account called "git".
      std::optional<std::string_view> user;
      if (has_url_user) user = username_from_url;
      if (auto cred = credential_helper::fill(state->config.get(), url_text != nullptr ? url_text : "", user)) {
        return git_credential_userpass_plaintext_new(out, cred->username.c_str(), cred->password.c_str());
      }
    }
  }
  if (defaults) return git_credential_default_new(out);
  // Reached when no allowed method is left to offer. The message is stored in libgit2's error
  // state, so the caller that sees the fetch fail can report a reason.
  git_error_set_str(GIT_ERROR_NET, std::string(kNoMethod).c_str());
  return GIT_EAUTH;
}

}  // namespace

FetchOptions::FetchOptions() : state_(std::make_unique<State>()) {
  git_fetch_options_init(&opts_, GIT_FETCH_OPTIONS_VERSION);
}
// The moves and the destructor are defined here because State is incomplete in the header, and
// unique_ptr needs the full type to delete it.
FetchOptions::FetchOptions(FetchOptions&&) noexcept = default;
FetchOptions& FetchOptions::operator=(FetchOptions&&) noexcept = default;
FetchOptions::~FetchOptions() = default;

// These read through state_, which is null after a move, so ask the object that was moved to.
bool FetchOptions::token_tried() const { return state_->token_tried; }
bool FetchOptions::ssh_agent_tried() const { return state_->ssh_agent_tried; }
bool FetchOptions::credential_helper_tried() const { return state_->helper_tried; }

FetchOptions authenticated_fetch_options(std::optional<std::string> token, std::optional<std::string> token_url) {
  ensure_libgit2();
  FetchOptions options;
  options.state_->token = std::move(token);
  if (token_url) options.state_->token_origin = url::parse(*token_url);
  // Not fatal: with a null configuration the callback skips the credential helper, and the other
  // methods still work.
  if (git_config_open_default(options.state_->config.out()) < 0) {
    options.state_->config.reset();
    logging::debug(kLogTarget, "no default git configuration: {}", last_error(-1));
  }
  options.opts_.callbacks.credentials = credentials_callback;
  // The state lives on the heap, so moving the options keeps this pointer valid.
  options.opts_.callbacks.payload = options.state_.get();
  return options;
}

bool is_github_clone_url(std::string_view text) {
  if (text.size() >= 15 && text.starts_with(kGithubSshPrefix)) return true;
  auto parsed = url::parse(text);
  if (!parsed || parsed->host.empty()) return false;
  const std::string host = url::lower(parsed->host);
  return host == "github.com" || host == "www.github.com";
}

bool is_token_safe_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" && url::is_loopback_host(parsed->host);
}

std::string sanitize_clone_url_for_logs(std::string_view text) {
  if (auto clean = url::without_credentials(text)) return *clean;
  // A text that names a scheme but that the parser refused may still carry
  // "user:password@" in its authority: never let that reach a log line.
  if (const auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    const auto authority_start = scheme_end + 3;
    const auto authority_end = text.find('/', authority_start);
    const auto authority = text.substr(authority_start, authority_end == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : authority_end - authority_start);
    // The last '@' ends the credentials, since a password may hold one itself: the authority
    // "user:p@ss@host" becomes "***@host", where the first '@' would have left "ss@host" in the
    // log.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      return std::string(text.substr(0, authority_start)) + "***@" + std::string(text.substr(authority_start + at + 1));
    }
  }
  if (const auto at = text.find('@'); at != std::string_view::npos) {
    const auto after = text.substr(at + 1);
    if (after.find(':') != std::string_view::npos) return "***@" + std::string(after);
  }
  return std::string(text);
}

}  // namespace ravlin::git::auth
