/*
 * Runs the sync client against a fake server that recomputes every signature itself, so a passing
 * exchange shows that headers, path, timestamp and body were signed as sent. Sign-in is the
 * unsigned first step: it stores the secret, account and key id which status, push and pull then
 * read back to sign their requests. Most tests therefore sign in first and afterwards change
 * either the stored state or the fake's replies. An empty rejection list on the server is the
 * proof that a signed request was accepted, and request counts show which failures stay local.
 */
#include "sync/client.hpp"

#include <gtest/gtest.h>

#include "git/fixture.hpp"
#include "state/config_dir.hpp"
#include "state/ui_prefs.hpp"
#include "storage/legacy_kv.hpp"
#include "storage/secrets.hpp"
#include "sync/fake_servers.hpp"
#include "sync/signing.hpp"
#include "sync/sync.hpp"
#include "sync/sync_fixture.hpp"
#include "testing/run.hpp"
#include "utils/clock.hpp"

namespace ravlin::sync::client {
namespace {

using namespace std::chrono_literals;
using testing::AccountFixture;
using testing::FakeSyncServer;

// No web server address is set here, so signing in creates no device key and the sync account is
// the one reported.
struct SyncClientTest : ::testing::Test {
  AccountFixture a;
  FakeSyncServer server;

  // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an address that
  // was not stored.
  void SetUp() override { ASSERT_TRUE(set_server_url(a.app(), server.url())); }

  // Stores real credentials through the public call; the blanks around the address rely on sign_in
  // trimming it.
  void sign_in_ok() {
    auto signed_in = sign_in(a.app(), "  dev@example.com ", server.expected_password);
    ASSERT_TRUE(signed_in) << signed_in.error().full_message();
  }
};

// Follows one sign-in from the reply to the files on disk, then uses what was stored for two
// signed GETs.
TEST_F(SyncClientTest, SignInStoresTheSecretPrivatelyAndTheSignedExchangesPassTheServersChecks) {
  auto status = sign_in(a.app(), "  dev@example.com ", server.expected_password);
  ASSERT_TRUE(status) << status.error().full_message();
  EXPECT_TRUE(status->signed_in);
  EXPECT_EQ(status->account, (shared_types::AuthAccount{"acct-42", "dev@example.com"}));
  EXPECT_EQ(status->key_id, "key-7");
  EXPECT_EQ(status->server_url, server.url());
  // Readiness depends on the device key, which this sign-in could not obtain.
  EXPECT_FALSE(status->github_ready);

  // The secret: its own 0600 file; the account: three keys of the key-value file.
  const auto secret_file = a.secret_file("ravlinSyncSecret");
  // The whole file is compared, so the secret must be written without a trailing newline or any
  // wrapping.
  EXPECT_EQ(ravlin::testing::read_file(secret_file), server.secret);
  EXPECT_EQ(ravlin::testing::file_mode(secret_file), 0600);
  // The directory is closed to other users as well as the file.
  EXPECT_EQ(ravlin::testing::file_mode(secret_file.parent_path()), 0700);
  EXPECT_EQ(storage::legacy_kv::get_legacy_string(a.app(), "syncAccountId").value(), "acct-42");
  EXPECT_EQ(storage::legacy_kv::get_legacy_string(a.app(), "syncAccountEmail").value(), "dev@example.com");
  EXPECT_EQ(storage::legacy_kv::get_legacy_string(a.app(), "syncKeyId").value(), "key-7");
  // The sign-in went out trimmed and unsigned, with the device name.
  const auto login = server.requests().at(0);
  // The password keeps its trailing blank while the address lost its own: only the address may be
  // trimmed, since blanks can be part of a password.
  EXPECT_EQ(login.body, R"({"email":"dev@example.com","password":"pa ss w0rd ","deviceName":"ravlin-desktop"})");
  // Without a web server the sign-in still succeeds, with one warning.
  EXPECT_TRUE(a.logs.contains("github: web origin not configured, skipping api-key mint: "));

  auto remote = remote_status(a.app());
  ASSERT_TRUE(remote) << remote.error().full_message();
  EXPECT_EQ(*remote, (shared_types::SyncRemoteStatus{true, "abc", 1700000000, 2}));
  auto pulled = pull(a.app());
  ASSERT_TRUE(pulled) << pulled.error().full_message();
  // The result carries all 40 characters of the hash; only the message cuts it to the first eight.
  EXPECT_EQ(*pulled, (shared_types::SyncResult{true, "0123456789abcdef0123456789abcdef01234567",
                                               "Server has snapshot 01234567"}));
  // Covers both the status and the pull request above; a wrong signature on either would be listed
  // here.
  EXPECT_EQ(server.rejections(), std::vector<std::string>{});
  a.expect_no_line_contains({server.secret, server.expected_password});
}

// The signature covers a hash of the body, so the body must be serialised once and those same
// bytes both signed and sent.
TEST_F(SyncClientTest, PushSignsTheExactBytesItSendsWithTheRepositorysHead) {
  git::testing::GitRepo repo;
  repo.write("flake.nix", "{ }\n");
  const std::string head = repo.commit_all("first");
  ASSERT_TRUE(state::config_dir::set_config_dir(a.app(), repo.path().string()));
  // The host attribute becomes the device name of the push; the sign-in in the test above, with
  // none set, sent ravlin-desktop.
  ASSERT_TRUE(state::ui_prefs::set_host_attr(a.app(), "studio"));
  sign_in_ok();

  auto pushed = push(a.app());
  ASSERT_TRUE(pushed) << pushed.error().full_message();
  // The hash reported is the one in the server's reply, not the local head, when the reply has
  // one.
  EXPECT_EQ(*pushed, (shared_types::SyncResult{true, "serverhash", "Pushed local configuration to ravlin sync"}));
  const auto request = server.requests().back();
  EXPECT_EQ(request.path, "/v1/sync/push");
  // Compared as text, so field order and spacing are fixed too.
  EXPECT_EQ(request.body, R"({"headCommitHash":")" + head + R"(","branch":"main","deviceName":"studio"})");
  EXPECT_EQ(server.rejections(), std::vector<std::string>{});

  // Detached HEAD: the branch goes as null; a reply without a hash reports the local one.
  repo.git({"checkout", "--detach", "HEAD"});
  server.push_reply = "{}";
  pushed = push(a.app());
  ASSERT_TRUE(pushed) << pushed.error().full_message();
  // With an empty reply object the local head is the fallback, so the caller still learns what was
  // pushed.
  EXPECT_EQ(pushed->head_commit_hash, head);
  EXPECT_EQ(server.requests().back().body,
            R"({"headCommitHash":")" + head + R"(","branch":null,"deviceName":"studio"})");
  EXPECT_EQ(server.rejections(), std::vector<std::string>{});
}

TEST_F(SyncClientTest, PushWithoutCommitsSendsNothing) {
  git::testing::GitRepo repo;
  ASSERT_TRUE(state::config_dir::set_config_dir(a.app(), repo.path().string()));
  sign_in_ok();
  // Counted after signing in, because the sign-in is itself a request.
  const auto before = server.requests().size();
  auto pushed = push(a.app());
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "Nothing to sync: the config repo has no commits yet");
  // The missing commit is noticed before anything goes out, so the count has not moved.
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(SyncClientTest, TheServerRefusesASignatureMadeWithAnotherSecret) {
  sign_in_ok();
  // The device's secret no longer matches what the server issued.
  ASSERT_TRUE(storage::secrets::set_secret_pref(a.app(), "ravlinSyncSecret", "not-the-issued-secret"));
  // Key id and account still match, so the request passes the fake's earlier checks and fails at
  // the last one, the signature.
  auto remote = remote_status(a.app());
  ASSERT_FALSE(remote);
  // The fake pads its reason with blanks and a newline; the client trims them before appending the
  // text.
  EXPECT_EQ(remote.error().message(), "server returned 401 Unauthorized: signature mismatch");
  EXPECT_EQ(server.rejections(), std::vector<std::string>{"signature mismatch"});
}

// Three kinds of failure read differently: an error status, a reply that cannot be parsed and a
// request that got no reply.
TEST_F(SyncClientTest, FailuresReadAsTheirSentences) {
  sign_in_ok();
  // A forced status wins over the pull reply in the fake, so the reply stays empty in those rows.
  // A body of nothing but white space counts as empty and adds no colon to the message.
  struct Case {
    std::optional<std::pair<int, std::string>> forced;
    std::string pull_reply;
    std::string expected;
  } cases[] = {
      {std::pair{401, "  token expired \n"}, "", "server returned 401 Unauthorized: token expired"},
      {std::pair{500, ""}, "", "server returned 500 Internal Server Error"},
      {std::pair{404, " \n "}, "", "server returned 404 Not Found"},
      {std::nullopt, "not json", "invalid sync pull response"},
      {std::nullopt, R"({"headCommitHash":5})", "invalid sync pull response"},
  };
  for (const auto& c : cases) {
    server.forced = c.forced;
    server.pull_reply = c.pull_reply;
    auto pulled = pull(a.app());
    ASSERT_FALSE(pulled) << c.expected;
    EXPECT_EQ(pulled.error().message(), c.expected);
  }
  server.forced.reset();
  // Valid JSON is not enough: a status reply with only this one field is refused rather than
  // filled up with defaults.
  server.status_reply = R"({"configured":true})";
  auto remote = remote_status(a.app());
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message(), "invalid sync status response");

  // Nothing listening: the request sentence, the cause kept.
  const ravlin::testing::RefusedPort refused;
  ASSERT_TRUE(set_server_url(a.app(), refused.url()));
  remote = remote_status(a.app());
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message(), "sync status request failed");
  // The short sentence is for the user; the connection error stays in the chain below it.
  EXPECT_GT(remote.error().chain().size(), 1u);
}

// Cutting to eight must cope with shorter hashes: abcde stays whole, 0123456789 is shown as
// 01234567. A null hash and a missing field both mean that nothing has been pushed, which is a
// success without a hash.
TEST_F(SyncClientTest, PullReportsTheFirstEightCharactersOrNoSnapshot) {
  sign_in_ok();
  struct Case {
    std::string reply;
    std::optional<std::string> hash;
    std::string message;
  } cases[] = {
      {R"({"headCommitHash":"abcde"})", "abcde", "Server has snapshot abcde"},
      {R"({"headCommitHash":"0123456789"})", "0123456789", "Server has snapshot 01234567"},
      {R"({"headCommitHash":null})", std::nullopt, "No server snapshot found for this account yet"},
      {R"({"other":1})", std::nullopt, "No server snapshot found for this account yet"},
  };
  for (const auto& c : cases) {
    server.pull_reply = c.reply;
    auto pulled = pull(a.app());
    ASSERT_TRUE(pulled) << pulled.error().full_message();
    EXPECT_EQ(*pulled, (shared_types::SyncResult{true, c.hash, c.message})) << c.reply;
  }
}

TEST_F(SyncClientTest, TrailingSlashesOfTheStoredAddressGo) {
  sign_in_ok();
  // Written straight into the key-value store instead of through set_server_url, so it is the
  // reading side that must cope with the slashes.
  ASSERT_TRUE(storage::legacy_kv::set_legacy_string(a.app(), "syncServerUrl", server.url("///")));
  ASSERT_TRUE(remote_status(a.app()));
  // A slash left over would change the path, and with it both the route and the signed text.
  EXPECT_EQ(server.requests().back().path, "/v1/sync/status");
}

TEST_F(SyncClientTest, WithoutCredentialsNothingIsSent) {
  // All three calls run while the list is built, before the first comparison.
  for (auto result : {remote_status(a.app()).error(), pull(a.app()).error(), push(a.app()).error()}) {
    EXPECT_EQ(result.message(), "Not signed in to a ravlin account");
  }
  EXPECT_TRUE(server.requests().empty());
}

// The reply does contain an account and a secret. Storing them without the key id would leave
// credentials that cannot sign, so the whole reply is checked before the first write.
TEST_F(SyncClientTest, ASignInReplyWithoutKeyIdStoresNothing) {
  server.login_without_key_id = true;
  auto signed_in = sign_in(a.app(), "dev@example.com", server.expected_password);
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().message(), "invalid sign-in response");
  EXPECT_FALSE(std::filesystem::exists(a.secret_file("ravlinSyncSecret")));
  EXPECT_EQ(storage::legacy_kv::get_legacy_string(a.app(), "syncAccountId").value(), std::nullopt);
}

TEST_F(SyncClientTest, SignInChecksItsInputFirst) {
  for (auto [email, password] : {std::pair{"   ", "pw"}, std::pair{"dev@example.com", ""}}) {
    auto signed_in = sign_in(a.app(), email, password);
    ASSERT_FALSE(signed_in);
    EXPECT_EQ(signed_in.error().message(), "Email and password are required");
  }
  auto wrong = sign_in(a.app(), "dev@example.com", "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "server returned 401 Unauthorized: invalid credentials");
  // Just the wrong password reached the server; the two incomplete inputs were stopped locally.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(SyncClientTest, PlainHttpToAnotherMachineIsRefusedBeforeAnyRequest) {
  // The address goes directly into the store, so the refusal must come from the sign-in itself,
  // not from setting the address.
  ASSERT_TRUE(storage::legacy_kv::set_legacy_string(a.app(), "syncServerUrl", "http://sync.example.com"));
  auto signed_in = sign_in(a.app(), "dev@example.com", "pw");
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().message(),
            "refusing to send account credentials to http://sync.example.com/: the address must use https (plain http "
            "only to this machine)");
}

// Builds requests without sending them, which allows exact checks on the headers and a fixed
// clock.
TEST(SyncClientSigned, RequestCarriesTheSignedHeadersAndNoBodyForGet) {
  // Ten seconds before the epoch would give a timestamp of -10; the header expected below has 0,
  // so negative times are raised to zero.
  utils::ManualClock before_epoch(std::chrono::system_clock::time_point{} - 10s);
  SyncClient client("https://sync.example.com//", before_epoch);
  EXPECT_EQ(client.base_url(), "https://sync.example.com");
  // Account, key id and secret, in that order; the secret goes into the signature and not into a
  // header.
  const SyncCredentials creds{"acct", "kid", "secret"};
  auto get = client.signed_request("GET", "/v1/sync/status", creds, "");
  EXPECT_EQ(get.url, "https://sync.example.com/v1/sync/status");
  ASSERT_EQ(get.headers.entries().size(), 2u);
  EXPECT_EQ(get.headers.entries()[0].first, "Authorization");
  // The signed path is the one without scheme and host, and an empty body still takes part in the
  // signature.
  EXPECT_EQ(get.headers.entries()[0].second,
            signing::authorization_header("kid", "secret", "GET", "/v1/sync/status", 0, ""));
  EXPECT_EQ(get.headers.entries()[1], (std::pair<std::string, std::string>{"X-Ravlin-Account", "acct"}));
  // An empty string means no body at all, so a GET has no Content-Type either.
  EXPECT_FALSE(get.body.has_value());

  auto post = client.signed_request("POST", "/v1/sync/push", creds, "{}");
  // A body adds the third header, and its bytes are passed on unchanged.
  ASSERT_EQ(post.headers.entries().size(), 3u);
  EXPECT_EQ(post.headers.entries()[2], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(post.body, "{}");
}

}  // namespace
}  // namespace ravlin::sync::client
