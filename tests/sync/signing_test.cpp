/*
 * Checks the request signature from the inside out: the string to sign, its HMAC, then the header
 * that carries both the time stamp and the signature. The results are held against two separate
 * computations, the openssl program and the reference functions of the fake servers.
 */
#include "sync/signing.hpp"

#include <gtest/gtest.h>

#include "process/process.hpp"
#include "sync/fake_servers.hpp"
#include "testing/run.hpp"

namespace ravlin::sync::signing {
namespace {

using namespace std::chrono_literals;

// `openssl dgst -hmac` over the same bytes: the key is used as the text it
// is, never decoded.
std::string openssl_hmac(const std::string& key, const std::string& message) {
  process::Command command("openssl");
  command.args = {"dgst", "-sha256", "-hmac", key};
  command.stdin_data = message;
  auto out = process::run(command);
  EXPECT_TRUE(out.has_value());
  const std::string text = out ? out->stdout_text : "";
  const auto eq = text.rfind("= ");
  // Takes the 64 hex digits of the 32-byte digest after the last "= ", which drops the label and
  // the final line feed. Without that mark the whole output is returned, so the comparison fails
  // and shows it.
  return eq == std::string::npos ? text : text.substr(eq + 2, 64);
}

TEST(Signing, StringToSignHasThreeLineFeedsAndTheBodyDigest) {
  // The method goes in as "post" and must be signed as "POST".
  const std::string s = string_to_sign("post", "/v1/sync/push", 1700000000, R"({"a":1})");
  EXPECT_EQ(s, "POST\n/v1/sync/push\n1700000000\n" + testing::reference_sha256_hex(R"({"a":1})"));
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 3);
  EXPECT_FALSE(s.ends_with('\n'));
  // The digest of nothing for a request without a body.
  EXPECT_EQ(string_to_sign("GET", "/v1/sync/status", 0, ""),
            "GET\n/v1/sync/status\n0\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Signing, HmacAgreesWithOpensslForTextKeysOfEveryLength) {
  const std::string long_key(131, 'k');  // longer than the hash's 64-byte block
  struct Case {
    std::string key;
    std::string message;
  } cases[] = {
      {"s3cr3t", "GET\n/v1/sync/status\n1\ne3b0"},
      {"00ff00ff00ff00ff", "hex digits are text"},
      {long_key, "a long key is hashed first"},
      {"ключ", "unicode key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hmac_sha256_hex(c.key, c.message), openssl_hmac(c.key, c.message)) << c.key;
    EXPECT_EQ(hmac_sha256_hex(c.key, c.message), testing::reference_hmac_hex(c.key, c.message)) << c.key;
  }
}

TEST(Signing, HeaderFormAndTimestamps) {
  const std::string header = authorization_header("key-7", "secret", "GET", "/v1/sync/pull", 42, "");
  EXPECT_EQ(header,
            "RAVLIN-HMAC keyId=key-7,ts=42,sig=" +
                testing::reference_hmac_hex("secret", "GET\n/v1/sync/pull\n42\n" + testing::reference_sha256_hex("")));
  // Fractions are cut, not rounded: 999 ms past 1700000000 still gives 1700000000. A time before
  // the epoch gives 0, never a negative stamp.
  EXPECT_EQ(unix_timestamp(std::chrono::system_clock::time_point{} + 1700000000s + 999ms), 1700000000);
  EXPECT_EQ(unix_timestamp(std::chrono::system_clock::time_point{} - 5s), 0);
}

}  // namespace
}  // namespace ravlin::sync::signing
