/*
 * Plays the remote side of the account tests with three small HTTP servers: one for signed sync
 * calls, one for web accounts and one for the GitHub broker. Each constructor registers its routes
 * and then starts the server, and the handlers read the object's fields when a request arrives, so
 * a test can change a reply between calls. Requests are checked strictly and refused with a status
 * the tests can recognise. Handlers run on server threads while the test runs on its own, hence
 * the mutex around lists such as rejections, sessions and queued polls.
 */
#include "sync/fake_servers.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ravlin::sync::testing {

namespace {

// Two lower-case digits per byte, zero-padded: 0x0a gives 0a. Without the padding a digest would
// lose digits and no longer match the 64 characters expected in the header.
std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// Makes a missing header and an empty one look the same, so callers can compare in one step.
std::string header_or_empty(const httplib::Request& req, const char* name) {
  return req.has_header(name) ? req.get_header_value(name) : std::string();
}

void reply_json(httplib::Response& res, const nlohmann::json& body) {
  res.set_content(body.dump(), "application/json");
}

// The routes answer under "/" and under "/base" (a web server URL with a path).
std::string route(std::string_view path) { return fmt::format("(?:/base)?{}", path); }

}  // namespace

// Computes the HMAC directly with OpenSSL instead of calling the client's signing code, so a
// mistake there cannot cancel itself out. SHA-256 fills 32 bytes of the buffer, which become 64
// hex characters.
std::string reference_hmac_hex(const std::string& key, const std::string& message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, sizeof out, &length);
  return hex(out, length);
}

// Empty data is valid input and has a digest of its own; that is what a signed GET uses for its
// body.
std::string reference_sha256_hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr);
  return hex(out, length);
}

// ---------------------------------------------------------------------------
// Sync server

FakeSyncServer::FakeSyncServer() {
  // The one sync route without a signature, since the secret is only handed out here.
  server_.post("/v1/auth/sessions", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // Signing headers at this point would mean the client used old credentials, so they are
    // refused instead of ignored.
    if (req.has_header("Authorization") || req.has_header("X-Ravlin-Account")) {
      rejections_.push_back("sign-in carries signing headers");
      res.status = 400;
      return;
    }
    if (header_or_empty(req, "Content-Type") != "application/json") {
      rejections_.push_back("sign-in without JSON content type");
      res.status = 415;
      return;
    }
    // With exceptions turned off, a parse error yields a discarded value, which the is_object test
    // below catches. That test must come first because value() throws on anything that is not an
    // object.
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || body.value("email", "") != email || body.value("password", "") != expected_password ||
        !body.contains("deviceName")) {
      rejections_.push_back("bad sign-in body: " + req.body);
      res.status = 401;
      res.set_content("invalid credentials", "text/plain");
      return;
    }
    // The additional field checks that the client tolerates members it does not know.
    nlohmann::ordered_json reply{{"accountId", account_id}, {"email", email}, {"secret", secret}, {"extra", 1}};
    if (!login_without_key_id) reply["keyId"] = key_id;
    res.set_content(reply.dump(), "application/json");
  });
  // The address of the reply field is passed, not its text, so what a test assigns later is what
  // gets served.
  signed_route("GET", "/v1/sync/status", &status_reply);
  signed_route("POST", "/v1/sync/push", &push_reply);
  signed_route("GET", "/v1/sync/pull", &pull_reply);
  // Started last, when all routes are in place.
  server_.start();
}

// Returns a copy taken under the lock, which the caller can compare while handlers go on adding
// entries.
std::vector<std::string> FakeSyncServer::rejections() const {
  std::lock_guard lock(mu_);
  return rejections_;
}

// Wraps a route in the checks for signed requests, from the form of the header to the signature,
// so the recorded reason is the first one that applies.
void FakeSyncServer::signed_route(const std::string& method, const std::string& path, const std::string* reply) {
  // Method and reply pointer are captured by value because the parameters are gone when a request
  // comes in. The object itself is captured by address and must stay where it is while the server
  // runs.
  auto handler = [this, method, reply](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // Records the bare reason but sends it padded, which makes the client's trimming of error
    // bodies visible.
    auto reject = [&](std::string reason) {
      rejections_.push_back(reason);
      res.status = 401;
      res.set_content("  " + reason + " \n", "text/plain");
    };
    // Accepts one spelling only: a timestamp without sign or leading zeros and a signature of 64
    // lower-case hex digits. The key id ends at the first comma.
    static const std::regex kHeader(R"(^RAVLIN-HMAC keyId=([^,]+),ts=(0|[1-9][0-9]*),sig=([0-9a-f]{64})$)");
    std::smatch m;
    // Needs a name of its own: the match results point into this string and are read until the
    // signature check.
    const std::string authorization = header_or_empty(req, "Authorization");
    if (!std::regex_match(authorization, m, kHeader)) return reject("malformed authorization");
    if (m[1] != key_id) return reject("unknown key");
    if (header_or_empty(req, "X-Ravlin-Account") != account_id) return reject("account mismatch");
    const long long ts = std::stoll(m[2]);
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Both ends are allowed: with now at 1000, timestamps from 700 to 1300 pass and 699 is stale.
    if (ts < now - 300 || ts > now + 300) return reject("stale timestamp");
    // A GET must not even announce an empty body through its headers.
    if (method == "GET") {
      if (req.has_header("Content-Type") || req.has_header("Content-Length") || !req.body.empty()) {
        return reject("GET with body headers");
      }
    } else if (header_or_empty(req, "Content-Type") != "application/json") {
      return reject("body without JSON content type");
    }
    // Four lines joined by newlines: method, path, timestamp and body hash. The timestamp is taken
    // as the text received, so no conversion can alter what was signed.
    const std::string to_sign = method + "\n" + req.path + "\n" + std::string(m[2]) + "\n" +
                                reference_sha256_hex(req.body);
    if (m[3] != reference_hmac_hex(secret, to_sign)) return reject("signature mismatch");
    // Placed after the checks, so a forced failure still requires a correctly signed request and
    // adds no rejection.
    if (forced) {
      res.status = forced->first;
      res.set_content(forced->second, "text/plain");
      return;
    }
    res.set_content(*reply, "application/json");
  };
  if (method == "GET") {
    server_.get(path, handler);
  } else {
    server_.post(path, handler);
  }
}

// ---------------------------------------------------------------------------
// Web server

FakeWebServer::FakeWebServer() {
  // Shared by the password, sign-up and code routes. Each route keeps its own copy, since this
  // local ends with the constructor.
  auto sign_in = [this](const httplib::Request& req, httplib::Response& res, bool checks_password) {
    // A sign-in has to name this server's origin and must not bring a device key along.
    if (header_or_empty(req, "Origin") != origin() || req.has_header("x-api-key")) {
      res.status = 403;
      return;
    }
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    // The address in the body is not compared; the reply below uses the configured user whatever
    // was typed.
    if (!body.is_object() || (checks_password && body.value("password", "") != password)) {
      res.status = 401;
      res.set_content(R"({"message":"Invalid email or password"})", "application/json");
      return;
    }
    std::string token;
    {
      // Only the counter and the session list are shared, so the lock is let go before the reply
      // is built. Tokens run sess1, sess2 and so on.
      std::lock_guard lock(mu_);
      token = fmt::format("sess{}", ++sessions_);
      live_sessions_.push_back(token);
    }
    // The key route looks for exactly this cookie name and token, so a client that drops cookies
    // cannot get a key.
    res.set_header("Set-Cookie", "ravlin.session_token=" + token + "; Path=/; HttpOnly; SameSite=Lax");
    nlohmann::json user{{"id", user_id}, {"name", "Dev"}};
    if (!user_without_email) user["email"] = user_email;
    reply_json(res, {{"token", token}, {"user", user}});
  };
  server_.post(route("/api/auth/sign-in/email"),
               [sign_in](const httplib::Request& req, httplib::Response& res) { sign_in(req, res, true); });
  server_.post(route("/api/auth/sign-up/email"),
               [sign_in](const httplib::Request& req, httplib::Response& res) { sign_in(req, res, true); });
  server_.post(route("/api/auth/sign-in/email-otp"), [sign_in](const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    // The code is checked before the origin, so a wrong one gives 400 with a message rather than
    // 403.
    if (!body.is_object() || body.value("otp", "") != "123456") {
      res.status = 400;
      res.set_content(R"({"message":"Invalid OTP"})", "application/json");
      return;
    }
    // A code sign-in has no password in its body, so that check is turned off.
    sign_in(req, res, false);
  });
  server_.post(route("/api/auth/email-otp/send-verification-otp"),
               [this](const httplib::Request& req, httplib::Response& res) {
                 if (header_or_empty(req, "Origin") != origin()) {
                   res.status = 403;
                   return;
                 }
                 reply_json(res, {{"success", true}});
               });
  server_.post(route("/api/auth/api-key/create"), [this](const httplib::Request& req, httplib::Response& res) {
    // Comes before the session and origin checks, so a test can make key creation fail for a
    // client that did everything right.
    if (forced_key_reply) {
      res.status = forced_key_reply->first;
      res.set_content(forced_key_reply->second, "text/plain");
      return;
    }
    bool authorised = false;
    {
      std::lock_guard lock(mu_);
      const std::string cookie = header_or_empty(req, "Cookie");
      for (const auto& token : live_sessions_)
        if (cookie.find("ravlin.session_token=" + token) != std::string::npos) authorised = true;
    }
    // A missing session and a foreign origin both give 401 here, while the sign-in routes answer a
    // foreign origin with 403.
    if (!authorised || header_or_empty(req, "Origin") != origin()) {
      res.status = 401;
      return;
    }
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name")) {
      res.status = 400;
      return;
    }
    reply_json(res, {{"key", minted_key}, {"id", "key-row-1"}});
  });
  server_.start();
}

// Cuts trailing slashes because an Origin header has none.
std::string FakeWebServer::origin() const {
  std::string u = server_.url("");
  while (u.ends_with('/')) u.pop_back();
  return u;
}

FakeBroker::FakeBroker(std::string key) : key_(std::move(key)) {
  server_.post("/api/auth/github/bootstrap/start", [this](const httplib::Request& req, httplib::Response& res) {
    // This step comes before there is a device key, so sending one is refused.
    if (!origin_ok(req) || req.has_header("x-api-key")) return deny(res);
    // The state contains a blank, a slash and a plus, so it survives the trip through a query
    // string only if the client escapes it.
    res.set_content(R"({"installUrl":"https://github.com/login/device","state":"st ate/+1","userCode":"ABCD-1234",)"
                    R"("verificationUri":"https://github.com/login/device","expiresIn":900,"interval":5})",
                    "application/json");
  });
  server_.get("/api/auth/github/bootstrap/status", [this](const httplib::Request& req, httplib::Response& res) {
    // The parameter is compared after decoding; a plus sent unescaped would arrive as a blank and
    // not match.
    if (!origin_ok(req) || req.get_param_value("state") != "st ate/+1") return deny(res);
    std::lock_guard lock(mu_);
    // Each poll uses up one queued body, in order. Polling more often than the test planned gives
    // 401 instead of repeating the last answer.
    if (polls_.empty()) return deny(res);
    res.set_content(polls_.front(), "application/json");
    polls_.pop_front();
  });
  server_.post("/api/auth/github/connect/start", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authed(req)) return deny(res);
    res.set_content(R"({"installUrl":"https://github.com/apps/ravlin/installations/new","state":"c1"})",
                    "application/json");
  });
  server_.get("/api/auth/github/status", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authed(req)) return deny(res);
    res.set_content(R"({"connected":true,"login":"octo","installationId":77})", "application/json");
  });
  server_.get("/api/auth/github/repos", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authed(req)) return deny(res);
    std::lock_guard lock(mu_);
    res.set_content(repos, "application/json");
  });
  server_.post("/api/auth/github/disconnect", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authed(req)) return deny(res);
    // Success without a body, so the client must not try to parse one.
    res.status = 204;
  });
  server_.post("/api/auth/github/clone-token", [this](const httplib::Request& req, httplib::Response& res) {
    // The body is compared as text, so field order and spacing count as well as the values.
    if (!authed(req) || req.body != R"({"owner":"octo","repo":"dots"})") return deny(res);
    nlohmann::ordered_json reply{
        {"token", clone_token}, {"cloneUrl", clone_url}, {"expiresAt", "2030-01-01T00:00:00Z"}};
    res.set_content(reply.dump(), "application/json");
  });
  server_.start();
}

// Adds to what is already waiting, so several calls build one sequence.
void FakeBroker::queue(std::vector<std::string> bodies) {
  std::lock_guard lock(mu_);
  for (auto& b : bodies) polls_.push_back(std::move(b));
}

bool FakeBroker::origin_ok(const httplib::Request& req) const {
  return req.get_header_value("Origin") == server_.url("");
}
// Needs the origin and the key together; a missing header reads as an empty string and fails the
// comparison.
bool FakeBroker::authed(const httplib::Request& req) const {
  return origin_ok(req) && req.get_header_value("x-api-key") == key_;
}
// Sends no body, so the client's error shows just the status.
void FakeBroker::deny(httplib::Response& res) { res.status = 401; }

}  // namespace ravlin::sync::testing
