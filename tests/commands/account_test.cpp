/*
 * Calls the account and sync commands by name through the harness and compares the exact JSON text
 * or error sentence they answer. Every test starts with the app pointed at the fake sync server
 * and no web origin; a test that wants the web half sets VITE_SERVER_URL itself, and it must do so
 * before the call concerned. Beyond the answers, the tests look at stored secrets and settings, at
 * the requests the two fakes recorded and at the captured log. These build up over a whole test,
 * so the order of calls within one matters, and checks on totals come last or compare a count
 * before and after.
 */
#include "commands/account.hpp"

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "git/fixture.hpp"
#include "logging/capture.hpp"
#include "state/config_dir.hpp"
#include "state/ui_prefs.hpp"
#include "storage/legacy_kv.hpp"
#include "storage/secrets.hpp"
#include "sync/fake_servers.hpp"
#include "testing/run.hpp"

namespace ravlin::commands::account {
namespace {

using sync::testing::FakeSyncServer;
using sync::testing::FakeWebServer;
using test::CommandHarness;

// The front end's view: commands called by name with their JSON argument
// object, against loopback stand-ins of the sync server (which checks every
// signature) and the web server (which wants its session cookie and Origin).
struct AccountCommands : ::testing::Test {
  CommandHarness h;
  FakeSyncServer sync_server;
  FakeWebServer web;
  logging::LogCapture logs;

  void SetUp() override {
    // A value inherited from the surrounding environment would switch on the web half of
    // account_sign_in and change the expected statuses.
    h.env.unset("VITE_SERVER_URL");
    // Everything after this relies on the stored URL, so a failure here ends the test at once.
    ASSERT_EQ(h.call("account_set_server_url", args({{"url", sync_server.url()}})).has_value(), true);
  }

  // Builds the argument object through the JSON writer, so quoting is left to it. It can only hold
  // string values; cases that need a number or a missing field pass raw JSON instead.
  static std::string args(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    wire::Value object = wire::Value::object();
    for (const auto& [k, v] : pairs) object[k] = v;
    return object.dump();
  }

  // The parameters are pasted in as ready JSON, so a string brings its own quotes ("\"key-7\"")
  // and an absent value is the word null. Only serverUrl is quoted here. Answers are compared as
  // text, which makes the field order part of what the tests fix; the doubled braces are fmt's way
  // of writing a single one.
  std::string status_json(std::string_view signed_in, std::string_view account, std::string_view key_id,
                          std::string_view github_ready, std::string_view web_account) const {
    return fmt::format(R"({{"signedIn":{},"account":{},"keyId":{},"serverUrl":"{}","githubReady":{},"webAccount":{}}})",
                       signed_in, account, key_id, sync_server.url(), github_ready, web_account);
  }

  // Counts error lines since the start of the test. The search text includes the closing quote, so
  // asking for account_sign_in does not also count lines of account_sign_in_web.
  std::size_t command_errors(std::string_view command) const {
    std::size_t n = 0;
    for (const auto& line : logs.lines())
      if (line.level == logging::Level::Error && line.message.starts_with("command error") &&
          line.message.find(fmt::format("command=\"{}\"", command)) != std::string::npos)
        ++n;
    return n;
  }

  // Searches each captured message for the four values. All four must be non-empty, because an
  // empty string is found at position 0 of any message and would fail the check.
  void expect_no_secret_logged() const {
    for (const auto& line : logs.lines())
      for (const std::string& secret :
           {sync_server.secret, sync_server.expected_password, web.minted_key, web.password})
        EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
  }
};

// Sign-in to both servers, the status in each state, sign-out: the exact
// JSON the front end receives, the stored state, and no secret in the log.
TEST_F(AccountCommands, SignInStatusAndSignOut) {
  // Both accounts are spelled out as text in the field order the status uses; the differing ids
  // and emails show which server an answer came from.
  const std::string sync_account = R"({"id":"acct-42","email":"dev@example.com"})";
  const std::string web_account = R"({"id":"web-1","email":"web@example.com"})";
  EXPECT_EQ(h.call("account_status"), Answer(status_json("false", "null", "null", "false", "null")));

  // No web server: the sync half alone, with its key id; one warning.
  web.password = sync_server.expected_password;
  // account_sign_in takes one password and uses it for both servers, which is why the web fake was
  // just given the sync server's. It is not needed yet, but the second sign-in below would be
  // refused without it. The blanks around the email must not get in the way of signing in.
  EXPECT_EQ(
      h.call("account_sign_in", args({{"email", " dev@example.com  "}, {"password", sync_server.expected_password}})),
      Answer(status_json("true", sync_account, "\"key-7\"", "false", "null")));
  // The answer alone does not tell that the web step was left out, so the log has to.
  EXPECT_TRUE(logs.contains("github: web origin not configured, skipping api-key mint: "));
  // Readable and writable by the owner only. The next check compares the whole file, so the secret
  // is stored bare, without a trailing newline.
  EXPECT_EQ(testing::file_mode(h.data("secrets") / "ravlinSyncSecret"), 0600);
  EXPECT_EQ(testing::read_file(h.data("secrets") / "ravlinSyncSecret"), sync_server.secret);
  // Unlike the secret, the key id is kept among the ordinary settings.
  EXPECT_EQ(storage::legacy_kv::get_legacy_string(h.app, "syncKeyId").value(), "key-7");

  // With a web server the same sign-in also mints a device key: the web
  // account now comes first and the key id is hidden.
  h.env.set("VITE_SERVER_URL", web.url());
  // There is no sign-out before this, so the sign-in runs over the secret and key id stored by the
  // first one.
  EXPECT_EQ(
      h.call("account_sign_in", args({{"email", "dev@example.com"}, {"password", sync_server.expected_password}})),
      Answer(status_json("true", web_account, "null", "true", web_account)));
  EXPECT_EQ(testing::read_file(h.data("secrets") / "ravlinDeviceApiKey"), web.minted_key);
  // Asking again shows that the state was stored and that the sign-in did not merely report its
  // own result.
  EXPECT_EQ(h.call("account_status"), Answer(status_json("true", web_account, "null", "true", web_account)));

  // The web account without its key: the sync account decides, the web
  // account is still shown.
  ASSERT_TRUE(storage::secrets::delete_secret_pref(h.app, storage::secrets::kRavlinDeviceApiKey));
  // Only the device key is gone: githubReady turns false and the sync account and key id come
  // back, which shows that they were hidden before and not erased.
  EXPECT_EQ(h.call("account_status"), Answer(status_json("true", sync_account, "\"key-7\"", "false", web_account)));

  // Sign-out answers with the new status. The web account is null too, so it is forgotten along
  // with the sync account.
  EXPECT_EQ(h.call("account_sign_out"), Answer(status_json("false", "null", "null", "false", "null")));
  EXPECT_FALSE(std::filesystem::exists(h.data("secrets") / "ravlinSyncSecret"));
  // The server URL outlives the sign-out, so a later sign-in does not need it set again.
  EXPECT_EQ(storage::legacy_kv::get_legacy_string(h.app, "syncServerUrl").value(), sync_server.url());
  EXPECT_EQ(sync_server.rejections(), std::vector<std::string>{});
  expect_no_secret_logged();
}

// A web sign-in refused by the web server leaves the sync sign-in standing
// and an earlier web session in place.
TEST_F(AccountCommands, RefusedWebStepOnlyWarns) {
  // The web fake keeps its own password here, unlike in the test above, so the sync password is
  // refused with a 401 in the web step.
  h.env.set("VITE_SERVER_URL", web.url());
  const auto signed_in = h.call("account_sign_in",
                                args({{"email", "dev@example.com"}, {"password", sync_server.expected_password}}));
  EXPECT_EQ(signed_in,
            Answer(status_json("true", R"({"id":"acct-42","email":"dev@example.com"})", "\"key-7\"", "false", "null")));
  EXPECT_TRUE(logs.contains("github: failed to mint device api-key: server returned 401 Unauthorized"));
  // The command as a whole succeeded, so the refusal must not be counted as a command error.
  EXPECT_EQ(command_errors("account_sign_in"), 0u);
}

TEST_F(AccountCommands, WebAccountCommands) {
  // The trailing slash must not end up doubled in the request paths, which are compared in full
  // below.
  h.env.set("VITE_SERVER_URL", web.url() + "/");
  const std::string web_account = R"({"id":"web-1","email":"web@example.com"})";
  // Nobody signs in to the sync server in this test, so signedIn true rests on the web account
  // alone. All three ways in must give this same status.
  const std::string signed_in = status_json("true", web_account, "null", "true", web_account);

  EXPECT_EQ(h.call("account_sign_in_web", args({{"email", " web@example.com "}, {"password", web.password}})),
            Answer(signed_in));
  // Signing out in between means that the next status cannot be left over from the previous way
  // in.
  EXPECT_EQ(h.call("account_sign_out").has_value(), true);
  EXPECT_EQ(h.call("account_sign_up_web",
                   args({{"name", " Dev "}, {"email", "web@example.com"}, {"password", web.password}})),
            Answer(signed_in));
  EXPECT_EQ(h.call("account_sign_out").has_value(), true);
  // Sending the code signs nobody in, so the answer is null and not a status.
  EXPECT_EQ(h.call("account_send_otp", args({{"email", " web@example.com "}})), Answer("null"));
  EXPECT_EQ(h.call("account_verify_otp", args({{"email", "web@example.com"}, {"otp", " 123456 "}, {"name", "Dev"}})),
            Answer(signed_in));
  EXPECT_EQ(testing::read_file(h.data("secrets") / "ravlinDeviceApiKey"), web.minted_key);

  // What went out: trimmed values, the session cookie and Origin checked by the fake.
  std::vector<std::string> bodies;
  // Path and body are joined so that one comparison covers content, order and number. The seven
  // requests are two for the sign-in, two for the sign-up, one to send the code and two to verify
  // it; the sign-outs add none.
  for (const auto& r : web.requests()) bodies.push_back(r.path + " " + r.body);
  EXPECT_EQ(bodies,
            (std::vector<std::string>{
                R"(/api/auth/sign-in/email {"email":"web@example.com","password":"correct horse"})",
                R"(/api/auth/api-key/create {"name":"ravlin-desktop"})",
                R"(/api/auth/sign-up/email {"name":"Dev","email":"web@example.com","password":"correct horse"})",
                R"(/api/auth/api-key/create {"name":"ravlin-desktop"})",
                R"(/api/auth/email-otp/send-verification-otp {"email":"web@example.com","type":"sign-in"})",
                R"(/api/auth/sign-in/email-otp {"email":"web@example.com","otp":"123456","name":"Dev"})",
                R"(/api/auth/api-key/create {"name":"ravlin-desktop"})",
            }));
  expect_no_secret_logged();
}

// Failures answer the top-level sentence after one "command error" line
// naming the command; argument errors come before the body and are not
// command errors.
TEST_F(AccountCommands, FailuresAnswerTheirSentence) {
  struct Case {
    std::string command;
    std::string args;
    std::string error;
    // True when the command itself ran and failed, false when its arguments could not be read.
    bool command_error;
  };
  // Several inputs are picked to fix a limit or an order of checks. The password 1234567 is one
  // character short of eight. A blank name with the password "1" gets the sentence about required
  // fields, so that check comes before the length. HTTPS in capitals is refused, so the scheme is
  // compared with case. A good email for account_send_otp gets past the email check and then fails
  // on the web URL that SetUp removed.
  const std::vector<Case> cases = {
      {"account_set_server_url", args({{"url", "   "}}), "Server URL cannot be empty", true},
      {"account_set_server_url", args({{"url", "HTTPS://sync.example.com"}}),
       "Server URL must start with http:// or https://", true},
      {"account_sign_in", args({{"email", " "}, {"password", "x"}}), "Email and password are required", true},
      {"account_sign_in_web", args({{"email", "a@b.c"}, {"password", ""}}), "Email and password are required", true},
      {"account_sign_up_web", args({{"name", "Dev"}, {"email", "a@b.c"}, {"password", "1234567"}}),
       "Password must be at least 8 characters", true},
      {"account_sign_up_web", args({{"name", "  "}, {"email", "a@b.c"}, {"password", "1"}}),
       "Name, email, and password are required", true},
      {"account_send_otp", args({{"email", " "}}), "Email is required", true},
      {"account_verify_otp", args({{"email", "a@b.c"}, {"otp", "  "}, {"name", "Dev"}}),
       "Email, code, and name are required", true},
      {"account_send_otp", args({{"email", "a@b.c"}}), "ravlin web server URL not configured (VITE_SERVER_URL)", true},
      {"sync_status", "{}", "Not signed in to a ravlin account", true},
      {"sync_push", "{}", "Not signed in to a ravlin account", true},
      {"sync_pull", "{}", "Not signed in to a ravlin account", true},
      {"account_set_server_url", "{}", "invalid args `url` for command `account_set_server_url`: missing field `url`",
       false},
      {"account_sign_in", R"({"email":"a@b.c","password":5})",
       "invalid args `password` for command `account_sign_in`: invalid type: integer `5`, expected a string", false},
  };
  for (const Case& c : cases) {
    // Commands recur in the table, account_set_server_url three times, so only the growth during
    // this call says anything about this case.
    const std::size_t before = command_errors(c.command);
    EXPECT_EQ(h.call(c.command, c.args), std::unexpected(c.error)) << c.command << " " << c.args;
    EXPECT_EQ(command_errors(c.command) - before, c.command_error ? 1u : 0u) << c.command << " " << c.args;
  }
  // Nothing was sent to either server and nothing stored.
  EXPECT_EQ(sync_server.requests().size(), 0u);
  EXPECT_EQ(web.requests().size(), 0u);
  // Still the URL from SetUp, although three cases tried to set another.
  EXPECT_EQ(storage::legacy_kv::get_legacy_string(h.app, "syncServerUrl").value(), sync_server.url());
}

// The three sync commands over a real repository, each request's signature
// recomputed by the fake server.
TEST_F(AccountCommands, SyncCommands) {
  git::testing::GitRepo repo;
  repo.write("flake.nix", "{ }\n");
  const std::string head = repo.commit_all("first");
  // With a detached HEAD there is no branch name, which is what makes the push below send
  // "branch":null.
  repo.git({"checkout", "--detach", "HEAD"});
  ASSERT_TRUE(state::config_dir::set_config_dir(h.app, repo.path().string()));
  // This name is what the push sends as deviceName.
  ASSERT_TRUE(state::ui_prefs::set_host_attr(h.app, "studio"));
  ASSERT_TRUE(
      h.call("account_sign_in", args({{"email", "dev@example.com"}, {"password", sync_server.expected_password}})));

  // The reply carries no hash, so the headCommitHash in the answer must come from the local
  // repository.
  sync_server.push_reply = "{}";
  EXPECT_EQ(h.call("sync_push"), Answer(R"({"ok":true,"headCommitHash":")" + head +
                                        R"(","message":"Pushed local configuration to ravlin sync"})"));
  EXPECT_EQ(sync_server.requests().back().body,
            R"({"headCommitHash":")" + head + R"(","branch":null,"deviceName":"studio"})");
  // The message shows the first eight characters of the hash, 01234567, while the field keeps all
  // forty.
  EXPECT_EQ(
      h.call("sync_pull"),
      Answer(
          R"({"ok":true,"headCommitHash":"0123456789abcdef0123456789abcdef01234567","message":"Server has snapshot 01234567"})"));
  sync_server.pull_reply = R"({"headCommitHash":null})";
  EXPECT_EQ(h.call("sync_pull"),
            Answer(R"({"ok":true,"headCommitHash":null,"message":"No server snapshot found for this account yet"})"));
  // The reply leaves out two fields, adds an unknown one and uses another order. The answer fills
  // the gaps with null, drops the extra and keeps its own order.
  sync_server.status_reply = R"({"deviceCount":3,"configured":false,"extra":[1]})";
  EXPECT_EQ(h.call("sync_status"),
            Answer(R"({"configured":false,"headCommitHash":null,"updatedAt":null,"deviceCount":3})"));
  // Checked here, before the requests below that are meant to be refused.
  EXPECT_EQ(sync_server.rejections(), std::vector<std::string>{});

  // A 401 with and without a body.
  sync_server.forced = std::pair(401, std::string("  token revoked \n"));
  // The body is trimmed and put after a colon; the empty body that follows leaves the colon out as
  // well.
  EXPECT_EQ(h.call("sync_status"), std::unexpected(std::string("server returned 401 Unauthorized: token revoked")));
  sync_server.forced = std::pair(401, std::string(""));
  EXPECT_EQ(h.call("sync_pull"), std::unexpected(std::string("server returned 401 Unauthorized")));
  // The earlier calls of both commands succeeded, so the total of one belongs to the forced 401.
  EXPECT_EQ(command_errors("sync_status"), 1u);
  EXPECT_EQ(command_errors("sync_pull"), 1u);

  // A signature made with another secret is refused by the server.
  sync_server.forced.reset();
  // With the forced reply removed the fake judges signatures again. Replacing the stored secret is
  // enough to spoil the next one, so the command takes the secret from the store when it signs.
  ASSERT_TRUE(storage::secrets::set_secret_pref(h.app, "ravlinSyncSecret", "not-the-issued-secret"));
  EXPECT_EQ(h.call("sync_push"), std::unexpected(std::string("server returned 401 Unauthorized: signature mismatch")));
  expect_no_secret_logged();
  // Nor any request signature.
  std::size_t signatures = 0;
  for (const auto& r : sync_server.requests()) {
    const std::string authorization = r.header("Authorization");
    const auto at = authorization.find("sig=");
    // Requests without a signature are passed over and not counted.
    if (at == std::string::npos) continue;
    ++signatures;
    // Skips the four characters of "sig=" and takes the rest of the header.
    const std::string sig = authorization.substr(at + 4);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find(sig), std::string::npos) << line.message;
  }
  // Keeps the loop from passing because it found nothing to search for. The test makes seven sync
  // calls in all.
  EXPECT_GE(signatures, 6u);
}

}  // namespace
}  // namespace ravlin::commands::account
