// The account, sync and GitHub procedure groups as the front end calls them:
// request envelopes through the procedure frame, against loopback stand-ins
// of the sync server (it recomputes every signature), the web server
// (session cookie and Origin) and the GitHub broker, with the secrets in
// files under a temporary application data folder.

#include "orpc/account.hpp"

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "git/fixture.hpp"
#include "logging/capture.hpp"
#include "orpc/frame.hpp"
#include "orpc/github.hpp"
#include "orpc/sync.hpp"
#include "state/config_dir.hpp"
#include "storage/legacy_kv.hpp"
#include "storage/secrets.hpp"
#include "sync/fake_servers.hpp"
#include "testing/git_http_server.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"
#include "wire/json.hpp"

namespace ravlin::orpc {
namespace {

using commands::test::CommandHarness;
using ravlin::sync::testing::FakeBroker;
using ravlin::sync::testing::FakeSyncServer;
using ravlin::sync::testing::FakeWebServer;

// The three groups as the start-up code assembles them: the GitHub group is
// the root the others are nested into.
Router assembled() {
  Router root = github::routes();
  root.nest("account", account::routes());
  root.nest("sync", sync::routes());
  return root;
}

struct Procedures : ::testing::Test {
  CommandHarness h;
  Router router = assembled();
  logging::LogCapture logs;
  std::vector<std::string> replies;  // every reply's text

  RpcReply call(std::string_view path, std::string_view input = "null") {
    RpcReply reply = handle_rpc(router, h.app, fmt::format(R"({{"path":"{}","input":{{"json":{}}}}})", path, input));
    replies.push_back(reply.to_text());
    return reply;
  }
  // The output of a successful call.
  wire::Value ok(std::string_view path, std::string_view input = "null") {
    RpcReply reply = call(path, input);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.json().dump();
    return reply.json();
  }
  // The message of a failed call, checked to be an internal error.
  std::string failure(std::string_view path, std::string_view input = "null") {
    RpcReply reply = call(path, input);
    EXPECT_EQ(reply.status, 500) << path << ": " << reply.json().dump();
    EXPECT_EQ(reply.json().value("code", ""), "INTERNAL_SERVER_ERROR") << reply.json().dump();
    return reply.json().value("message", "");
  }

  // No secret in any reply, event or log line.
  void expect_nowhere(const std::vector<std::string>& secrets) const {
    for (const std::string& secret : secrets) {
      for (const auto& text : replies) EXPECT_EQ(text.find(secret), std::string::npos) << text;
      for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
      for (const auto& event : h.events->events())
        EXPECT_EQ(event.payload.find(secret), std::string::npos) << event.name;
    }
  }
  // The messages of the "command error" and "orpc error" lines, in order.
  std::vector<std::string> error_lines() const {
    std::vector<std::string> out;
    for (const auto& line : logs.lines())
      if (line.message.starts_with("command error") || line.message.starts_with("orpc error"))
        out.push_back(line.target + ": " + line.message);
    return out;
  }
};

TEST(ProcedureGroups, KeysInOrder) {
  EXPECT_EQ(assembled().keys(),
            (std::vector<std::string>{"github.bootstrapStart", "github.bootstrapStatus", "github.connectStart",
                                      "github.status", "github.listRepos", "github.disconnect", "github.import",
                                      "account.status", "account.signIn", "account.signInWeb", "account.signUpWeb",
                                      "account.sendOtp", "account.verifyOtp", "account.signOut", "account.setServerUrl",
                                      "sync.status", "sync.push", "sync.pull"}));
}

// account.signIn: the sync account and its secret stored, then a device key
// created on the web server in the same session; the sync procedures' every
// request passes the server's signature check.
TEST_F(Procedures, SignInToBothServersThenSync) {
  FakeSyncServer sync_server;
  FakeWebServer web;
  web.password = sync_server.expected_password;
  h.env.set("VITE_SERVER_URL", web.url());
  git::testing::GitRepo repo;
  repo.write("flake.nix", "{ }\n");
  const std::string head = repo.commit_all("first");
  ASSERT_TRUE(state::config_dir::set_config_dir(h.app, repo.path().string()));

  EXPECT_EQ(ok("account.setServerUrl", R"({"url":"  )" + sync_server.url() + R"(// "})")["serverUrl"],
            sync_server.url());
  const wire::Value status = ok(
      "account.signIn", R"({"email":" dev@example.com ","password":")" + sync_server.expected_password + R"("})");
  EXPECT_EQ(status, wire::Value::parse(R"({"account":{"email":"web@example.com","id":"web-1"},"githubReady":true,)"
                                       R"("keyId":null,"serverUrl":")" +
                                       sync_server.url() +
                                       R"(","signedIn":true,)"
                                       R"("webAccount":{"email":"web@example.com","id":"web-1"}})"));
  EXPECT_EQ(testing::read_file(h.data("secrets") / "ravlinSyncSecret"), sync_server.secret);
  EXPECT_EQ(testing::file_mode(h.data("secrets") / "ravlinSyncSecret"), 0600);
  EXPECT_EQ(testing::read_file(h.data("secrets") / "ravlinDeviceApiKey"), web.minted_key);
  EXPECT_EQ(storage::legacy_kv::get_legacy_string(h.app, "syncAccountId").value(), "acct-42");
  // The key was created with the session cookie of the sign-in reply.
  const auto web_requests = web.requests();
  ASSERT_EQ(web_requests.size(), 2u);
  EXPECT_EQ(web_requests[0].path, "/api/auth/sign-in/email");
  EXPECT_EQ(web_requests[1].path, "/api/auth/api-key/create");
  EXPECT_NE(web_requests[1].header("Cookie").find("ravlin.session_token=sess1"), std::string::npos);

  EXPECT_EQ(ok("sync.push"), wire::Value::parse(R"({"headCommitHash":"serverhash","message":"Pushed local )"
                                                R"(configuration to ravlin sync","ok":true})"));
  EXPECT_EQ(wire::Value::parse(sync_server.requests().back().body)["headCommitHash"], head);
  EXPECT_EQ(ok("sync.pull")["message"], "Server has snapshot 01234567");
  EXPECT_EQ(ok("sync.status"),
            wire::Value::parse(R"({"configured":true,"deviceCount":2,"headCommitHash":"abc","updatedAt":1700000000})"));
  EXPECT_EQ(sync_server.rejections(), std::vector<std::string>{});
  for (const auto& r : sync_server.requests())
    if (r.path != "/v1/auth/sessions") {
      EXPECT_TRUE(r.header("Authorization").starts_with("RAVLIN-HMAC ")) << r.path;
    }

  // Sign-out forgets both halves; the server address stays.
  EXPECT_EQ(ok("account.signOut")["signedIn"], false);
  EXPECT_EQ(failure("sync.pull"), "Not signed in to a ravlin account");
  EXPECT_EQ(storage::legacy_kv::get_legacy_string(h.app, "syncServerUrl").value(), sync_server.url());

  std::vector<std::string> signatures;
  for (const auto& r : sync_server.requests())
    if (auto a = r.header("Authorization"); !a.empty()) signatures.push_back(a.substr(a.find("sig=")));
  ASSERT_FALSE(signatures.empty());
  std::vector<std::string> secrets = {sync_server.secret, sync_server.expected_password, web.minted_key, "sess1"};
  secrets.insert(secrets.end(), signatures.begin(), signatures.end());
  expect_nowhere(secrets);
}

// Failures reach the caller as the top-level sentence in a 500 record, after
// "command error" under the twin command's name and "orpc error" under the
// procedure key.
TEST_F(Procedures, FailuresOfTheTwinBodies) {
  FakeSyncServer sync_server;
  h.env.unset("VITE_SERVER_URL");
  ASSERT_EQ(ok("account.setServerUrl", R"({"url":")" + sync_server.url() + R"("})")["serverUrl"], sync_server.url());

  // The sync server refuses the password: 401 with a body.
  EXPECT_EQ(failure("account.signIn", R"({"email":"dev@example.com","password":"wrong"})"),
            "server returned 401 Unauthorized: invalid credentials");
  EXPECT_FALSE(std::filesystem::exists(h.data("secrets") / "ravlinSyncSecret"));
  EXPECT_EQ(
      error_lines(),
      (std::vector<std::string>{
          R"(ravlin::commands::helpers: command error command="account_sign_in" error="server returned 401 Unauthorized: invalid credentials")",
          R"(ravlin::orpc::helpers: orpc error command="account.signIn" error="server returned 401 Unauthorized: invalid credentials")"}));

  struct Case {
    std::string path;
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"account.signUpWeb", R"({"name":"Dev","email":"a@b.c","password":"1234567"})",
       "Password must be at least 8 characters"},
      {"account.verifyOtp", R"({"email":"a@b.c","otp":" ","name":"Dev"})", "Email, code, and name are required"},
      {"account.sendOtp", R"({"email":"a@b.c"})", "ravlin web server URL not configured (VITE_SERVER_URL)"},
      {"account.signInWeb", R"({"email":"","password":"x"})", "Email and password are required"},
      {"account.setServerUrl", R"({"url":"ftp://x"})", "Server URL must start with http:// or https://"},
      {"sync.status", "null", "Not signed in to a ravlin account"},
      {"sync.push", "null", "Not signed in to a ravlin account"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.path, c.input), c.message) << c.path;

  // Inputs are records: a missing field is the frame's bad request, and the
  // body never runs.
  const RpcReply missing = call("account.verifyOtp", R"({"email":"a@b.c","name":"Dev"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json().value("code", ""), "BAD_REQUEST");
  EXPECT_EQ(storage::legacy_kv::get_legacy_string(h.app, "syncServerUrl").value(), sync_server.url());
}

// The bootstrap: "slowDown" answers pending with the server's interval; the
// completion stores the device key and the web account and answers neither
// the key nor anything secret; the connected procedures then use the key.
TEST_F(Procedures, GithubBootstrapAndConnectedCalls) {
  FakeBroker broker("dk_broker_key");
  h.env.set("VITE_SERVER_URL", broker.url("/"));

  EXPECT_EQ(failure("github.status"), "Create or sign in to your ravlin account below, then connect GitHub");
  EXPECT_EQ(error_lines(),
            (std::vector<std::string>{R"(ravlin::orpc::github: orpc error command="github.status" error="Create or )"
                                      R"(sign in to your ravlin account below, then connect GitHub")"}));
  EXPECT_TRUE(broker.requests().empty());

  const wire::Value start = ok("github.bootstrapStart");
  EXPECT_EQ(start["userCode"], "ABCD-1234");
  EXPECT_EQ(start["interval"], 5);
  const std::string state = start["state"].get<std::string>();
  broker.queue({R"({"status":"slowDown","pollIntervalSeconds":10})",
                R"({"status":"complete","apiKey":"dk_broker_key","account":{"id":"w9","email":"octo@example.com"},)"
                R"("login":"octo","installationId":"77"})"});
  const std::string input = R"({"state":"  )" + state + R"( "})";
  const wire::Value pending = ok("github.bootstrapStatus", input);
  EXPECT_EQ(pending["state"], "pending");
  EXPECT_EQ(pending["pollIntervalSeconds"], 10);
  EXPECT_FALSE(storage::secrets::get_secret_pref(h.app, storage::secrets::kRavlinDeviceApiKey).value());

  const wire::Value done = ok("github.bootstrapStatus", input);
  EXPECT_EQ(done["state"], "complete");
  EXPECT_EQ(done["connected"], true);
  EXPECT_EQ(done["account"], wire::Value::parse(R"({"email":"octo@example.com","id":"w9"})"));
  EXPECT_EQ(storage::secrets::get_secret_pref(h.app, storage::secrets::kRavlinDeviceApiKey).value(), "dk_broker_key");
  EXPECT_EQ(storage::legacy_kv::get_legacy_string(h.app, "webAccountEmail").value(), "octo@example.com");
  EXPECT_EQ(ok("account.status")["githubReady"], true);

  EXPECT_EQ(ok("github.connectStart")["state"], "c1");
  EXPECT_EQ(ok("github.status"), wire::Value::parse(R"({"connected":true,"installationId":77,"login":"octo"})"));
  const wire::Value repos = ok("github.listRepos");
  ASSERT_EQ(repos.size(), 2u);
  EXPECT_EQ(repos[0]["name"], "zeta");
  EXPECT_EQ(repos[1]["name"], "alpha");
  EXPECT_EQ(ok("github.disconnect"), wire::Value());
  // Disconnecting keeps the key and the web account.
  EXPECT_EQ(storage::secrets::get_secret_pref(h.app, storage::secrets::kRavlinDeviceApiKey).value(), "dk_broker_key");

  EXPECT_EQ(failure("github.bootstrapStatus", R"({"state":"   "})"), "GitHub bootstrap state is required");
  broker.repos = R"({"items":[]})";
  EXPECT_EQ(failure("github.listRepos"), "invalid github repos response");
  expect_nowhere({"dk_broker_key"});
  // The state token goes back to the front end (it polls with it), never into the log.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find(state), std::string::npos) << line.message;
}

// github.import: the broker hands out a clone token with the address to clone
// from (a loopback git server here, which wants exactly that token); the
// repository becomes the configuration directory.
TEST_F(Procedures, GithubImportClonesWithTheBrokersToken) {
  FakeBroker broker("dk_broker_key");
  h.env.set("VITE_SERVER_URL", broker.url("/"));
  ASSERT_TRUE(storage::secrets::set_secret_pref(h.app, storage::secrets::kRavlinDeviceApiKey, "dk_broker_key"));
  git::testing::GitRepo source;
  source.write("flake.nix", "{ }\n");
  source.commit_all("first");
  testing::TempDir root{"ravlin-github-import"};
  std::filesystem::create_directories(root / "octo");
  source.git({"clone", "-q", "--bare", source.path().string(), (root / "octo/dots.git").string()});
  testing::GitHttpServer git_server{root.path(), "x-access-token", broker.clone_token};
  git_server.start();
  broker.clone_url = git_server.url("octo/dots.git");

  EXPECT_EQ(
      ok("github.import", R"({"repoRef":"octo/dots","dirName":"dots"})"),
      (wire::Value{
          {"status", "imported"}, {"dir", (h.home / "dots").string()}, {"changed", true}, {"flakeDir", nullptr}}));
  EXPECT_TRUE(std::filesystem::exists(h.home / "dots/flake.nix"));
  EXPECT_EQ(state::config_dir::get_config_dir(h.app).value(), (h.home / "dots").string());
  std::size_t with_token = 0;
  for (const auto& c : git_server.basic_credentials()) {
    EXPECT_TRUE(c.empty() || c == "x-access-token:" + broker.clone_token) << c;
    if (!c.empty()) ++with_token;
  }
  EXPECT_GT(with_token, 0u);
  const auto token_requests = broker.requests();
  ASSERT_FALSE(token_requests.empty());
  EXPECT_EQ(token_requests.back().path, "/api/auth/github/clone-token");

  // The import's own refusals are answered under "github.import".
  std::filesystem::create_directories(h.home / "busy");
  testing::write_file(h.home / "busy/notes.txt", "mine");
  EXPECT_EQ(failure("github.import", R"({"repoRef":"octo/dots","dirName":"busy"})"),
            fmt::format("Directory {} already exists and is not empty. Choose Existing to use a current configuration.",
                        (h.home / "busy").string()));
  EXPECT_EQ(testing::read_file(h.home / "busy/notes.txt"), "mine");
  EXPECT_NE(error_lines().back().find(R"(orpc error command="github.import")"), std::string::npos);
  expect_nowhere({broker.clone_token, "dk_broker_key"});
}

}  // namespace
}  // namespace ravlin::orpc
