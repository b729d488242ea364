#pragma once
// Loopback stand-ins for the product's servers, checking what the real ones
// check.
//
// FakeSyncServer: the sign-in hands out an account, a key id and a signing
// secret; every other route recomputes the request's HMAC-SHA256 from the
// method, the path, the time stamp and the SHA-256 of the body it received
// (with its own code, over OpenSSL), checks the key id, the account header,
// a time stamp within five minutes, and that a GET carries neither a body
// nor a content type. A failed check answers 401 with the reason.
//
// FakeWebServer: the e-mail, sign-up and one-time-code sign-ins answer with
// a user and set a session cookie; the key creation answers only to a
// request carrying that cookie and the expected "Origin".

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/loopback_server.hpp"

namespace ravlin::sync::testing {

// Lowercase hex HMAC-SHA256 and SHA-256, computed independently of the
// program's signing code.
std::string reference_hmac_hex(const std::string& key, const std::string& message);
std::string reference_sha256_hex(const std::string& data);

class FakeSyncServer {
 public:
  FakeSyncServer();

  std::string url(std::string_view path = "") const { return server_.url(path); }
  std::vector<ravlin::testing::RecordedRequest> requests() const { return server_.requests(); }

  // What the sign-in hands out.
  std::string account_id = "acct-42";
  std::string email = "dev@example.com";
  std::string key_id = "key-7";
  std::string secret = "s3cr3t-signing-value";
  // What the sign-in expects.
  std::string expected_password = "pa ss w0rd ";

  // Replies of the signed routes (status, push, pull).
  std::string status_reply = R"({"configured":true,"headCommitHash":"abc","updatedAt":1700000000,"deviceCount":2})";
  std::string push_reply = R"({"headCommitHash":"serverhash"})";
  std::string pull_reply = R"({"headCommitHash":"0123456789abcdef0123456789abcdef01234567"})";
  // Overrides every signed route's answer when set (status code, body).
  std::optional<std::pair<int, std::string>> forced;
  // Drops "keyId" from the sign-in reply.
  bool login_without_key_id = false;

  // The reasons of the checks that failed, in order.
  std::vector<std::string> rejections() const;

 private:
  void signed_route(const std::string& method, const std::string& path, const std::string* reply);

  ravlin::testing::LoopbackServer server_;
  mutable std::mutex mu_;
  std::vector<std::string> rejections_;
};

class FakeWebServer {
 public:
  FakeWebServer();

  std::string url(std::string_view path = "") const { return server_.url(path); }
  // The origin every request must name.
  std::string origin() const;
  std::vector<ravlin::testing::RecordedRequest> requests() const { return server_.requests(); }

  std::string user_id = "web-1";
  std::string user_email = "web@example.com";
  std::string password = "correct horse";
  std::string minted_key = "dk_live_0123456789abcdef";
  // Answer of the key creation when set, whatever the request.
  std::optional<std::pair<int, std::string>> forced_key_reply;
  // Leaves "email" out of the user of every sign-in reply.
  bool user_without_email = false;

 private:
  ravlin::testing::LoopbackServer server_;
  std::mutex mu_;
  int sessions_ = 0;
  std::vector<std::string> live_sessions_;
};

// FakeBroker: the web server's GitHub routes. The bootstrap answers the
// polls queued by the test (state "st ate/+1", Origin only); the signed-in
// routes want the device key in "x-api-key" and the Origin; the clone token
// is handed out for octo/dots only.
class FakeBroker {
 public:
  explicit FakeBroker(std::string key);

  std::string url(std::string_view path = "") const { return server_.url(path); }
  std::vector<ravlin::testing::RecordedRequest> requests() const { return server_.requests(); }
  // Replies of the next bootstrap polls, in order.
  void queue(std::vector<std::string> bodies);

  // What the clone-token route hands out for octo/dots.
  std::string clone_token = "ghs_clonetoken123";
  std::string clone_url = "https://github.com/octo/dots.git";

  std::string repos =
      R"({"repos":[)"
      R"({"owner":"octo","name":"zeta","private":true,"updatedAt":"2024-05-01T00:00:00Z","defaultBranch":"main","hasFlake":true},)"
      R"({"owner":"octo","name":"alpha","private":false,"updatedAt":"2024-04-01T00:00:00Z","defaultBranch":"dev","hasFlake":false}]})";

 private:
  bool origin_ok(const httplib::Request& req) const;
  bool authed(const httplib::Request& req) const;
  static void deny(httplib::Response& res);

  std::string key_;
  ravlin::testing::LoopbackServer server_;
  std::mutex mu_;
  std::deque<std::string> polls_;
};

}  // namespace ravlin::sync::testing
