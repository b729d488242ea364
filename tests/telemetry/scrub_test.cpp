#include "telemetry/scrub.hpp"

#include <gtest/gtest.h>

namespace ravlin::telemetry::scrub {
namespace {

wire::Value json(std::string_view text) { return wire::Value::parse(text); }

TEST(ScrubValue, KeysDecideFirst) {
  struct Case {
    std::string key;
    std::string value;     // JSON
    std::string expected;  // JSON
  } cases[] = {
      {"apiKey", "12345", R"("[REDACTED]")"},
      {"Authorization", R"({"scheme":"Bearer"})", R"("[REDACTED]")"},
      {"description", R"("a plain description")", R"("[REDACTED]")"},  // contains "ip"
      {"user_email", "null", R"("[REDACTED]")"},
      {"prompt", R"({"text":"hi"})", R"("[REDACTED_APP_CONTENT]")"},
      {"prompt", R"("")", R"("")"},
      {"prompt", "3", "3"},
      {"userPrompt", "[]", R"("[REDACTED_APP_CONTENT]")"},
      {"nix_darwin_config", R"("{ }")", R"("[REDACTED_APP_CONTENT]")"},
      {"args", R"(["a","b"])", R"("[REDACTED_APP_CONTENT]")"},
      {"tags", R"(["dev@example.com","ok"])", R"(["[REDACTED]","ok"])"},
      {"user", R"({"email":"x","name":"n"})", R"({"email":"[REDACTED]","name":"n"})"},
      {"count", "7", "7"},
      {"flag", "true", "true"},
      // Array elements are judged by their content, not by the array's key.
      {"items", R"([{"token":"t"},"Bearer abc.def"])", R"([{"token":"[REDACTED]"},"[REDACTED]"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_value(json(c.value), c.key), json(c.expected)) << c.key << " " << c.value;
  }
  const wire::Value input = json(R"({"user":{"email":"e"}})");
  EXPECT_EQ(sanitize_value(input, ""), json(R"({"user":{"email":"[REDACTED]"}})"));
  EXPECT_EQ(input, json(R"({"user":{"email":"e"}})"));  // the input is untouched
}

TEST(ScrubString, TextPatterns) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"contact dev.ops+x@mail.example.co.uk now", "contact [REDACTED] now"},
      {"Authorization: Bearer abc.DEF-123_~+/xyz==", "Authorization: [REDACTED]"},
      {"token ghp_0123456789abcdefABCDEF0123 leaked", "token [REDACTED] leaked"},
      {"GHS_0123456789abcdefABCDEF01 upper", "[REDACTED] upper"},
      {"ghp_short1234 stays", "ghp_short1234 stays"},
      {"key sk-0123456789abcdefABCDEF here", "key [REDACTED] here"},
      {"SK-0123456789abcdefABCDEF stays", "SK-0123456789abcdefABCDEF stays"},
      {"sk-ant-api03-abcdefghij_KLMNOPQRST-uv end", "[REDACTED] end"},
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nb", "a\n[REDACTED]\nb"},
      {"-----BEGIN PRIVATE KEY-----x-----END OPENSSH PRIVATE KEY-----", "[REDACTED]"},
      {"-----BEGIN PUBLIC KEY-----x-----END PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----x-----END PUBLIC KEY-----"},
      {"/Users/alex/Documents/x.nix", "/Users/[REDACTED_USER]/Documents/x.nix"},
      {"open '/Users/jo' and \"/Users/kim\"", "open '/Users/[REDACTED_USER]' and \"/Users/[REDACTED_USER]\""},
      {"password=hunter2", "password = [REDACTED]"},
      {"PASSWORD = \"two words\"; next", "PASSWORD = [REDACTED]; next"},
      {"api_key='abc def' x", "api_key = [REDACTED] x"},
      {"secret =s3cr3t;rest", "secret = [REDACTED];rest"},
      {"password: hunter2", "password: hunter2"},
      {"mypassword=x", "mypassword=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_string(c.input), c.expected) << c.input;
}

TEST(ScrubString, AWholeWebAddressLosesItsQuery) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"https://Example.COM/path?q=abc&x=1#frag", "https://example.com/path#frag"},
      // The text patterns run first: the assignment's rewrite leaves no address to parse.
      {"https://example.com/p?token=abc", "https://example.com/p?token = [REDACTED]"},
      {"https://example.com?q=1", "https://example.com/"},
      {"http://example.com:80/a?b", "http://example.com/a"},
      {"see https://example.com/path?x=1", "see https://example.com/path?x=1"},
      {"HTTPS://example.com/?x=1", "HTTPS://example.com/?x=1"},
      {"ftp://example.com/?x=1", "ftp://example.com/?x=1"},
      {"https://", "https://"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_string(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace ravlin::telemetry::scrub
