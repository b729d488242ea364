// Replies of the sync server and of the web server's GitHub connection, read
// from bodies that a loopback HTTP server serves: valid bodies, repeated
// keys, trailing characters, nesting too deep, wrong values; the callers'
// messages keep the reader's message as their cause. Also the written forms
// of the account and GitHub records.

#include <gtest/gtest.h>

#include <functional>

#include "http_client/client.hpp"
#include "record_checks.hpp"
#include "shared_types/account.hpp"
#include "shared_types/github.hpp"
#include "testing/loopback_server.hpp"

namespace ravlin::shared_types {
namespace {

// Serves each body under "/<index>" and fetches it back through the logged
// HTTP client, as the account and GitHub flows receive them.
class ReplyServer {
 public:
  // The body's index in the vector is its path, so "/2" returns `bodies_[2]`. The handler captures
  // `this`, so the object has to stay where it was built. The route is registered before the
  // server starts, so no request can arrive without a handler.
  explicit ReplyServer(std::vector<std::string> bodies) : bodies_(std::move(bodies)) {
    server_.get(R"(/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(bodies_.at(std::stoul(req.matches[1])), "application/json");
    });
    server_.start();
  }
  // A failed request is recorded as a test failure and yields an empty string, so the caller can
  // go on without touching an empty reply. Since one of the cases has an empty body, an empty
  // result alone does not tell failure apart; the recorded expectation does.
  std::string fetch(std::size_t index) const {
    auto reply = http_client::logged().send(http_client::Request::get(server_.url("/" + std::to_string(index))));
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().full_message());
    return reply ? reply->body : std::string();
  }

 private:
  // Declared before `server_`, so it is destroyed after it. The handler reads these strings, and
  // the reverse order would take them away while the server object still exists.
  std::vector<std::string> bodies_;
  testing::LoopbackServer server_;
};

// One row of a reply table. An empty `cause` selects the success path in `check_replies`, so a
// failing row must always carry the full message, position included.
struct ReplyCase {
  std::string body;
  std::string cause;  // the reader's message; empty when the body reads
};

// Each body through the server, then through the caller's reader: a body
// that reads must equal `expected(index)`; one that fails carries the
// caller's message on top of the reader's.
template <typename T>
void check_replies(const std::vector<ReplyCase>& cases, const std::function<Result<T>(std::string_view)>& read,
                   const std::string& caller_message, const std::function<void(std::size_t, const T&)>& expect_read) {
  // The bodies are copied in table order, which keeps the server's path index, the case index and
  // the index passed to `expect_read` the same.
  std::vector<std::string> bodies;
  for (const auto& c : cases) bodies.push_back(c.body);
  ReplyServer server(bodies);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string body = server.fetch(i);
    // The expected columns are counted in the body as written in the table, so it has to arrive
    // unchanged, leading and trailing blanks included. A fatal failure here returns from this
    // function and skips the remaining cases, but the calling test continues.
    ASSERT_EQ(body, cases[i].body);
    auto r = read(body);
    if (cases[i].cause.empty()) {
      // The fatal check guards the dereference of `r` on the next line.
      ASSERT_TRUE(r) << cases[i].body << ": " << r.error().full_message();
      expect_read(i, *r);
    } else {
      ASSERT_FALSE(r) << cases[i].body;
      // Three views of one error chain: `message()` gives just the outer text, `root_cause()` the
      // innermost, and `full_message()` joins them with a colon and a space. The last check also
      // shows that nothing sits between the two levels.
      EXPECT_EQ(r.error().message(), caller_message) << cases[i].body;
      EXPECT_EQ(r.error().root_cause(), cases[i].cause) << cases[i].body;
      EXPECT_EQ(r.error().full_message(), caller_message + ": " + cases[i].cause);
    }
  }
}

// Builds balanced empty arrays, so `nested_arrays(3)` gives `[[[]]]`. The text is valid JSON at
// any depth, so a failure can only come from the depth limit.
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// The bodies that read come first, followed by those that fail, each with its exact position. The
// column is that of the last character consumed when the fault is noticed. For instance,
// `{"configured":true}` is 19 characters long and the missing field is noticed at its closing
// brace. The lone surrogate fails in `headCommitHash` at column 44, the closing quote, where a
// second escape was needed.
TEST(SyncStatusReply, ReadFromServedBodies) {
  const std::vector<ReplyCase> cases = {
      {R"({"configured":false,"deviceCount":0})", ""},
      {R"({"configured":false,"headCommitHash":null,"updatedAt":null,"deviceCount":0})", ""},
      {" \n{\"deviceCount\": 3, \"plan\": {\"seats\": [1, {\"x\": null}]}, \"configured\": true,"
       " \"headCommitHash\": \"abc\", \"updatedAt\": -5}\n ",
       ""},
      {R"([true,"abc",1700000000,4294967295])", ""},
      // An unknown key is skipped whatever its string names.
      {R"({"configured":true,"deviceCount":2,"x":"\ud800"})", ""},
      {R"({"configured":true,"headCommitHash":"\ud800","deviceCount":2})",
       "unexpected end of hex escape at line 1 column 44"},
      {R"({"configured":true})", "missing field `deviceCount` at line 1 column 19"},
      {R"({"deviceCount":1})", "missing field `configured` at line 1 column 17"},
      {R"({"configured":true,"deviceCount":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 35"},
      {R"({"configured":true,"deviceCount":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
      {R"({"configured":true,"deviceCount":1,"updatedAt":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 50"},
      {R"({"configured":"yes","deviceCount":1})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 19)"},
      {R"({"configured":null,"deviceCount":1})", "invalid type: null, expected a boolean at line 1 column 18"},
      // A repeated field fails at once, also when its first value was null.
      {R"({"configured":true,"configured":false,"deviceCount":1})", "duplicate field `configured` at line 1 column 31"},
      {R"({"headCommitHash":null,"headCommitHash":"a","configured":true,"deviceCount":1})",
       "duplicate field `headCommitHash` at line 1 column 39"},
      {R"({"configured":true,"deviceCount":1} x)", "trailing characters at line 1 column 37"},
      {R"({"configured":true,"deviceCount":1}{"configured":true,"deviceCount":1})",
       "trailing characters at line 1 column 36"},
      // The array form: early end, and an additional element.
      {R"([true,null,null])", "invalid length 3, expected struct SyncRemoteStatus with 4 elements at line 1 column 16"},
      {R"([true,null,null,1,2])", "trailing characters at line 1 column 19"},
      // Nesting beyond 128 levels fails, also inside a skipped value.
      {R"({"configured":true,"deviceCount":1,"x":)" + nested_arrays(128) + "}",
       "recursion limit exceeded at line 1 column 167"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {R"("ok")", R"(invalid type: string "ok", expected struct SyncRemoteStatus at line 1 column 4)"},
  };
  // `expected` is indexed by the case number, which works because the five readable bodies stand
  // first in the table. A new readable body has to go before the failing ones, with its record at
  // the same place here; otherwise the index runs past the array. The fourth record holds
  // 4294967295, the largest u32, and the table refuses the number one above it.
  check_replies<SyncRemoteStatus>(
      cases, read_sync_status_reply, "invalid sync status response", [](std::size_t i, const SyncRemoteStatus& s) {
        const SyncRemoteStatus expected[] = {
            {false, std::nullopt, std::nullopt, 0}, {false, std::nullopt, std::nullopt, 0}, {true, "abc", -5, 3},
            {true, "abc", 1700000000, 4294967295u}, {true, std::nullopt, std::nullopt, 2},
        };
        EXPECT_EQ(s, expected[i]) << i;
      });
  // One level less than the limit still reads.
  EXPECT_TRUE(sync_remote_status_from_slice(R"({"configured":true,"deviceCount":1,"x":)" + nested_arrays(127) + "}"));
  // The plain reader returns the bare message with its position. The text "invalid sync status
  // response" is added only by `read_sync_status_reply`, so callers of this one have to supply
  // their own context.
  auto raw = sync_remote_status_from_slice(R"({"configured":true})");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message(), "missing field `deviceCount` at line 1 column 19");
}

// `login` and `installationId` may be absent or null, while `connected` is required. The nested
// `account` object is an unknown key for this record and is skipped. The id must be a JSON number,
// so `"12"` is refused even though it holds digits.
TEST(GithubStatusReply, ReadFromServedBodies) {
  const std::vector<ReplyCase> cases = {
      {R"({"connected":true})", ""},
      {R"({"connected":true,"login":"octo","installationId":9007199254740993,"account":{"id":1}})", ""},
      {R"({"connected":false,"login":null,"installationId":null})", ""},
      {R"({"login":"octo"})", "missing field `connected` at line 1 column 16"},
      {R"({"connected":true,"installationId":"12"})", R"(invalid type: string "12", expected i64 at line 1 column 39)"},
      {R"({"connected":true,"login":"a","login":"b"})", "duplicate field `login` at line 1 column 37"},
  };
  check_replies<GithubStatus>(cases, read_github_status_reply, "invalid github status response",
                              [](std::size_t i, const GithubStatus& s) {
                                const GithubStatus expected[] = {
                                    {true, std::nullopt, std::nullopt},
                                    {true, "octo", 9007199254740993},
                                    {false, std::nullopt, std::nullopt},
                                };
                                EXPECT_EQ(s, expected[i]) << i;
                              });
}

// The reply is an object whose `repos` key holds the list, and the reader hands back just the
// list. An empty list is a valid reply, but an absent `repos` key is an error, so the two cannot
// be confused.
TEST(GithubReposReply, ReadFromServedBodies) {
  const std::string repo_a =
      R"({"owner":"o","name":"a","private":true,"updatedAt":"not a time","defaultBranch":"main","hasFlake":true,"stars":5})";
  // All fields but `hasFlake` are present, so the error can name only that one. Placed after
  // `repo_a`, it ends at column 221: 10 characters of opening text, 113 for the first record, a
  // comma and 97 for this one. Changing either text moves the column.
  const std::string repo_b_without_flake =
      R"({"owner":"o","name":"b","private":false,"updatedAt":"2024-01-01T00:00:00Z","defaultBranch":"dev"})";
  const std::vector<ReplyCase> cases = {
      {R"({"repos":[)" + repo_a + "]}", ""},
      {R"({"repos":[]})", ""},
      {R"({"repos":[["o","c",false,"t","main",false]]})", ""},
      // The second repository fails the whole reply.
      {R"({"repos":[)" + repo_a + "," + repo_b_without_flake + "]}", "missing field `hasFlake` at line 1 column 221"},
      {R"({"repos":[{"owner":"o","name":"a","private":null}]})",
       "invalid type: null, expected a boolean at line 1 column 48"},
      {R"({"items":[]})", "missing field `repos` at line 1 column 12"},
      {R"({"repos":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
  };
  check_replies<std::vector<GithubRepo>>(
      cases, read_github_repos_reply, "invalid github repos response",
      [](std::size_t i, const std::vector<GithubRepo>& repos) {
        // The three readable bodies have different shapes, so each index has its own check, and
        // the last branch stands for index 2, the record given as an array. The fatal size check
        // leaves only this lambda when it fails, but it does protect the element access after it.
        if (i == 0) {
          ASSERT_EQ(repos.size(), 1u);
          // The time stamp is taken as text, unchecked.
          EXPECT_EQ(repos[0], (GithubRepo{"o", "a", true, "not a time", "main", true}));
        } else if (i == 1) {
          EXPECT_TRUE(repos.empty());
        } else {
          EXPECT_EQ(repos, (std::vector<GithubRepo>{{"o", "c", false, "t", "main", false}}));
        }
      });
}

// The device fields `userCode`, `verificationUri`, `expiresIn` and `interval` are optional, while
// `installUrl` and `state` are required. A number with an exponent counts as floating point even
// when it is whole, so `1e1` is refused for `interval` and shown in the message as `10.0`.
TEST(GithubConnectStartReply, ReadFromServedBodies) {
  const std::vector<ReplyCase> cases = {
      {R"({"installUrl":"https://github.com/login/device","state":"s1","userCode":"ABCD-1234",)"
       R"("verificationUri":"https://github.com/login/device","expiresIn":900,"interval":5})",
       ""},
      {R"({"installUrl":"https://github.com/apps/ravlin/installations/new","state":"s2"})", ""},
      {R"({"installUrl":"https://x"})", "missing field `state` at line 1 column 26"},
      {R"({"installUrl":"https://x","state":"s","expiresIn":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 52"},
      {R"({"installUrl":"https://x","state":"s","interval":1e1})",
       "invalid type: floating point `10.0`, expected u32 at line 1 column 52"},
  };
  // Shared by both readers below, which must give equal records for equal bodies. Index 0 has all
  // six values and index 1 just the two required ones.
  const auto expect_read = [](std::size_t i, const GithubConnectStart& s) {
    if (i == 0) {
      EXPECT_EQ(s, (GithubConnectStart{"https://github.com/login/device", "s1", "ABCD-1234",
                                       "https://github.com/login/device", 900u, 5u}));
    } else {
      EXPECT_EQ(s, (GithubConnectStart{"https://github.com/apps/ravlin/installations/new", "s2", std::nullopt,
                                       std::nullopt, std::nullopt, std::nullopt}));
      // Written back with all six keys.
      EXPECT_EQ(wire::to_text(s),
                R"({"installUrl":"https://github.com/apps/ravlin/installations/new","state":"s2","userCode":null,)"
                R"("verificationUri":null,"expiresIn":null,"interval":null})");
    }
  };
  // The same table runs through two readers that differ in the message they put on top. This keeps
  // the connect and bootstrap replies in step while still telling the two apart in an error.
  check_replies<GithubConnectStart>(cases, read_github_connect_start_reply, "invalid github connect/start response",
                                    expect_read);
  check_replies<GithubConnectStart>(cases, read_github_bootstrap_start_reply, "invalid github bootstrap/start response",
                                    expect_read);
}

// Each record is written in declared and in sorted key order. Absent values appear as null in
// both, so the front end can count on a fixed set of keys, signed in or not.
TEST(AccountRecords, WrittenForms) {
  checks::expect_forms(
      AuthStatus{false, std::nullopt, std::nullopt, "https://sync.example.invalid", false, std::nullopt},
      R"({"signedIn":false,"account":null,"keyId":null,"serverUrl":"https://sync.example.invalid","githubReady":false,"webAccount":null})",
      R"({"account":null,"githubReady":false,"keyId":null,"serverUrl":"https://sync.example.invalid","signedIn":false,"webAccount":null})");
  // The same account is used for `account` and `webAccount`, so the sorted text must reorder the
  // keys inside both nested objects, putting `email` before `id`.
  const AuthAccount me{"acc_1", "me@example.invalid"};
  checks::expect_forms(
      AuthStatus{true, me, "key_1", "http://127.0.0.1:1", true, me},
      R"({"signedIn":true,"account":{"id":"acc_1","email":"me@example.invalid"},"keyId":"key_1",)"
      R"("serverUrl":"http://127.0.0.1:1","githubReady":true,"webAccount":{"id":"acc_1","email":"me@example.invalid"}})",
      R"({"account":{"email":"me@example.invalid","id":"acc_1"},"githubReady":true,"keyId":"key_1",)"
      R"("serverUrl":"http://127.0.0.1:1","signedIn":true,"webAccount":{"email":"me@example.invalid","id":"acc_1"}})");
  checks::expect_forms(SyncResult{true, std::nullopt, "Nothing to push"},
                       R"({"ok":true,"headCommitHash":null,"message":"Nothing to push"})",
                       R"({"headCommitHash":null,"message":"Nothing to push","ok":true})");
  // A default-constructed status means not configured, with no devices. It is also what the
  // shortest readable body of the reply test gives.
  checks::expect_forms(SyncRemoteStatus{},
                       R"({"configured":false,"headCommitHash":null,"updatedAt":null,"deviceCount":0})",
                       R"({"configured":false,"deviceCount":0,"headCommitHash":null,"updatedAt":null})");

  wire::TypeCollection types;
  wire::describe<AuthStatus>(types);
  wire::describe<SyncRemoteStatus>(types);
  const auto* status = types.find("AuthStatus");
  ASSERT_NE(status, nullptr);
  // The description carries the documentation text line by line, with the leading spaces and line
  // breaks kept. Rewording the documentation of the record or of its `githubReady` field, at index
  // 4, therefore requires the same change here.
  EXPECT_EQ(status->doc,
            " Snapshot of the desktop client's authentication state, returned by\n"
            " `account_status`. The HMAC secret is never included.");
  EXPECT_EQ(status->fields[4].doc,
            " Whether this device can call server-brokered GitHub endpoints (has a\n"
            " minted Better Auth api-key for the web origin).");
  // An optional record is described as a nullable wrapper whose single inner type is a reference
  // by name, not a copy of the fields. The kind is checked first, since `inner[0]` has meaning
  // only for such a wrapper.
  EXPECT_EQ(status->fields[1].type.kind, wire::DataType::Kind::Nullable);
  EXPECT_EQ(status->fields[1].type.inner[0].reference.name, "AuthAccount");
  const auto* remote = types.find("SyncRemoteStatus");
  ASSERT_NE(remote, nullptr);
  // The two numeric fields are described differently: `deviceCount` at index 3 keeps its integer
  // type u32, while `updatedAt` at index 2 is a nullable plain number. Changing one to match the
  // other would alter the described front-end types.
  EXPECT_EQ(remote->fields[3].type, wire::DataType::integer("u32"));
  EXPECT_EQ(remote->fields[2].type, wire::DataType::nullable(wire::DataType::of(wire::DataType::Kind::Number)));
}

TEST(GithubRecords, WrittenFormsAndDescriptions) {
  // The members are set in declared order: state, connected, login, installation id, account,
  // fallback reason and poll interval. A completed state leaves the last two empty, and both must
  // still be written as null.
  GithubBootstrapStatus complete{GithubBootstrapState::Complete,
                                 true,
                                 "octo",
                                 42,
                                 AuthAccount{"acc_1", "me@example.invalid"},
                                 std::nullopt,
                                 std::nullopt};
  checks::expect_forms(
      complete,
      R"({"state":"complete","connected":true,"login":"octo","installationId":42,)"
      R"("account":{"id":"acc_1","email":"me@example.invalid"},"fallbackReason":null,"pollIntervalSeconds":null})",
      R"({"account":{"email":"me@example.invalid","id":"acc_1"},"connected":true,"fallbackReason":null,)"
      R"("installationId":42,"login":"octo","pollIntervalSeconds":null,"state":"complete"})");
  // The variants are written in camelCase. A state of one word, such as `complete`, would not show
  // the difference from other spellings, so a name of two words is checked on its own.
  EXPECT_EQ(wire::to_text(GithubBootstrapState::FallbackRequired), R"("fallbackRequired")");
  checks::expect_forms(
      GithubRepo{"o", "n", true, "t", "main", false},
      R"({"owner":"o","name":"n","private":true,"updatedAt":"t","defaultBranch":"main","hasFlake":false})",
      R"({"defaultBranch":"main","hasFlake":false,"name":"n","owner":"o","private":true,"updatedAt":"t"})");
  checks::expect_forms(GithubStatus{false, std::nullopt, std::nullopt},
                       R"({"connected":false,"login":null,"installationId":null})",
                       R"({"connected":false,"installationId":null,"login":null})");

  wire::TypeCollection types;
  wire::describe<GithubBootstrapStatus>(types);
  wire::describe<GithubConnectStart>(types);
  const auto number = wire::DataType::of(wire::DataType::Kind::Number);
  const auto* bootstrap = types.find("GithubBootstrapStatus");
  ASSERT_NE(bootstrap, nullptr);
  // Index 3 is `installationId` and index 6 is `pollIntervalSeconds`. Both are described as
  // nullable plain numbers, and none of the keys is marked optional, in keeping with the nulls
  // written above.
  EXPECT_EQ(bootstrap->fields[3].type, wire::DataType::nullable(number));
  EXPECT_EQ(bootstrap->fields[6].type, wire::DataType::nullable(number));
  for (const auto& f : bootstrap->fields) EXPECT_FALSE(f.optional) << f.key;
  const auto* start = types.find("GithubConnectStart");
  ASSERT_NE(start, nullptr);
  // Index 4 is `expiresIn`. It is read as a u32, as the message for `-1` shows, yet it is
  // described as a plain nullable number.
  EXPECT_EQ(start->fields[4].type, wire::DataType::nullable(number));
  // Neither type is described directly. They are found because describing `GithubBootstrapStatus`
  // also adds the types of its `account` and `state` fields.
  EXPECT_NE(types.find("AuthAccount"), nullptr);
  EXPECT_NE(types.find("GithubBootstrapState"), nullptr);
}

}  // namespace
}  // namespace ravlin::shared_types
