/*
 * Exercises the web account calls end to end over loopback HTTP, against a fake web server whose
 * address the fixture puts into the environment. A sign-in, sign-up or code check first opens a
 * session, then uses that session's cookie to create a device key, which ends up in secret
 * storage. The tests look at both ends of that path: the requests the fake recorded, and the key,
 * account and log lines left on the device. Failures are placed before the first request, between
 * the two requests and on the second one, to show what is kept each time.
 */
#include "sync/account_client.hpp"

#include <gtest/gtest.h>

#include "storage/legacy_kv.hpp"
#include "storage/secrets.hpp"
#include "sync/client.hpp"
#include "sync/fake_servers.hpp"
#include "sync/sync_fixture.hpp"
#include "testing/run.hpp"

namespace ravlin::sync::account_client {
namespace {

using shared_types::AuthAccount;
using testing::AccountFixture;
using testing::FakeWebServer;

// Each test gets its own app state and its own fake server, so request counts start at zero and no
// key is stored beforehand.
struct WebAccountTest : ::testing::Test {
  AccountFixture a;
  FakeWebServer web;

  // The base has a path and a trailing slash on purpose: requests must arrive as /base/api/...,
  // with the path kept and the slash not doubled.
  void SetUp() override { a.fx.env.set("VITE_SERVER_URL", web.url("/base/")); }

  // An empty optional means no key is stored. A storage error is not folded into that, because
  // value() is called on the result itself.
  std::optional<std::string> stored_key() const {
    return storage::secrets::get_secret_pref(a.app(), storage::secrets::kRavlinDeviceApiKey).value();
  }
};

// The origin is what the client sends in its Origin header, so it must have one spelling:
// lower-case scheme and host, no path, and a port only when it differs from the scheme's default.
// Thus 443 goes from an https address while 8443 stays.
TEST(WebOrigin, SchemeHostAndANonDefaultPort) {
  struct Case {
    std::string url, origin;
  } cases[] = {
      {"https://web.example.com/app/", "https://web.example.com"},
      {"https://web.example.com:443/x", "https://web.example.com"},
      {"http://web.example.com:80", "http://web.example.com"},
      {"https://web.example.com:8443/", "https://web.example.com:8443"},
      {"http://127.0.0.1:3000//", "http://127.0.0.1:3000"},
      {"HTTPS://Web.Example.COM/Path", "https://web.example.com"},
  };
  for (const auto& c : cases) {
    auto origin = web_origin(c.url);
    ASSERT_TRUE(origin) << c.url << ": " << origin.error().full_message();
    EXPECT_EQ(*origin, c.origin) << c.url;
  }
  // Each of these lacks a scheme or a host, so no origin can be formed.
  for (std::string bad : {"not a url", "https://", "/relative/path"}) {
    auto origin = web_origin(bad);
    ASSERT_FALSE(origin) << bad;
    EXPECT_EQ(origin.error().message(), "invalid web server URL: " + bad);
    // More than one entry in the chain means the underlying cause is kept beneath the sentence
    // shown to the user.
    EXPECT_GT(origin.error().chain().size(), 1u);
  }
}

// The fake creates a key only for a request carrying the cookie it set at sign-in, so success here
// proves that both requests went through one cookie-keeping client.
TEST_F(WebAccountTest, SignInKeepsTheSessionCookieForTheKeyCreationAndStoresTheKey) {
  auto status = sign_in_web(a.app(), "  web@example.com ", web.password);
  ASSERT_TRUE(status) << status.error().full_message();
  EXPECT_TRUE(status->signed_in);
  EXPECT_EQ(status->account, (AuthAccount{"web-1", "web@example.com"}));
  // With no sync account signed in, the web account is also the one reported as the main account.
  EXPECT_EQ(status->web_account, status->account);
  EXPECT_TRUE(status->github_ready);
  EXPECT_EQ(stored_key(), web.minted_key);
  EXPECT_EQ(ravlin::testing::file_mode(a.secret_file("ravlinDeviceApiKey")), 0600);

  const auto requests = web.requests();
  // Fatal on purpose: the lines below index both entries.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/base/api/auth/sign-in/email");
  // The blanks around the typed address are gone before it is sent.
  EXPECT_EQ(requests[0].body, R"({"email":"web@example.com","password":"correct horse"})");
  EXPECT_EQ(requests[1].path, "/base/api/auth/api-key/create");
  EXPECT_EQ(requests[1].body, R"({"name":"ravlin-desktop"})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Origin"), web.origin());
    // The key belongs to later calls; neither the sign-in nor the key creation may carry one.
    EXPECT_EQ(r.header("x-api-key"), "");
  }
  a.expect_no_line_contains({web.password, web.minted_key});
}

TEST_F(WebAccountTest, TheServerWantsItsOriginAndTheSessionOfTheSameClient) {
  // A fresh client has no session cookie: the key creation is refused.
  auto fresh = AccountClient::create(web.url("/base"));
  ASSERT_TRUE(fresh);
  // The origin is right here, so the missing session is the sole reason for the 401. The reply has
  // no body, hence a message with nothing after the status text.
  auto key = fresh->mint_api_key("ravlin-desktop");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "server returned 401 Unauthorized");

  // The same server under another name is another origin.
  const std::string port = web.origin().substr(web.origin().rfind(':') + 1);
  auto elsewhere = AccountClient::create("http://localhost:" + port + "/base");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->origin(), "http://localhost:" + port);
  // The fake compares the Origin text with its own before it looks at the password, so correct
  // credentials still end in 403.
  auto session = elsewhere->sign_in_and_mint_key("web@example.com", web.password, "d");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "server returned 403 Forbidden");

  // Signed in on its own client, the same call succeeds.
  session = fresh->sign_in_and_mint_key("web@example.com", web.password, "d");
  ASSERT_TRUE(session) << session.error().full_message();
  EXPECT_EQ(session->api_key, web.minted_key);
  EXPECT_EQ(session->account_id, "web-1");
}

// The second sign-in itself succeeds and only its key creation is refused. Account and key must
// therefore be written after both replies are in, or a failed retry would damage a working
// session.
TEST_F(WebAccountTest, AFailedKeyCreationKeepsTheStoredSession) {
  ASSERT_TRUE(sign_in_web(a.app(), "web@example.com", web.password));
  web.forced_key_reply = std::pair{401, ""};
  auto again = sign_in_web(a.app(), "web@example.com", web.password);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "server returned 401 Unauthorized");
  EXPECT_EQ(stored_key(), web.minted_key);
  EXPECT_EQ(storage::legacy_kv::get_legacy_string(a.app(), "webAccountId").value(), "web-1");
}

TEST_F(WebAccountTest, ASignInReplyWithoutEmailCreatesNoKey) {
  web.user_without_email = true;
  auto status = sign_in_web(a.app(), "web@example.com", web.password);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "invalid sign-in response");
  // One request means the client stopped at the incomplete reply instead of going on to create a
  // key it could not tie to an account.
  EXPECT_EQ(web.requests().size(), 1u);
  EXPECT_EQ(stored_key(), std::nullopt);
}

// Sign-up and code sign-in end in the same key creation as a password sign-in. The sign-out
// between them clears the first key, so the key found at the end must come from the code.
TEST_F(WebAccountTest, SignUpAndOneTimeCodeSignIn) {
  auto up = sign_up_web(a.app(), " Dev ", "web@example.com", web.password);
  ASSERT_TRUE(up) << up.error().full_message();
  EXPECT_EQ(web.requests().at(0).body, R"({"name":"Dev","email":"web@example.com","password":"correct horse"})");
  ASSERT_TRUE(sync::sign_out(a.app()));

  ASSERT_TRUE(send_otp(a.app(), " web@example.com "));
  ASSERT_TRUE(send_otp(a.app(), "web@example.com"));
  auto requests = web.requests();
  // Sign-up and its key creation are entries 0 and 1, the two code requests are 2 and 3; signing
  // out sends nothing to this server.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].body, R"({"email":"web@example.com","type":"sign-in"})");
  EXPECT_EQ(requests[3].body, requests[2].body);
  // Asking for a code does not sign anyone in, so no key may appear yet.
  EXPECT_EQ(stored_key(), std::nullopt);

  auto wrong = verify_otp(a.app(), "web@example.com", "000000", "Dev");
  ASSERT_FALSE(wrong);
  // A reply body is appended to the status text as it came, JSON included.
  EXPECT_EQ(wrong.error().message(), R"(server returned 400 Bad Request: {"message":"Invalid OTP"})");
  auto verified = verify_otp(a.app(), "web@example.com", " 123456 ", "Dev");
  ASSERT_TRUE(verified) << verified.error().full_message();
  EXPECT_EQ(web.requests().back().path, "/base/api/auth/api-key/create");
  EXPECT_EQ(stored_key(), web.minted_key);
}

TEST_F(WebAccountTest, InputIsCheckedBeforeAnyRequest) {
  // The calls return different result types, so each lambda drops the value and passes on just the
  // error, which lets them share one table.
  struct Case {
    std::function<Result<void>()> call;
    std::string error;
  } cases[] = {
      {[&]() -> Result<void> {
         TRY_VOID(sign_in_web(a.app(), " ", "pw"));
         return {};
       },
       "Email and password are required"},
      {[&]() -> Result<void> {
         TRY_VOID(sign_in_web(a.app(), "e@x", ""));
         return {};
       },
       "Email and password are required"},
      {[&]() -> Result<void> {
         TRY_VOID(sign_up_web(a.app(), "   ", "e@x", "12345678"));
         return {};
       },
       "Name, email, and password are required"},
      {[&]() -> Result<void> {
         // Seven characters, one below the limit; the twelve-three-four style password in the row
         // above has eight and fails for its blank name alone.
         TRY_VOID(sign_up_web(a.app(), "n", "e@x", "1234567"));
         return {};
       },
       "Password must be at least 8 characters"},
      {[&]() -> Result<void> { return send_otp(a.app(), "  "); }, "Email is required"},
      {[&]() -> Result<void> {
         TRY_VOID(verify_otp(a.app(), "e@x", " ", "n"));
         return {};
       },
       "Email, code, and name are required"},
  };
  for (const auto& c : cases) {
    auto result = c.call();
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_TRUE(web.requests().empty());
  // Eight characters pass the check (the server then refuses the password).
  auto eight = sign_up_web(a.app(), "n", "e@x", "12345678");
  ASSERT_FALSE(eight);
  // The single request is the refused sign-up; no key creation follows it.
  EXPECT_EQ(web.requests().size(), 1u);
}

TEST_F(WebAccountTest, NoWebServerAndUnsafeAddressesFailBeforeAnyRequest) {
  a.fx.env.unset("VITE_SERVER_URL");
  auto none = sign_in_web(a.app(), "web@example.com", web.password);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "ravlin web server URL not configured (VITE_SERVER_URL)");
  a.fx.env.set("VITE_SERVER_URL", "http://web.example.com");
  auto plain = sign_in_web(a.app(), "web@example.com", web.password);
  ASSERT_FALSE(plain);
  // Only the start is compared. The address is reported in normalised form, with a slash added
  // after the host.
  EXPECT_TRUE(plain.error().message().starts_with("refusing to send account credentials to http://web.example.com/"));
  EXPECT_TRUE(web.requests().empty());
}

// One password serves two services, so both fakes are set to accept the same credentials.
TEST_F(WebAccountTest, SyncSignInMintsTheDeviceKeyWithTheSamePassword) {
  testing::FakeSyncServer sync_server;
  sync_server.email = "web@example.com";
  sync_server.expected_password = web.password;
  ASSERT_TRUE(sync::set_server_url(a.app(), sync_server.url()));
  auto status = client::sign_in(a.app(), "web@example.com", web.password);
  ASSERT_TRUE(status) << status.error().full_message();
  // The web account now counts first.
  EXPECT_EQ(status->account, (AuthAccount{"web-1", "web@example.com"}));
  // The key id belongs to the sync account, so it is left out while the web account is the one
  // reported.
  EXPECT_EQ(status->key_id, std::nullopt);
  EXPECT_EQ(stored_key(), web.minted_key);
  EXPECT_EQ(web.requests().size(), 2u);

  // A failing key creation is one warning; the sync sign-in still succeeds.
  web.forced_key_reply = std::pair{500, "boom"};
  // Without this sign-out the web account from the first round would still be stored and would
  // hide the sync account expected below.
  ASSERT_TRUE(sync::sign_out(a.app()));
  status = client::sign_in(a.app(), "web@example.com", web.password);
  ASSERT_TRUE(status) << status.error().full_message();
  EXPECT_EQ(status->key_id, "key-7");
  EXPECT_TRUE(
      a.logs.contains("github: failed to mint device api-key: server returned 500 Internal Server Error: boom"));
  a.expect_no_line_contains({web.password, web.minted_key, sync_server.secret});
}

}  // namespace
}  // namespace ravlin::sync::account_client
