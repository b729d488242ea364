/*
 * Checks how the replies of the GitHub bootstrap and repository routes are read, and what the
 * calls leave behind. The first half feeds literal JSON to parse_bootstrap_status_body and its
 * helpers, with no server. The second half runs the client calls against a FakeBroker whose
 * address reaches them through VITE_SERVER_URL. There a completed bootstrap_status stores the
 * device key and the web account, on which the later signed-in calls of the same app rely, so the
 * steps inside a test depend on their order.
 */
#include "sync/github_client.hpp"

#include <gtest/gtest.h>

#include "storage/legacy_kv.hpp"
#include "storage/secrets.hpp"
#include "sync/fake_servers.hpp"
#include "sync/sync.hpp"
#include "sync/sync_fixture.hpp"

namespace ravlin::sync::github_client {
namespace {

using shared_types::AuthAccount;
using shared_types::GithubBootstrapState;
using testing::AccountFixture;
using testing::FakeBroker;

// ---------------------------------------------------------------------------
// Reading the bootstrap status

struct PollCase {
  std::string body;
  GithubBootstrapState state;
  bool connected;
  // Expected only when the reply gives both an id and an e-mail; the pending row with accountId a1
  // alone expects none.
  std::optional<AuthAccount> account;
  // Signed 64-bit, read from a JSON number or from text with an optional sign: "-42" gives -42 and
  // "+7" gives 7. 9007199254740993 is 2^53 + 1, which a double cannot hold, so its row fails if
  // the number passes through floating point.
  std::optional<std::int64_t> installation;
  std::optional<std::uint32_t> poll_interval;
  std::optional<std::string> key;
};

// The rows fix which member wins. "status" beats "state", so complete with state pending is
// Complete. connected:true completes a pending flow, and so does an apiKey without any status.
// fallbackRequired:true turns pending into FallbackRequired but yields to complete. An empty
// object reads as Pending.
TEST(BootstrapStatus, StatesFromTheReply) {
  const AuthAccount acct{"a1", "e@x"};
  const PollCase cases[] = {
      {R"({"status":"slowDown","pollIntervalSeconds":10})", GithubBootstrapState::Pending, false, {}, {}, 10, {}},
      {R"({"status":"complete","state":"pending","accountId":"a1","email":"e@x"})",
       GithubBootstrapState::Complete,
       true,
       acct,
       {},
       {},
       {}},
      {R"({"state":"expired"})", GithubBootstrapState::Expired, false, {}, {}, {}, {}},
      {R"({})", GithubBootstrapState::Pending, false, {}, {}, {}, {}},
      {R"({"connected":true,"status":"pending","accountId":"a1","email":"e@x"})",
       GithubBootstrapState::Complete,
       true,
       acct,
       {},
       {},
       {}},
      {R"({"fallbackRequired":true,"status":"pending","fallbackReason":"no email"})",
       GithubBootstrapState::FallbackRequired,
       false,
       {},
       {},
       {},
       {}},
      {R"({"fallbackRequired":true,"status":"complete","accountId":"a1","email":"e@x"})",
       GithubBootstrapState::Complete,
       true,
       acct,
       {},
       {},
       {}},
      {R"({"status":"fallbackRequired"})", GithubBootstrapState::FallbackRequired, false, {}, {}, {}, {}},
      {R"({"account":{"id":"a1","email":"e@x"},"apiKey":"dk_1","installationId":"  "})",
       GithubBootstrapState::Complete,
       true,
       acct,
       {},
       {},
       "dk_1"},
      {R"({"status":"pending","installationId":"-42"})", GithubBootstrapState::Pending, false, {}, -42, {}, {}},
      {R"({"status":"pending","installationId":"+7","accountId":"a1"})",
       GithubBootstrapState::Pending,
       false,
       {},
       7,
       {},
       {}},
      {R"({"status":"pending","installationId":9007199254740993})",
       GithubBootstrapState::Pending,
       false,
       {},
       9007199254740993,
       {},
       {}},
      {R"({"apiKey":"dk_1"})", GithubBootstrapState::Complete, true, {}, {}, {}, "dk_1"},
  };
  for (const auto& c : cases) {
    auto poll = parse_bootstrap_status_body(c.body);
    if (c.body.find(R"("  ")") != std::string::npos) {
      // A number text holding spaces fails the whole reply.
      ASSERT_FALSE(poll);
      // Only the prefix is compared, since the rest of the message is the body as the redaction
      // rewrites it.
      EXPECT_TRUE(poll.error().message().starts_with("invalid github bootstrap/status response: ")) << c.body;
      continue;
    }
    ASSERT_TRUE(poll) << c.body << ": " << poll.error().full_message();
    EXPECT_EQ(poll->status.state, c.state) << c.body;
    EXPECT_EQ(poll->status.connected, c.connected) << c.body;
    EXPECT_EQ(poll->status.account, c.account) << c.body;
    EXPECT_EQ(poll->status.installation_id, c.installation) << c.body;
    EXPECT_EQ(poll->status.poll_interval_seconds, c.poll_interval) << c.body;
    // The key travels beside the status and not inside it, so the status can be passed on without
    // the secret.
    EXPECT_EQ(poll->api_key, c.key) << c.body;
  }
}

// Status texts are matched exactly, so "Complete" and " pending" are refused. An error member wins
// even over a complete status with a key. A key with half an account fails here, while a key with
// no account at all passes the parser and is stopped later by bootstrap_status.
TEST(BootstrapStatus, RepliesThatFail) {
  struct Case {
    std::string body;
    // The full text, compared for equality. 9223372036854775808 is 2^63, one past the largest
    // signed 64-bit value, and 18446744073709551615 is 2^64 - 1; both must be refused and not
    // wrapped to a negative id.
    std::string message;
  } cases[] = {
      {R"({"status":"Complete"})", "unexpected github bootstrap status: Complete"},
      {R"({"status":" pending"})", "unexpected github bootstrap status:  pending"},
      {R"({"error":"access_denied","status":"complete","apiKey":"k"})", "github bootstrap/status error: access_denied"},
      {R"({"connected":true,"status":"pending"})",
       "server completed github bootstrap without account metadata or device api key"},
      {R"({"apiKey":"k","accountId":"a1"})", "server completed github bootstrap without account id and email"},
      {R"({"installationId":1.5})", "invalid github bootstrap/status response: {\"installationId\":1.5}"},
      {R"({"installationId":true})", "invalid github bootstrap/status response: {\"installationId\":true}"},
      {R"({"installationId":"9223372036854775808"})",
       "invalid github bootstrap/status response: {\"installationId\":\"9223372036854775808\"}"},
      {R"({"installationId":18446744073709551615})",
       "invalid github bootstrap/status response: {\"installationId\":18446744073709551615}"},
      {R"({"account":{"id":"a1"}})", "invalid github bootstrap/status response: {\"account\":{\"id\":\"a1\"}}"},
  };
  for (const auto& c : cases) {
    auto poll = parse_bootstrap_status_body(c.body);
    ASSERT_FALSE(poll) << c.body;
    EXPECT_EQ(poll.error().message(), c.message);
  }
  // Exactly one of the two account members outside a completed flow: no account.
  auto pending = parse_bootstrap_status_body(R"({"status":"pending","email":"e@x"})");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status.account, std::nullopt);
  // The causes name the number's fault.
  EXPECT_EQ(deserialize_optional_i64(wire::Value("12 3")).error().message(), "invalid digit found in string");
  EXPECT_EQ(deserialize_optional_i64(wire::Value("")).error().message(), "cannot parse integer from empty string");
  EXPECT_EQ(deserialize_optional_i64(wire::Value(1.5)).error().message(),
            "data did not match any variant of untagged enum WireInt");
  // A value built from nothing gives no number and no error, unlike the empty text above.
  EXPECT_EQ(deserialize_optional_i64(wire::Value()).value(), std::nullopt);
}

// These messages embed the server's body, which can hold a device key, so the key is replaced and
// the length limited before the text goes into the error.
TEST(BootstrapStatus, ErrorBodiesAreRedactedAndShortened) {
  const std::string long_text(2000, 'x');
  auto poll = parse_bootstrap_status_body(long_text);
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error().message(), "invalid github bootstrap/status response: " + std::string(500, 'x') + "…");

  poll = parse_bootstrap_status_body(R"({"zeta":1,"apiKey":"dk_live_secret","status":5,"nested":{"apiKey":"n"}})");
  ASSERT_FALSE(poll);
  // The keys come back in alphabetical order, with zeta last although it was sent first: the
  // message is written from the parsed JSON, not from the received text.
  EXPECT_EQ(
      poll.error().message(),
      R"(invalid github bootstrap/status response: {"apiKey":"[redacted]","nested":{"apiKey":"n"},"status":5,"zeta":1})");

  // Not JSON: shown as it is, trimmed.
  EXPECT_EQ(redact_bootstrap_body("  apiKey=dk_live_secret \n"), "apiKey=dk_live_secret");
  // Cut on a character boundary: 499 ASCII bytes then a two-byte character.
  const std::string text = std::string(499, 'a') + "é" + "tail";
  // In UTF-8 the "é" fills bytes 500 and 501, so a cut after 500 would split it and the text ends
  // at 499 instead. The next line shows that exactly 500 bytes stay whole, without the ellipsis.
  EXPECT_EQ(truncate_body(text), std::string(499, 'a') + "…");
  EXPECT_EQ(truncate_body(std::string(500, 'b')), std::string(500, 'b'));
}

// ---------------------------------------------------------------------------
// Against a fake broker

struct BrokerTest : ::testing::Test {
  AccountFixture a;
  FakeBroker broker{"dk_broker_key"};
  // Runs after both members are built, which matters because the fixture's constructor unsets this
  // variable. The address is given with a trailing slash, yet the "Origin" expected later is
  // broker.url("") without one.
  void SetUp() override { a.fx.env.set("VITE_SERVER_URL", broker.url("/")); }
  // Reads the app's secret storage and not a reply, so it shows what a call really kept.
  std::optional<std::string> stored_key() const {
    return storage::secrets::get_secret_pref(a.app(), storage::secrets::kRavlinDeviceApiKey).value();
  }
};

// Follows one sign-in from start to disconnect. The polls use up the queued replies one by one,
// the last one stores the key, and the calls after it succeed only because of that key.
TEST_F(BrokerTest, BootstrapPollsUntilCompleteThenStoresTheKeyAndAccount) {
  auto start = bootstrap_start(a.app());
  ASSERT_TRUE(start) << start.error().full_message();
  EXPECT_EQ(start->user_code, "ABCD-1234");
  EXPECT_EQ(start->interval, 5u);
  broker.queue({R"({"status":"slowDown","pollIntervalSeconds":10})", R"({"status":"pending"})",
                R"({"status":"complete","apiKey":"dk_broker_key","account":{"id":"w9","email":"octo@example.com"},)"
                R"("login":"octo","installationId":"77"})"});
  // The spaces around the state are trimmed off, while the space, slash and plus inside it must
  // survive URL encoding for the broker to know it.
  auto first = bootstrap_status(a.app(), "  " + start->state + " ");
  ASSERT_TRUE(first) << first.error().full_message();
  EXPECT_EQ(first->state, GithubBootstrapState::Pending);
  EXPECT_EQ(first->poll_interval_seconds, 10u);
  auto second = bootstrap_status(a.app(), start->state);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->state, GithubBootstrapState::Pending);
  // A pending reply must leave no key behind.
  EXPECT_EQ(stored_key(), std::nullopt);

  auto done = bootstrap_status(a.app(), start->state);
  ASSERT_TRUE(done) << done.error().full_message();
  // Compared as a whole, so nothing of the earlier polls may linger in the last members. The
  // installation id arrives as the text "77" and becomes the number 77.
  EXPECT_EQ(*done,
            (shared_types::GithubBootstrapStatus{
                GithubBootstrapState::Complete, true, "octo", 77, AuthAccount{"w9", "octo@example.com"}, {}, {}}));
  EXPECT_EQ(stored_key(), "dk_broker_key");
  // Takes a separate path to the same facts: the account and github_ready come from what the
  // completed poll saved, not from its return value.
  auto status_now = sync::status(a.app());
  ASSERT_TRUE(status_now);
  EXPECT_EQ(status_now->account, (AuthAccount{"w9", "octo@example.com"}));
  EXPECT_TRUE(status_now->github_ready);

  // Nothing but "Origin" went with the bootstrap; the token never reached the log.
  for (const auto& r : broker.requests()) {
    // This loop has to stay ahead of the signed-in calls below, which do send "x-api-key" and
    // would fail it.
    EXPECT_EQ(r.header("Origin"), broker.url(""));
    EXPECT_EQ(r.header("x-api-key"), "");
  }
  // The state is looked for both raw and percent-encoded, since a logged URL would hold the second
  // form.
  a.expect_no_line_contains({"st ate", "st%20ate", "dk_broker_key"});

  // The signed-in calls now work with the stored key.
  auto connect = connect_start(a.app());
  ASSERT_TRUE(connect) << connect.error().full_message();
  EXPECT_EQ(connect->state, "c1");
  auto linked = status(a.app());
  ASSERT_TRUE(linked) << linked.error().full_message();
  EXPECT_EQ(*linked, (shared_types::GithubStatus{true, "octo", 77}));
  auto repos = list_repos(a.app());
  ASSERT_TRUE(repos) << repos.error().full_message();
  ASSERT_EQ(repos->size(), 2u);
  // The server's order is kept; sorted by name, alpha would come first.
  EXPECT_EQ((*repos)[0].name, "zeta");
  EXPECT_EQ((*repos)[1].name, "alpha");
  EXPECT_FALSE((*repos)[1].has_flake);
  auto token = sync::github_clone_token(a.app(), "octo", "dots");
  ASSERT_TRUE(token) << token.error().full_message();
  EXPECT_EQ(*token,
            (GithubCloneToken{"ghs_clonetoken123", "https://github.com/octo/dots.git", "2030-01-01T00:00:00Z"}));
  ASSERT_TRUE(disconnect(a.app()));
  a.expect_no_line_contains({"ghs_clonetoken123"});
}

// Five queued replies serve five calls in order. The third and fourth are the same text, and the
// key stored between them is what turns the error into a success.
TEST_F(BrokerTest, FallbackErrorAndCompletionsWithoutAKey) {
  broker.queue(
      {R"({"status":"pending","fallbackRequired":true,"fallbackReason":"GitHub account has no verified e-mail"})",
       R"({"error":"expired_token"})", R"({"status":"complete","accountId":"w9","email":"o@x"})",
       R"({"status":"complete","accountId":"w9","email":"o@x"})", R"({"status":"complete","apiKey":"dk_broker_key"})"});
  auto fallback = bootstrap_status(a.app(), "st ate/+1");
  ASSERT_TRUE(fallback) << fallback.error().full_message();
  EXPECT_EQ(fallback->state, GithubBootstrapState::FallbackRequired);
  EXPECT_EQ(fallback->fallback_reason, "GitHub account has no verified e-mail");

  auto error = bootstrap_status(a.app(), "st ate/+1");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message(), "github bootstrap/status error: expired_token");

  // Complete without a key in the reply: only fine when one is stored.
  auto no_key = bootstrap_status(a.app(), "st ate/+1");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "GitHub bootstrap completed without a persisted device api key");
  ASSERT_TRUE(storage::secrets::set_secret_pref(a.app(), storage::secrets::kRavlinDeviceApiKey, "dk_broker_key"));
  auto kept = bootstrap_status(a.app(), "st ate/+1");
  ASSERT_TRUE(kept) << kept.error().full_message();
  // This success saves no account, although the reply named w9: without a key in the reply,
  // webAccountId stays unset.
  EXPECT_EQ(storage::legacy_kv::get_legacy_string(a.app(), "webAccountId").value(), std::nullopt);

  // A key without any account member.
  auto keyed = bootstrap_status(a.app(), "st ate/+1");
  // parse_bootstrap_status_body accepts this same shape as Complete; the need for an account is
  // added by bootstrap_status.
  ASSERT_FALSE(keyed);
  EXPECT_EQ(keyed.error().message(), "GitHub bootstrap completed without account metadata");

  // Counted first so that the last check can prove that the blank state is refused before a
  // request goes out.
  const auto before = broker.requests().size();
  auto blank = bootstrap_status(a.app(), "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "GitHub bootstrap state is required");
  EXPECT_EQ(broker.requests().size(), before);
}

// Passes three stages in turn: without a key the call stops locally, with a wrong key the broker's
// 401 becomes the error, and with the right key only the reply can fail.
TEST_F(BrokerTest, SignedInCallsNeedTheKeyAndReadTheirReplies) {
  auto none = list_repos(a.app());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Create or sign in to your ravlin account below, then connect GitHub");
  EXPECT_TRUE(broker.requests().empty());

  // A key the broker does not know.
  ASSERT_TRUE(storage::secrets::set_secret_pref(a.app(), storage::secrets::kRavlinDeviceApiKey, "dk_other"));
  auto refused = status(a.app());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "server returned 401 Unauthorized");

  ASSERT_TRUE(storage::secrets::set_secret_pref(a.app(), storage::secrets::kRavlinDeviceApiKey, "dk_broker_key"));
  // The entry lacks "hasFlake", which the broker's default entries carry. One unreadable entry
  // refuses the whole list, and the message leaves the body out.
  broker.repos = R"({"repos":[{"owner":"o","name":"n","private":true,"updatedAt":"x","defaultBranch":"main"}]})";
  auto repos = list_repos(a.app());
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().message(), "invalid github repos response");
}

}  // namespace
}  // namespace ravlin::sync::github_client
