#include "secrets/secret_scanner.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <array>
#include <cmath>
#include <random>
#include <thread>

#include "logging/capture.hpp"
#include "reference.hpp"

namespace ravlin::secrets::secret_scanner {
namespace {

// Synthetic token shapes, assembled at run time: none is a real credential.
std::string cycle(std::string_view alphabet, std::size_t n, std::size_t offset = 0) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += alphabet[(i * 7 + offset) % alphabet.size()];
  return out;
}
const std::string kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string aws_key_id() { return std::string("AK") + "IA" + cycle("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16); }
std::string github_token() { return std::string("gh") + "p_" + cycle(kAlnum, 36); }
std::string slack_token() {
  return std::string("xo") + "xb-" + cycle("0123456789", 12) + "-" + cycle("0123456789", 12, 3) + "-" +
         cycle(kAlnum, 24);
}
std::string openai_key() {
  return std::string("sk") + "-" + cycle(kAlnum, 20) + "T3Blbk" + "FJ" + cycle(kAlnum, 20, 5);
}
std::string pem_block() {
  std::string body;
  for (int i = 0; i < 3; ++i) body += cycle(kAlnum + "+/", 64, static_cast<std::size_t>(i)) + "\n";
  return std::string("-----BEGIN RSA PRIV") + "ATE KEY-----\n" + body + "-----END RSA PRIV" + "ATE KEY-----";
}

const SecretScanner& default_scanner() {
  static const SecretScanner scanner = SecretScanner::from_toml(compiled_in_rules());
  return scanner;
}

std::string redact(std::string_view text) { return default_scanner().redact_string(text).first; }

TEST(SecretScanner, CompilesEveryRuleThatHasARegex) {
  logging::LogCapture capture;
  const SecretScanner scanner = SecretScanner::from_toml(compiled_in_rules());
  auto doc = toml::parse(compiled_in_rules());
  std::vector<std::string> with_regex;
  for (const auto& node : *doc["rules"].as_array()) {
    const auto& rule = *node.as_table();
    if (rule.contains("regex")) with_regex.push_back(*rule["id"].value<std::string>());
  }
  with_regex.push_back("url-credentials");  // the system's own rule comes last
  EXPECT_EQ(scanner.rule_ids(), with_regex);
  EXPECT_EQ(scanner.rule_regex("pkcs12-file"), nullptr);
  EXPECT_FALSE(capture.contains("Skipping gitleaks rule"));
  EXPECT_EQ(scanner.entropy_threshold(), 4.5);
}

TEST(SecretScanner, RewritesThreeRulesFirst) {
  const SecretScanner& scanner = default_scanner();
  // \w{...} rewritten to explicit ASCII ranges: still RE2.
  EXPECT_NE(scanner.rule_regex("pypi-upload-token")->pattern().find("[0-9A-Za-z_-]"), std::string::npos);
  EXPECT_NE(scanner.rule_regex("generic-api-key")->pattern().find("[0-9A-Za-z_.-]"), std::string::npos);
  // The word boundary becomes look-around, which runs on PCRE2.
  EXPECT_EQ(scanner.rule_regex("vault-batch-token")->backend(), regex_engine::Backend::Pcre2);
  // Everything else is compiled as written.
  EXPECT_EQ(scanner.rule_regex("aws-access-token")->pattern().find("(?<"), std::string::npos);
}

TEST(SecretScanner, RulesWithoutRegexAndBadRegexesAreLeftOut) {
  logging::LogCapture capture;
  const SecretScanner scanner = SecretScanner::from_toml(R"toml(
[[rules]]
id = "no-regex"
description = "neither regex nor path"

[[rules]]
id = "path-only"
path = '''\.p12$'''

[[rules]]
id = "bad"
regex = '''a{2}{3}'''

[[rules]]
id = "bad-with-bad-rewrite"
regex = '''\d\p{Foo}'''

[[rules]]
id = "fine"
regex = '''tok_([a-z]{8})'''
keywords = ["tok_"]
entropy = 3.0
)toml");
  EXPECT_EQ(scanner.rule_ids(), (std::vector<std::string>{"fine", "url-credentials"}));
  auto messages = capture.messages("ravlin::secrets::secret_scanner");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Skipping gitleaks rule without regex: no-regex");
  EXPECT_EQ(messages[1], "Skipping gitleaks rule with invalid regex: bad (bad repetition operator: {2}{3})");
  EXPECT_TRUE(messages[2].starts_with("Skipping gitleaks rule with invalid regex: bad-with-bad-rewrite (original: "))
      << messages[2];
  EXPECT_NE(messages[2].find(", ascii rewrite: "), std::string::npos);
}

// A rule file that does not parse adds no rule, with a warning, but the
// system's own rule (credentials in URLs) and the entropy pass still redact.
TEST(SecretScanner, TextThatIsNotARuleFileKeepsTheSystemsOwnRules) {
  for (const char* text : {"this is not toml [[", "[[rules]]\nregex = 'x'\n", "rules = 3\n", ""}) {
    logging::LogCapture capture;
    const SecretScanner scanner = SecretScanner::from_toml(text);
    EXPECT_EQ(scanner.rule_ids(), std::vector<std::string>{"url-credentials"}) << text;
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u) << text;
    EXPECT_TRUE(messages[0].starts_with("Failed to parse gitleaks config: ")) << messages[0];
    auto [out, changed] = scanner.redact_string("password = \"hunter2\" and " + cycle(kAlnum, 30));
    EXPECT_EQ(out, "password = \"hunter2\" and [REDACTED (High Entropy)]");
    EXPECT_TRUE(changed);
    EXPECT_EQ(scanner.redact_string("git clone https://ada:hunter2@example.com/repo.git").first,
              "git clone https://ada:[REDACTED]@example.com/repo.git");
  }
}

// The compiled-in rules as the transcript and error-log writers build them;
// rule text compiled into a build that does not parse, or gives no rule, ends
// the process with a message instead of switching redaction off.
TEST(SecretScanner, CompiledInRulesThatDoNotParseAreABuildFault) {
  EXPECT_EQ(compiled_in_scanner(compiled_in_rules()).rule_ids(), default_scanner().rule_ids());
  EXPECT_EQ(builtin_scanner()->rule_ids(), default_scanner().rule_ids());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(compiled_in_scanner("this is not toml [["), ::testing::ExitedWithCode(101),
              "The secret-scanner rules compiled into this build do not parse: ");
  EXPECT_EXIT(compiled_in_scanner("[[rules]]\nid = \"bad\"\nregex = '''a{2}{3}'''\n"), ::testing::ExitedWithCode(101),
              "The secret-scanner rules compiled into this build hold no usable rule");
}

TEST(SecretScanner, RedactsSyntheticSecrets) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"aws_access_key_id = " + aws_key_id() + "\n", "aws_access_key_id = [REDACTED]\n"},
      {"export GITHUB_TOKEN=" + github_token(), "export GITHUB_TOKEN=[REDACTED]"},
      {pem_block() + "\nrest", "[REDACTED]\nrest"},
      {"slack: " + slack_token() + " end", "slack: [REDACTED] end"},
      {"api_key = \"q8Zr2Lm5Xv9Tn4Kp7Wd1\"", "api_key = \"[REDACTED]\""},
      {"OPENAI=\"" + openai_key() + "\"", "OPENAI=\"[REDACTED]\""},
  };
  for (const auto& c : cases) {
    auto [out, changed] = default_scanner().redact_string(c.text);
    EXPECT_EQ(out, c.want) << c.text;
    EXPECT_TRUE(changed);
  }
}

TEST(SecretScanner, OnlyCaptureGroupOneIsReplaced) {
  const SecretScanner scanner = SecretScanner::from_toml(R"toml(
[[rules]]
id = "group"
regex = '''secret=(?:"([a-z]+)"|'[a-z]+')'''
)toml");
  EXPECT_EQ(scanner.redact_string("x secret=\"abc\" y").first, "x secret=\"[REDACTED]\" y");
  // Group 1 did not take part: the whole match goes.
  EXPECT_EQ(scanner.redact_string("x secret='abc' y").first, "x [REDACTED] y");
}

TEST(SecretScanner, EveryOccurrenceIsReplacedAndRedactedTextIsLeftAlone) {
  const SecretScanner scanner = SecretScanner::from_toml(R"toml(
[[rules]]
id = "kv"
regex = '''key=(\S+)'''
)toml");
  EXPECT_EQ(scanner.redact_string("key=one key=two").first, "key=[REDACTED] key=[REDACTED]");
  // Already redacted: not changed, and the rule counts as not matched.
  auto [out, changed] = scanner.redact_string("key=[REDACTED]");
  EXPECT_EQ(out, "key=[REDACTED]");
  EXPECT_FALSE(changed);
  // A secret after an already redacted one is still found.
  EXPECT_EQ(scanner.redact_string("key=[REDACTED] key=three").first, "key=[REDACTED] key=[REDACTED]");
}

// Every rule sees the original text: a rule that would match inside
// another's "[REDACTED]" finds nothing there, and an empty group inserts
// nothing.
TEST(SecretScanner, EachRuleSeesTheOriginalTextAndEmptyTargetsInsertNothing) {
  const SecretScanner scanner = SecretScanner::from_toml(R"toml(
[[rules]]
id = "first"
regex = '''secret_(\w+)'''

[[rules]]
id = "matches-the-marker"
regex = '''(RED\w+)'''

[[rules]]
id = "empty-group"
regex = '''x(a*)y'''
)toml");
  EXPECT_EQ(scanner.redact_string("secret_abc").first, "secret_[REDACTED]");
  auto [out, changed] = scanner.redact_string("xy and xy");
  EXPECT_EQ(out, "xy and xy");
  EXPECT_FALSE(changed);
  EXPECT_EQ(scanner.redact_string("xaay").first, "x[REDACTED]y");
}

// The secrets of all rules are found first and then replaced together:
// overlapping or nested secrets (of two rules, or of one rule whose group
// sits in a look-around) become one "[REDACTED]"; secrets that only touch
// stay two.
TEST(SecretScanner, SecretsOfAllRulesAreReplacedTogether) {
  struct Case {
    std::vector<std::string> patterns;
    std::string text;
    std::string want;
  } cases[] = {
      {{R"(key=(\S+))"}, "key=abcdefghijklmnop key=x\n", "key=[REDACTED] key=[REDACTED]\n"},
      {{R"(key=(\S+))"}, "key=x key=abcdefghijklmnop\n", "key=[REDACTED] key=[REDACTED]\n"},
      {{R"((?=(\w\w)))"}, "abcdef", "[REDACTED]"},
      {{R"((?=(\w\w)))"}, "ab cd", "[REDACTED] [REDACTED]"},
      {{"(abcd)", "(cdef)"}, "xabcdefx", "x[REDACTED]x"},
      {{"(abcdef)", "c(d)e"}, "xabcdefx", "x[REDACTED]x"},
      {{"(ab)", "(cd)"}, "abcd", "[REDACTED][REDACTED]"},
      {{"(abc)def", "cd(ef)"}, "abcdef", "[REDACTED]d[REDACTED]"},
      // A later rule's secret around an earlier rule's.
      {{R"(name:\s*(\S+))", R"(-----BEGIN KEY-----[\s\S]*?-----END KEY-----)"},
       "name: -----BEGIN KEY-----\nbody\n-----END KEY-----\n",
       "name: [REDACTED]\n"},
  };
  for (const auto& c : cases) {
    std::string toml;
    for (std::size_t i = 0; i < c.patterns.size(); ++i)
      toml += "[[rules]]\nid = \"r" + std::to_string(i) + "\"\nregex = '''" + c.patterns[i] + "'''\n";
    const SecretScanner scanner = SecretScanner::from_toml(toml);
    ASSERT_EQ(scanner.rule_count(), c.patterns.size() + 1) << toml;  // and the URL rule
    auto [out, changed] = scanner.redact_string(c.text);
    EXPECT_EQ(out, c.want) << toml << c.text;
    EXPECT_TRUE(changed);
    EXPECT_EQ(testing::reference_redact(scanner, c.text).first, c.want) << toml << c.text;
  }
}

// A capture group inside a repetition holds only its last round, so the
// whole match is the secret.
TEST(SecretScanner, ARepeatedGroupIsNotTheSecret) {
  const SecretScanner scanner = SecretScanner::from_toml(R"toml(
[[rules]]
id = "repeated"
regex = '''tok-([a-z]{2}-){3}[0-9]{4}'''

[[rules]]
id = "single"
regex = '''pin-([0-9]{4})'''
)toml");
  EXPECT_EQ(scanner.redact_string("x tok-ab-cd-ef-1234 y").first, "x [REDACTED] y");
  EXPECT_EQ(scanner.redact_string("x pin-1234 y").first, "x pin-[REDACTED] y");
}

// Credentials in a URL: the password goes, up to the last "@" before the
// host; a URL without a password stays.
TEST(SecretScanner, PasswordsInUrls) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"postgres://app:s3cret-Pass@db:5432/x", "postgres://app:[REDACTED]@db:5432/x"},
      {"\"redis://:hunter2hunter2@cache\"", "\"redis://:[REDACTED]@cache\""},
      {"https://user:p@ss@host/path", "https://user:[REDACTED]@host/path"},
      {"see https://example.com:8443/a@b and ssh://git@host/repo",
       "see https://example.com:8443/a@b and ssh://git@host/repo"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.want) << c.text;
}

TEST(SecretScanner, AnEngineThatGivesUpEndsOnlyThatRule) {
  const SecretScanner scanner = SecretScanner::from_toml(R"toml(
[[rules]]
id = "early"
regex = '''tok_([a-z]+)'''

[[rules]]
id = "gives-up"
regex = '''(?=a)(a+)+$'''

[[rules]]
id = "late"
regex = '''pin=(\d+)'''
)toml");
  std::string text = "tok_abc pin=1234 " + std::string(40, 'a') + "!";
  EXPECT_EQ(scanner.redact_string(text).first, "tok_[REDACTED] pin=[REDACTED] " + std::string(40, 'a') + "!");
}

TEST(SecretScanner, EntropyPass) {
  const std::string distinct22 = "abcdefghijklmnopqrstuv";
  const std::string distinct23 = "abcdefghijklmnopqrstuvw";
  const std::string hex64 = cycle("0123456789abcdef", 64);
  const std::string uuid = "3f2b8c1e-9a4d-4e7f-b6c5-1d0e2f3a4b5c";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {distinct22, distinct22},
      {distinct23, "[REDACTED (High Entropy)]"},
      {"sha: " + hex64 + ".", "sha: " + hex64 + "."},
      {"id " + uuid, "id " + uuid},
      {distinct23 + ":" + distinct23, "[REDACTED (High Entropy)]:[REDACTED (High Entropy)]"},
      {distinct22 + ":" + distinct23 + "x", distinct22 + ":[REDACTED (High Entropy)]"},
      {"\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2\u00e4\u00f4\u00f6\u00fb\u00fc\u00e7\u00ee\u00ef\u00f9\u00e1\u00ed\u00f3"
       "\u00fa\u00f1\u00e3\u00f5\u00e6\u00f8",
       "\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2\u00e4\u00f4\u00f6\u00fb\u00fc\u00e7\u00ee\u00ef\u00f9\u00e1\u00ed\u00f3"
       "\u00fa\u00f1\u00e3\u00f5\u00e6\u00f8"},
      {"+/=_-" + distinct23.substr(0, 18), "[REDACTED (High Entropy)]"},
  };
  for (const auto& c : cases) {
    auto [out, changed] = SecretScanner::redact_high_entropy_tokens(c.text, 4.5);
    EXPECT_EQ(out, c.want) << c.text;
    EXPECT_EQ(changed, c.want != c.text);
    EXPECT_EQ(redact(c.text), c.want) << c.text;  // no rule matches these
  }
}

// Random tokens whose byte entropy lies close to the threshold on either
// side: each is replaced exactly when -sum p log2 p over its bytes is above
// the threshold.
TEST(SecretScanner, EntropyPassFollowsTheDefinitionNearTheThreshold) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=_-";
  std::mt19937_64 rng(99);
  int above = 0, below = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::size_t distinct = 20 + rng() % 12;
    const std::size_t length = 16 + rng() % 400;
    std::string token;
    for (std::size_t i = 0; i < length; ++i) {
      // Skewed: some bytes far more often than others.
      const std::size_t pick = std::min(rng() % distinct, rng() % distinct + rng() % 3);
      token += alphabet[pick % distinct];
    }
    std::array<std::size_t, 256> counts{};
    for (char c : token) ++counts[static_cast<unsigned char>(c)];
    double h = 0;
    for (std::size_t c : counts) {
      if (c == 0) continue;
      const double p = static_cast<double>(c) / static_cast<double>(token.size());
      h -= p * std::log2(p);
    }
    const bool want = h > 4.5;
    (want ? above : below) += 1;
    const auto [out, changed] = SecretScanner::redact_high_entropy_tokens(token, 4.5);
    ASSERT_EQ(changed, want) << token << " entropy " << h;
  }
  EXPECT_GT(above, 200);
  EXPECT_GT(below, 200);
}

// The entropy pass covers what no rule redacted.
TEST(SecretScanner, EntropyPassCoversWhatNoRuleRedacted) {
  const std::string noisy = "abcdefghijklmnopqrstuvw";
  EXPECT_EQ(redact("GITHUB_TOKEN=" + github_token() + " " + noisy),
            "GITHUB_TOKEN=[REDACTED] [REDACTED (High Entropy)]");
  // "[REDACTED]" itself is no token to judge.
  EXPECT_EQ(redact("GITHUB_TOKEN=" + github_token()), "GITHUB_TOKEN=[REDACTED]");
}

TEST(SecretScanner, RecursiveRedactChangesOnlyStringValues) {
  nlohmann::json value = {
      {"token", github_token()},
      {"nested", {{"list", {1, true, nullptr, "plain words", "api_key = \"q8Zr2Lm5Xv9Tn4Kp7Wd1\""}}}},
      {github_token(), 42},
      {"noise", "abcdefghijklmnopqrstuvw"},
      {"pi", 3.5},
  };
  bool changed = false;
  default_scanner().recursive_redact(value, changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(value["token"], "[REDACTED]");
  EXPECT_EQ(value["nested"]["list"], nlohmann::json({1, true, nullptr, "plain words", "api_key = \"[REDACTED]\""}));
  EXPECT_EQ(value[github_token()], 42);  // keys are never examined
  EXPECT_EQ(value["noise"], "[REDACTED (High Entropy)]");
  EXPECT_EQ(value["pi"], 3.5);

  nlohmann::json clean = {{"a", "nothing secret"}, {"b", {1, 2, false}}};
  const nlohmann::json before = clean;
  changed = false;
  default_scanner().recursive_redact(clean, changed);
  EXPECT_FALSE(changed);
  EXPECT_EQ(clean, before);
}

TEST(SecretScanner, MatchesTheUnfilteredSearchOnMixedText) {
  // The rule file itself is full of keywords; with secrets spliced in it
  // exercises windows, start ranges, runs and replacements together.
  std::string text(compiled_in_rules().substr(0, 60000));
  for (std::size_t at = 1000, i = 0; at < text.size(); at += 7919, ++i) {
    const std::string secrets[] = {aws_key_id(), github_token(), slack_token(), openai_key(), pem_block()};
    text.insert(at, " " + secrets[i % std::size(secrets)] + " ");
  }
  auto [got, changed] = default_scanner().redact_string(text);
  auto [want, want_changed] = testing::reference_redact(default_scanner(), text);
  EXPECT_TRUE(changed);
  EXPECT_EQ(changed, want_changed);
  EXPECT_TRUE(got == want);
}

TEST(SecretScanner, ManyThreadsRedactWithOneScanner) {
  const SecretScanner& scanner = default_scanner();
  const std::string text = "a " + github_token() + " b " + aws_key_id() + " c " + slack_token();
  const std::string want = scanner.redact_string(text).first;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (scanner.redact_string(text).first != want) ++mismatches;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace ravlin::secrets::secret_scanner
