#include "git/auth.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include "git/auto_update.hpp"
#include "git/credential_helper.hpp"
#include "git/remote.hpp"
#include "git/remote_fixture.hpp"
#include "logging/capture.hpp"
#include "testing/git_http_server.hpp"
#include "testing/run.hpp"

namespace ravlin::git::auth {
namespace {

using testing::GitRepo;
using testing::TrackedRepo;

constexpr const char* kToken = "ghs_loopbackToken123";

// Points libgit2's user configuration at a folder for the life of the object
// (an empty one afterwards), as a temporary HOME would.
class GlobalConfigHome {
 public:
  explicit GlobalConfigHome(const std::filesystem::path& home) {
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home.c_str());
  }
  ~GlobalConfigHome() { git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, empty_.path().c_str()); }

 private:
  ravlin::testing::TempDir empty_{"ravlin-empty-home"};
};

// A credential helper in a temporary HOME that counts its calls and answers
// with the given password.
struct HelperHome {
  ravlin::testing::TempDir home{"ravlin-cred-home"};
  std::filesystem::path calls = home / "calls";
  explicit HelperHome(const std::string& password) {
    ravlin::testing::write_script(home.path(), "helper.sh",
                                  "cat > /dev/null\necho \"$1\" >> '" + calls.string() +
                                      "'\necho username=x-access-token\necho password=" + password + "\n");
    home.write(".gitconfig", "[credential]\n\thelper = " + (home / "helper.sh").string() + "\n");
  }
  std::vector<std::string> call_lines() const {
    if (!std::filesystem::exists(calls)) return {};
    return testing::lines_of(ravlin::testing::read_file(calls));
  }
};

Result<void> clone(const std::string& url, const std::filesystem::path& dest, FetchOptions& options) {
  git_clone_options co;
  git_clone_options_init(&co, GIT_CLONE_OPTIONS_VERSION);
  co.fetch_opts = *options.get();
  // The remote as the application's clone makes it (libgit2's own runs
  // regular expressions over the configuration, which lose memory).
  co.remote_cb = remote::create_for_clone;
  Repository repo;
  TRY_VOID(check(git_clone(repo.out(), url.c_str(), dest.c_str(), &co)));
  return {};
}

// A bare repository with one commit under a served project root.
struct ServedOrigin {
  GitRepo source;
  ravlin::testing::TempDir root{"ravlin-http-root"};
  ravlin::testing::GitHttpServer server{root.path(), std::string(kTokenUser), kToken};
  ServedOrigin() {
    source.write("flake.nix", "{ }\n");
    source.commit_all("first");
    testing::git_in(source, root.path(), {"clone", "-q", "--bare", source.path().string(), "origin.git"});
    server.start();
  }
};

bool any_log_contains(const logging::LogCapture& logs, std::string_view text) {
  for (const auto& l : logs.lines()) {
    if (l.message.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(CloneCredentials, TokenIsSentAsXAccessToken) {
  ServedOrigin origin;
  logging::LogCapture logs;
  ravlin::testing::TempDir dest;
  FetchOptions options = authenticated_fetch_options(kToken);
  auto r = clone(origin.server.url("origin.git"), dest / "clone", options);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_TRUE(std::filesystem::exists(dest / "clone" / "flake.nix"));
  const auto creds = origin.server.basic_credentials();
  ASSERT_GE(creds.size(), 2u);
  EXPECT_EQ(creds.front(), "");  // the first request goes without credentials and is refused
  std::size_t with_token = 0;
  for (const auto& c : creds) {
    EXPECT_TRUE(c.empty() || c == std::string("x-access-token:") + kToken) << c;
    if (!c.empty()) ++with_token;
  }
  EXPECT_GE(with_token, 1u);
  EXPECT_TRUE(options.token_tried());
  EXPECT_FALSE(options.credential_helper_tried());
  EXPECT_FALSE(any_log_contains(logs, kToken));
}

TEST(CloneCredentials, HelperInTemporaryHomeIsAskedOnceWithoutToken) {
  ServedOrigin origin;
  HelperHome helper(kToken);
  GlobalConfigHome config(helper.home.path());
  logging::LogCapture logs;
  ravlin::testing::TempDir dest;
  FetchOptions options = authenticated_fetch_options(std::nullopt);
  auto r = clone(origin.server.url("origin.git"), dest / "clone", options);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(helper.call_lines(), (std::vector<std::string>{"get"}));
  EXPECT_TRUE(options.credential_helper_tried());
  EXPECT_FALSE(any_log_contains(logs, kToken));
}

TEST(CloneCredentials, RefusedCredentialsEndAfterOneHelperCall) {
  ServedOrigin origin;
  HelperHome helper("wrong-password");
  GlobalConfigHome config(helper.home.path());
  ravlin::testing::TempDir dest;
  FetchOptions options = authenticated_fetch_options(std::string("wrong-token"));
  auto r = clone(origin.server.url("origin.git"), dest / "clone", options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no supported authentication methods succeeded");
  EXPECT_EQ(helper.call_lines(), (std::vector<std::string>{"get"}));
  for (const auto& c : origin.server.basic_credentials()) EXPECT_EQ(c.find(kToken), std::string::npos);
}

TEST(CloneCredentials, UpstreamCheckFetchesThroughTheHelper) {
  ServedOrigin origin;
  HelperHome helper(kToken);
  GlobalConfigHome config(helper.home.path());
  ravlin::testing::TempDir dest;
  {
    FetchOptions options = authenticated_fetch_options(std::string(kToken));
    ASSERT_TRUE(clone(origin.server.url("origin.git"), dest / "clone", options));
  }
  // A new commit lands in the served origin.
  origin.source.write("hosts.nix", "{ }\n");
  const std::string target = origin.source.commit_all("second");
  testing::git_in(origin.source, origin.source.path(),
                  {"push", "-q", (origin.root / "origin.git").string(), "main:main"});

  auto r = auto_update::check_auto_update(dest / "clone");
  ASSERT_TRUE(r) << r.error().full_message();
  const auto* ff = std::get_if<auto_update::FastForward>(&r->value);
  ASSERT_NE(ff, nullptr) << auto_update::debug_text(*r);
  EXPECT_EQ(ff->to.hex(), target);
  EXPECT_EQ(helper.call_lines(), (std::vector<std::string>{"get"}));
}

// Calls the options' credential callback as libgit2 would.
struct CallbackProbe {
  FetchOptions options;
  git_credential* cred = nullptr;
  explicit CallbackProbe(FetchOptions o) : options(std::move(o)) {}
  ~CallbackProbe() { reset(); }
  void reset() {
    if (cred != nullptr) git_credential_free(cred);
    cred = nullptr;
  }
  int call(const char* url, const char* user, unsigned int allowed) {
    reset();
    const auto& cb = options.options().callbacks;
    return cb.credentials(&cred, url, user, allowed, cb.payload);
  }
  std::string userpass() const {
    if (cred == nullptr || cred->credtype != GIT_CREDENTIAL_USERPASS_PLAINTEXT) return {};
    auto* up = reinterpret_cast<git_credential_userpass_plaintext*>(cred);
    return std::string(up->username) + ":" + up->password;
  }
};

TEST(CredentialCallback, RuleOrderWithoutTokenAgentOrHelper) {
  GitRepo isolate;  // empty user configuration: no helper
  CallbackProbe probe(authenticated_fetch_options(std::nullopt));
  EXPECT_LT(probe.call("https://github.com/o/r.git", nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT), 0);
  EXPECT_STREQ(git_error_last()->message, "no supported authentication methods succeeded");
  EXPECT_TRUE(probe.options.token_tried());
  EXPECT_TRUE(probe.options.credential_helper_tried());

  CallbackProbe with_default(authenticated_fetch_options(std::nullopt));
  const unsigned int both = GIT_CREDENTIAL_USERPASS_PLAINTEXT | GIT_CREDENTIAL_DEFAULT;
  ASSERT_EQ(with_default.call("https://github.com/o/r.git", nullptr, both), 0);
  EXPECT_EQ(with_default.cred->credtype, GIT_CREDENTIAL_DEFAULT);
}

TEST(CredentialCallback, UserNameOnlyAndSshAgentOnce) {
  GitRepo isolate;
  CallbackProbe probe(authenticated_fetch_options(std::string(kToken)));
  ASSERT_EQ(probe.call("ssh://host.example/o/r", nullptr, GIT_CREDENTIAL_USERNAME), 0);
  EXPECT_EQ(probe.cred->credtype, GIT_CREDENTIAL_USERNAME);
  EXPECT_STREQ(reinterpret_cast<git_credential_username*>(probe.cred)->username, "git");

  const unsigned int ssh = GIT_CREDENTIAL_SSH_KEY | GIT_CREDENTIAL_USERNAME;
  ASSERT_EQ(probe.call("ssh://deploy@host.example/o/r", "deploy", ssh), 0);
  EXPECT_EQ(probe.cred->credtype, GIT_CREDENTIAL_SSH_KEY);
  EXPECT_TRUE(probe.options.ssh_agent_tried());
  EXPECT_FALSE(probe.options.token_tried());
  EXPECT_LT(probe.call("ssh://deploy@host.example/o/r", "deploy", ssh), 0);
}

TEST(CredentialCallback, TokenGoesOnlyToSafeAddressesOfItsHost) {
  GitRepo isolate;
  struct Case {
    const char* url;
    std::optional<std::string> token_url;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"https://github.com/o/r.git", std::nullopt, true},
      {"https://github.com/o/r.git", "https://github.com/o/r.git", true},
      {"http://127.0.0.1:8080/o/r.git", std::nullopt, true},
      {"http://github.com/o/r.git", std::nullopt, false},
      {"http://127.evil.example/o/r.git", std::nullopt, false},
      {"https://mirror.example/o/r.git", "https://github.com/o/r.git", false},
      {"https://github.com:8443/o/r.git", "https://github.com/o/r.git", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    CallbackProbe probe(authenticated_fetch_options(std::string(kToken), c.token_url));
    const int rc = probe.call(c.url, nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT);
    if (c.sent) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(probe.userpass(), std::string("x-access-token:") + kToken);
    } else {
      EXPECT_LT(rc, 0);
      EXPECT_TRUE(probe.options.token_tried());
    }
  }
}

TEST(CloneUrls, GithubTest) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"git@github.com:o/r.git", true},
      {"git@github.com:", true},
      {"https://github.com/o/r.git", true},
      {"https://GitHub.COM/o/r", true},
      {"https://www.github.com/o/r", true},
      {"http://github.com/o/r", true},
      {"ssh://git@github.com/o/r.git", true},
      {"https://github.com.evil.example/o/r", false},
      {"https://gitlab.com/o/r", false},
      {"git@gitlab.com:o/r.git", false},
      {"github.com/o/r", false},
      {"", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(is_github_clone_url(url), expected) << url;
}

TEST(CloneUrls, SanitizedForLogs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:ghs_secret@github.com/o/r.git", "https://github.com/o/r.git"},
      {"https://x-access-token@github.com/o/r.git", "https://github.com/o/r.git"},
      {"ssh://git@host.example:2222/o/r.git", "ssh://host.example:2222/o/r.git"},
      {"git@github.com:o/r.git", "***@github.com:o/r.git"},
      {"/home/me/configs/repo", "/home/me/configs/repo"},
      {"https://github.com/o/r.git", "https://github.com/o/r.git"},
      {"https://user:sec ret@bad host/o/r", "https://***@bad host/o/r"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(sanitize_clone_url_for_logs(url), expected) << url;
}

TEST(CredentialHelper, CommandLinesAndSelection) {
  EXPECT_EQ(credential_helper::helper_command_line("store", "get"), "git credential-store get");
  EXPECT_EQ(credential_helper::helper_command_line("/opt/h.sh", "get"), "/opt/h.sh get");
  EXPECT_EQ(credential_helper::helper_command_line("!f() { echo x; }; f", "get"), "f() { echo x; }; f get");
  EXPECT_EQ(credential_helper::helper_request("https://github.com:8443/o/r.git", "me"),
            "protocol=https\nhost=github.com:8443\nusername=me\n\n");

  ravlin::testing::TempDir home;
  home.write(".gitconfig",
             "[credential]\n\thelper = first\n\thelper =\n\thelper = second\n"
             "[credential \"https://github.com\"]\n\thelper = gh\n"
             "[credential \"https://example.com/other\"]\n\thelper = other\n");
  GitRepo isolate;
  GlobalConfigHome config(home.path());
  Handle<git_config, git_config_free> cfg;
  ASSERT_EQ(git_config_open_default(cfg.out()), 0);
  EXPECT_EQ(credential_helper::helpers_for(cfg.get(), "https://github.com/o/r.git"),
            (std::vector<std::string>{"second", "gh"}));
  EXPECT_EQ(credential_helper::helpers_for(cfg.get(), "https://example.com/other/r.git"),
            (std::vector<std::string>{"second", "other"}));
  EXPECT_EQ(credential_helper::helpers_for(cfg.get(), "https://example.com/else/r.git"),
            (std::vector<std::string>{"second"}));
}

// A helper that records what it is asked and answers with a password that
// names no real account.
struct RecordingHelper {
  ravlin::testing::TempDir home{"ravlin-cred-home"};
  std::filesystem::path seen = home / "stdin";
  RecordingHelper() {
    ravlin::testing::write_script(home.path(), "helper.sh",
                                  "cat >> '" + seen.string() + "'\necho username=u\necho password=p\n");
  }
  std::string helper() const { return (home / "helper.sh").string(); }
  bool asked() const { return std::filesystem::exists(seen); }
};

TEST(CredentialHelper, LineBreaksInAValueNeverReachAHelper) {
  // git's helpers read "key=value" lines and let a later key override an
  // earlier one: a user name carrying a line break could otherwise ask for the
  // credentials of another host, which would then be sent to this one.
  RecordingHelper helper;
  ravlin::testing::TempDir home;
  home.write(".gitconfig", "[credential]\n\thelper = " + helper.helper() + "\n");
  GitRepo isolate;
  GlobalConfigHome config(home.path());
  Handle<git_config, git_config_free> cfg;
  ASSERT_EQ(git_config_open_default(cfg.out()), 0);

  for (const std::string& user :
       {std::string("me\nhost=github.com"), std::string("me\rhost=github.com"), std::string("me\0host", 7)}) {
    EXPECT_EQ(credential_helper::fill(cfg.get(), "ssh://evil.example/o/r.git", user), std::nullopt);
    EXPECT_FALSE(helper.asked());
  }
  // An ordinary request is still answered.
  auto answer = credential_helper::fill(cfg.get(), "ssh://evil.example/o/r.git", "me");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->username, "u");
  EXPECT_EQ(ravlin::testing::read_file(helper.seen), "protocol=ssh\nhost=evil.example\nusername=me\n\n");
}

TEST(CredentialCallback, StoredCredentialsNeverGoOverPlainHttpToAnotherMachine) {
  RecordingHelper helper;
  ravlin::testing::TempDir home;
  home.write(".gitconfig", "[credential]\n\thelper = " + helper.helper() + "\n");
  GitRepo isolate;
  GlobalConfigHome config(home.path());

  CallbackProbe remote(authenticated_fetch_options(std::nullopt));
  EXPECT_LT(remote.call("http://example.invalid/o/r.git", nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT), 0);
  EXPECT_FALSE(helper.asked());

  for (const char* url : {"https://example.invalid/o/r.git", "http://127.0.0.1:8080/o/r.git"}) {
    SCOPED_TRACE(url);
    CallbackProbe probe(authenticated_fetch_options(std::nullopt));
    ASSERT_EQ(probe.call(url, nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT), 0);
    EXPECT_EQ(probe.userpass(), "u:p");
  }
}

TEST(CredentialHelper, HelperCommandsAreNotLogged) {
  // An inline shell helper may hold a password of its own.
  ravlin::testing::TempDir home;
  home.write(".gitconfig",
             "[credential]\n\thelper = \"!f() { echo username=me; echo password=inl1ne-s3cret; "
             "exit 3; }; f\"\n");
  GitRepo isolate;
  GlobalConfigHome config(home.path());
  Handle<git_config, git_config_free> cfg;
  ASSERT_EQ(git_config_open_default(cfg.out()), 0);
  logging::LogCapture logs;
  EXPECT_EQ(credential_helper::fill(cfg.get(), "https://example.com/o/r.git", std::nullopt), std::nullopt);
  EXPECT_FALSE(logs.lines().empty());
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find("inl1ne-s3cret"), std::string::npos) << line.message;
  }
}

}  // namespace
}  // namespace ravlin::git::auth
