// The built-in rule set on realistic text: fake secrets of common formats in
// prose and in JSON must vanish completely, ordinary C headers must come
// through nearly untouched, and the scanner must give exactly what the plain
// rule pass gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reference.hpp"
#include "secrets/secret_scanner.hpp"
#include "utils/text.hpp"

namespace ravlin::secrets::secret_scanner {
namespace {

const SecretScanner& default_scanner() {
  static const SecretScanner scanner = SecretScanner::from_toml(compiled_in_rules());
  return scanner;
}

// Secret bodies are drawn at run time from a fixed seed: none is a real
// credential, and the source holds no token that looks like one.
struct Draw {
  std::mt19937_64 rng{20240611};
  std::string of(std::string_view alphabet, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  }
};
constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kLowerAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

struct FakeSecret {
  std::string name;
  std::string text;               // the secret as it is written
  std::vector<std::string> body;  // what must not survive, in pieces of at least 8 bytes
  std::string lead_in;            // what comes before it in prose
  std::string key;                // its member name in JSON
};

std::string uuid(Draw& d) {
  return d.of(kHex, 8) + "-" + d.of(kHex, 4) + "-" + d.of(kHex, 4) + "-" + d.of(kHex, 4) + "-" + d.of(kHex, 12);
}

// A private key block of one type: its text and its body lines.
std::pair<std::string, std::vector<std::string>> key_block(Draw& d, const std::string& label, bool pgp) {
  const std::string kind = label.empty() ? "" : label + " ";
  const std::string marker = kind + "PRIV" + "ATE KEY" + (pgp ? " BLOCK" : "");
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) lines.push_back(d.of(kBase64, 64));
  lines.push_back(d.of(kBase64, 20) + "==");
  std::string text = "-----BEGIN " + marker + "-----\n";
  if (pgp) text += "\n";
  for (const auto& l : lines) text += l + "\n";
  if (pgp) text += "=" + d.of(kBase64, 4) + "\n";
  text += "-----END " + marker + "-----";
  return {text, lines};
}

std::vector<FakeSecret> fake_secrets() {
  Draw d;
  std::vector<FakeSecret> out;
  auto token = [&](std::string name, std::string text, std::string lead_in, std::string key) {
    out.push_back({std::move(name), text, {text}, std::move(lead_in), std::move(key)});
  };
  // Cloud keys.
  token("aws access key id",
        "AK"
        "IA" +
            d.of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16),
        "AWS access key id: ", "aws_access_key_id");
  token("aws secret key", d.of(kBase64, 40), "aws_secret_access_key = ", "aws_secret_access_key");
  token("gcp api key",
        "AI"
        "za" +
            d.of(kUrlSafe, 35),
        "the Maps key is ", "google_api_key");
  token("digitalocean token",
        "dop"
        "_v1_" +
            d.of(kHex, 64),
        "DigitalOcean: ", "do_token");
  // Git hosts, every kind of token.
  for (const char* prefix : {"ghp", "gho", "ghu", "ghs", "ghr"})
    token(std::string("github ") + prefix, std::string(prefix) + "_" + d.of(kAlnum, 36),
          "use this token: ", "github_token");
  token("github fine-grained",
        "github"
        "_pat_" +
            d.of(kAlnum, 22) + "_" + d.of(kAlnum, 59),
        "PAT ", "pat");
  token("gitlab pat",
        "gl"
        "pat-" +
            d.of(kUrlSafe, 20),
        "GitLab token ", "gitlab_token");
  token("npm token",
        "np"
        "m_" +
            d.of(kLowerAlnum, 36),
        "//registry.npmjs.org/:_authToken=", "npm_token");
  // Chat tokens and webhooks.
  token("slack bot token",
        "xo"
        "xb-" +
            d.of("0123456789", 12) + "-" + d.of("0123456789", 13) + "-" + d.of(kAlnum, 24),
        "SLACK_BOT_TOKEN=", "slack_bot_token");
  token("slack user token",
        "xo"
        "xp-" +
            d.of("0123456789", 11) + "-" + d.of("0123456789", 12) + "-" + d.of("0123456789", 13) + "-" + d.of(kHex, 32),
        "my Slack token: ", "slack_user_token");
  {
    std::string path = "T" + d.of(kUpper, 8) + "/B" + d.of(kUpper, 10) + "/" + d.of(kAlnum, 24);
    out.push_back({"slack webhook", "https://hooks.slack.com/services/" + path, {path}, "post to ", "webhook"});
  }
  {
    std::string path = uuid(d) + "@" + uuid(d) + "/IncomingWebhook/" + d.of(kHex, 32) + "/" + uuid(d);
    out.push_back({"teams webhook",
                   "https://contoso.webhook.office.com/webhookb2/" + path,
                   {path},
                   "Teams webhook: ",
                   "teams_webhook"});
  }
  // Private key blocks of each type, each in three layouts: assigned to a
  // key-like name in quotes, after a key-like name and a colon, and after a
  // sentence that ends in "key:".
  const std::pair<const char*, bool> types[] = {{"RSA", false}, {"DSA", false},       {"EC", false}, {"OPENSSH", false},
                                                {"", false},    {"ENCRYPTED", false}, {"PGP", true}};
  for (const auto& [label, pgp] : types) {
    auto [block, lines] = key_block(d, label, pgp);
    const std::string name = std::string("private key ") + (*label ? label : "PKCS8");
    out.push_back({name + " assigned", "\"" + block + "\";", lines, "sshKey = ", "sshKey"});
    out.push_back({name + " after a name", block, lines, "deploy_key: ", "deploy_key"});
    out.push_back({name + " after a sentence", block, lines, "Here is my private key:\n", "note"});
  }
  // JSON web tokens, payment keys, model keys.
  token("jwt",
        "ey"
        "J" +
            d.of(kUrlSafe, 30) +
            ".ey"
            "J" +
            d.of(kUrlSafe, 60) + "." + d.of(kUrlSafe, 43),
        "Authorization header was ", "id_token");
  token("stripe secret key",
        "sk"
        "_live_" +
            d.of(kAlnum, 24),
        "Stripe: ", "stripe_key");
  token("stripe restricted key",
        "rk"
        "_live_" +
            d.of(kAlnum, 32),
        "restricted key ", "stripe_restricted");
  token("openai key",
        "sk"
        "-" +
            d.of(kAlnum, 20) +
            "T3Blbk"
            "FJ" +
            d.of(kAlnum, 20),
        "OPENAI_API_KEY=", "openai");
  token("anthropic key",
        "sk"
        "-ant-api03-" +
            d.of(kUrlSafe, 93) + "AA",
        "ANTHROPIC_API_KEY=", "anthropic");
  token("huggingface token",
        "hf"
        "_" +
            d.of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 34),
        "HF token ", "hf_token");
  // Database URLs with passwords.
  for (const char* scheme : {"postgres", "mysql", "mongodb+srv", "redis"}) {
    std::string password = d.of(kAlnum, 10) + "!" + d.of(kAlnum, 6);
    std::string user = std::string(scheme) == "redis" ? "" : "app_" + d.of(kLowerAlnum, 4);
    out.push_back({std::string("database url ") + scheme,
                   std::string(scheme) + "://" + user + ":" + password + "@db.internal.example.com:5432/main",
                   {password},
                   "DATABASE_URL=",
                   "database_url"});
  }
  // Generic assignments.
  token("password assignment", d.of(kAlnum, 18), "password = ", "password");
  token("client secret", d.of(kUrlSafe, 40), "client_secret: ", "client_secret");
  token("api key assignment", d.of(kLowerAlnum, 32), "export SERVICE_API_KEY=", "apiKey");
  token("auth token", d.of(kAlnum, 28) + "." + d.of(kAlnum, 12), "auth_token => ", "auth_token");
  return out;
}

std::string prose(const FakeSecret& s) {
  return "Notes from the deployment call on Tuesday.\nWe moved the service to the new cluster.\n" + s.lead_in + s.text +
         "\nPlease rotate it after the release and tell the team in the channel.\n";
}

nlohmann::json json_object(const FakeSecret& s) {
  return {{"id", 7}, {"service", "deploy"}, {s.key, s.text}, {"enabled", true}};
}

// Every 8-byte run of every body piece that is still in `out`.
std::vector<std::string> survivors(const FakeSecret& s, const std::string& out) {
  std::vector<std::string> found;
  for (const std::string& piece : s.body)
    for (std::size_t i = 0; i + 8 <= piece.size(); ++i)
      if (out.find(piece.substr(i, 8)) != std::string::npos) found.push_back(piece.substr(i, 8));
  return found;
}

TEST(RedactionCorpus, NoPartOfASecretSurvivesInProseOrJson) {
  const SecretScanner& scanner = default_scanner();
  const auto secrets = fake_secrets();
  ASSERT_GE(secrets.size(), 30u);
  std::string all_prose;
  nlohmann::json all_json = nlohmann::json::array();
  for (const FakeSecret& s : secrets) {
    all_prose += prose(s) + "\n";
    all_json.push_back(json_object(s));
  }
  const std::string all_prose_out = scanner.redact_string(all_prose).first;
  const std::string all_json_out = scanner.redact_string(all_json.dump(2)).first;
  nlohmann::json transcript = {{"messages", nlohmann::json::array()}};
  for (const FakeSecret& s : secrets) transcript["messages"].push_back({{"role", "user"}, {"content", prose(s)}});
  bool changed = false;
  scanner.recursive_redact(transcript, changed);
  EXPECT_TRUE(changed);
  const std::string transcript_out = transcript.dump();

  for (const FakeSecret& s : secrets) {
    const std::string in_prose = scanner.redact_string(prose(s)).first;
    const std::string in_json = scanner.redact_string(json_object(s).dump()).first;
    const std::map<std::string, const std::string*> outputs = {{"prose", &in_prose},
                                                               {"json", &in_json},
                                                               {"all prose", &all_prose_out},
                                                               {"all json", &all_json_out},
                                                               {"transcript", &transcript_out}};
    for (const auto& [where, out] : outputs) {
      auto left = survivors(s, *out);
      EXPECT_TRUE(left.empty()) << s.name << " in " << where << " keeps \"" << left.front() << "\"";
    }
    // The text around the secret stays.
    EXPECT_NE(in_prose.find("Please rotate it after the release"), std::string::npos) << s.name;
    EXPECT_NE(in_json.find("\"service\":\"deploy\""), std::string::npos) << s.name;
  }
}

// The leaks and corruptions found by trying the scanner: each rule sees the
// original text, so one rule's secret can no longer hide another's.
TEST(RedactionCorpus, KeysAfterKeyLikeWordsAndWebhooksAreRedactedWhole) {
  Draw d;
  const std::string block = key_block(d, "OPENSSH", false).first;
  const std::string hook = "https://contoso.webhook.office.com/webhookb2/" + uuid(d) + "@" + uuid(d) +
                           "/IncomingWebhook/" + d.of(kHex, 32) + "/" + uuid(d);
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"sshKey = \"" + block + "\";", "sshKey = \"[REDACTED]\";"},
      {"deploy_key: " + block + "\n", "deploy_key: [REDACTED]\n"},
      {"Here is my private key:\n" + block + "\n", "Here is my private key:\n[REDACTED]\n"},
      {"hook " + hook + " done", "hook [REDACTED] done"},
      {"curl -u \"abcd:efgh\"\ncurl -u a:b\n", "curl -u [REDACTED]\ncurl -u [REDACTED]\n"},
  };
  for (const auto& c : cases) {
    auto [out, changed] = default_scanner().redact_string(c.text);
    EXPECT_EQ(out, c.want) << c.text;
    EXPECT_TRUE(changed);
  }
}

// Ordinary code is left alone: at least 99.5% of the lines of 2 MB of C
// headers come through unchanged.
TEST(RedactionCorpus, CHeadersKeepTheirLines) {
  const auto headers = testing::c_headers(2 * 1024 * 1024);
  std::size_t bytes = 0, lines = 0, kept = 0;
  auto split = [](const std::string& text) {
    std::multiset<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out.insert(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  std::vector<std::string> changed_files;
  for (const auto& [path, text] : headers) {
    bytes += text.size();
    const std::string out = default_scanner().redact_string(text).first;
    const auto before = split(text);
    auto after = split(out);
    lines += before.size();
    for (const std::string& line : before) {
      auto it = after.find(line);
      if (it == after.end()) continue;
      after.erase(it);
      ++kept;
    }
    if (out != text) changed_files.push_back(path.string());
  }
  ASSERT_GE(bytes, 2u * 1024 * 1024);
  EXPECT_GE(static_cast<double>(kept), 0.995 * static_cast<double>(lines))
      << kept << " of " << lines << " lines kept; changed files: " << changed_files.size();
}

// Secrets whose matches run far past where they start: the rules without a
// length bound see only a short stretch of text when they decide where to
// search.
std::vector<FakeSecret> long_secrets() {
  Draw d;
  std::vector<FakeSecret> out;
  std::string body;
  for (int i = 0; i < 48; ++i) body += d.of(kBase64, 64) + "\n";
  const std::string marker = std::string("PRIV") + "ATE KEY";
  out.push_back({"long private key",
                 "-----BEGIN RSA " + marker + "-----\n" + body + "-----END RSA " + marker + "-----",
                 {body.substr(0, 64), body.substr(1500, 64), body.substr(body.size() - 65, 64)},
                 "key:\n",
                 "key"});
  const std::string options = " -H 'Accept: application/json'" + std::string(2000, ' ') + "-X POST";
  const std::string user = d.of(kAlnum, 12) + ":" + d.of(kAlnum, 20);
  out.push_back({"long curl line", "curl" + options + " -u " + user + " https://example.com/", {user}, "", "cmd"});
  const std::string value = d.of(kBase64, 1800) + "==";
  out.push_back({"long kubernetes secret",
                 "apiVersion: v1\nkind: Secret\nmetadata:\n  name: app\ndata:\n  password: " + value + "\n",
                 {value.substr(0, 64), value.substr(1700, 64)},
                 "",
                 "manifest"});
  const std::string password = d.of(kAlnum, 1500);
  out.push_back({"long nuget password",
                 "<add key=\"ClearTextPassword\" value=\"" + password + "\" />",
                 {password.substr(0, 64), password.substr(1400, 64)},
                 "",
                 "nuget"});
  return out;
}

TEST(RedactionCorpus, LongSecretsAreRedactedWhole) {
  for (const FakeSecret& s : long_secrets()) {
    for (const std::string& text : {prose(s), json_object(s).dump(), std::string(3000, 'x') + " " + s.text}) {
      const std::string out = default_scanner().redact_string(text).first;
      auto left = survivors(s, out);
      EXPECT_TRUE(left.empty()) << s.name << " keeps \"" << left.front() << "\"";
      EXPECT_TRUE(out == testing::reference_redact(default_scanner(), text).first) << s.name;
    }
  }
}

// The keyword prefilter must never change a result: the scanner gives what
// the plain rule pass gives, on whole texts and on 200-byte strings of
// ordinary code and of text full of secrets.
TEST(RedactionCorpus, FastPathMatchesThePlainPath) {
  const SecretScanner& scanner = default_scanner();
  std::string code;
  for (const auto& [path, text] : testing::c_headers(512 * 1024)) code += text;
  std::string secrets;
  for (const FakeSecret& s : fake_secrets()) secrets += prose(s) + json_object(s).dump() + "\n";
  for (const FakeSecret& s : long_secrets()) secrets += prose(s) + json_object(s).dump() + "\n";
  for (const std::string* text : {&code, &secrets}) {
    auto got = scanner.redact_string(*text);
    auto want = testing::reference_redact(scanner, *text);
    EXPECT_EQ(got.second, want.second);
    EXPECT_TRUE(got.first == want.first) << "whole text differs";
    const std::string_view view(*text);
    for (std::size_t at = 0; at < std::min<std::size_t>(view.size(), 128 * 1024); at += 200) {
      const std::string_view piece = view.substr(at, 200);
      ASSERT_EQ(scanner.redact_string(piece), testing::reference_redact(scanner, piece)) << piece;
    }
  }
}

// A text of several megabytes, with secrets placed across each whole MiB and
// every hundred kilobytes or so, gives what the plain rule pass gives.
TEST(RedactionCorpus, TextsOfSeveralMegabytesMatchThePlainPath) {
  const SecretScanner& scanner = default_scanner();
  std::string text;
  for (const auto& [path, t] : testing::c_headers(3 * 1024 * 1024)) text += t;
  ASSERT_GT(text.size(), std::size_t{2500000});
  std::vector<std::string> pieces;
  for (const FakeSecret& s : fake_secrets()) pieces.push_back(prose(s));
  for (const FakeSecret& s : long_secrets()) pieces.push_back(prose(s));
  std::vector<std::size_t> places;
  for (std::size_t at = 50000; at < text.size(); at += 99991) places.push_back(at);
  for (std::size_t mib = 1 << 20; mib < text.size(); mib += 1 << 20) places.push_back(mib);
  // In ascending order, each where it is meant to be in the final text.
  std::sort(places.begin(), places.end());
  for (std::size_t k = 0; k < places.size(); ++k) {
    const std::string& piece = pieces[k % pieces.size()];
    text.insert(places[k] - std::min(places[k], piece.size() / 2), piece);
  }
  auto got = scanner.redact_string(text);
  auto want = testing::reference_redact(scanner, text);
  EXPECT_TRUE(want.second);
  EXPECT_EQ(got.second, want.second);
  EXPECT_TRUE(got.first == want.first);
}

// A long text is redacted in parts on several threads: secrets and
// high-entropy tokens next to the places where it may be cut, tokens long
// enough to hold back a cut, secrets one after the other, and a text that
// is one token, give what the plain rule pass gives.
TEST(RedactionCorpus, LongTextsRedactedInPartsMatchThePlainPath) {
  const SecretScanner& scanner = default_scanner();
  Draw d;
  std::vector<std::string> secrets;
  for (const FakeSecret& s : fake_secrets()) secrets.push_back(prose(s));
  std::string tokens;
  for (std::size_t k = 0; tokens.size() < 5 * 1024 * 1024 / 2; ++k) {
    // Runs of token bytes of 1 to 400 bytes, some of high entropy, and now
    // and then a secret with no space before or after it, or a private key
    // (long secrets: as many bytes as the tokens between them).
    tokens += k % 3 == 0 ? d.of(kBase64, 1 + d.rng() % 400) : d.of("ab", 1 + d.rng() % 40);
    if (k % 97 == 0) tokens += secrets[k % secrets.size()];
    else if (k % 23 == 0) tokens += "\n" + key_block(d, "RSA", false).first + "\n";
    else tokens += " \n:"[k % 3];
  }
  std::string keys;  // private keys one after the other
  while (keys.size() < 5 * 1024 * 1024 / 2) keys += key_block(d, "RSA", false).first + " " + d.of(kBase64, 20) + "\n";
  const std::string texts[] = {
      tokens,
      keys,
      std::string(3 * 1024 * 1024 / 2, 'x') + d.of(kBase64, 3 * 1024 * 1024 / 2),
  };
  for (const std::string& text : texts) {
    auto got = scanner.redact_string(text);
    auto want = testing::reference_redact(scanner, text);
    EXPECT_EQ(got.second, want.second);
    EXPECT_TRUE(got.first == want.first)
        << "differs at byte "
        << std::mismatch(got.first.begin(), got.first.end(), want.first.begin(), want.first.end()).first -
               got.first.begin();
  }
}

// A rule searched in windows over megabytes of a long text is searched in
// pieces on several threads and put together along its own course: matches
// met every few bytes (each piece then starts within one), matches whose
// parse depends on where a search starts (keywords inside values, values
// running into the next assignment; runs of one letter that a search
// started elsewhere cuts differently until the run ends, or never), matches
// bounded by line feeds and by length, and stretches with none give what
// the plain rule pass gives.
TEST(RedactionCorpus, LongSearchesDoneInPiecesMatchThePlainPath) {
  constexpr std::size_t kBytes = 3 * 1024 * 1024;
  Draw d;
  const auto repeated = [](std::string_view unit, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
  };
  const std::string tangled = testing::tangled_assignments(d.rng, kBytes);
  std::string lines;  // one assignment per line, of every length
  while (lines.size() < kBytes) lines += "password = \"" + d.of(kAlnum, 8 + d.rng() % 200) + "\"\n";
  std::string keys;  // access key ids, a few bytes apart
  while (keys.size() < kBytes)
    keys += "AKIA" + d.of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16) + d.of(" ,;", 1 + d.rng() % 3);
  const std::string builtin_texts[] = {
      repeated("api_key=abcdefghijklmnop ", kBytes),
      tangled,
      lines,
      keys,
      repeated("api_key=abcdefghijklmnop ", kBytes / 3) + repeated("api_key= ", kBytes / 3) +
          repeated("api_key=qrstuvwxyzabcdef\n", kBytes / 3),
  };
  // A rule whose matches are eight letters of a run of k's, of which the
  // fourth is the secret.
  const SecretScanner runs = SecretScanner::from_toml("[[rules]]\nid = \"kkk\"\nregex = '''kkk([a-z])[a-z]{4}'''\n");
  std::string short_runs;
  while (short_runs.size() < kBytes) short_runs += std::string(1 + d.rng() % 40, 'k') + " ";
  // (Pieces of the unbroken run start at places that are no multiple of
  // eight apart.)
  const std::string runs_texts[] = {std::string(kBytes + 5, 'k'), short_runs};
  const auto check =
      [](const SecretScanner& scanner, const std::string& text) {
        auto got = scanner.redact_string(text);
        auto want = testing::reference_redact(scanner, text);
        EXPECT_EQ(got.second, want.second) << text.substr(0, 60);
        EXPECT_TRUE(got.first == want.first)
            << text.substr(0, 60) << ": differs at byte "
            << std::mismatch(got.first.begin(), got.first.end(), want.first.begin(), want.first.end()).first -
                   got.first.begin();
      };
  for (const std::string& text : builtin_texts) check(default_scanner(), text);
  for (const std::string& text : runs_texts) check(runs, text);
}

// Rules searched from where their matches may start look at a stretch of
// text after each such place first, and at more of it where that stretch
// ends inside what may still become a match (a long line after "curl", a
// long key). Secrets that end far from where they start, openings that never
// become one (more of them than the look-ahead allows for), and openings
// that run on to a later secret's end, amid code, give what the plain rule
// pass gives.
TEST(RedactionCorpus, MatchesEndingFarFromTheirStartMatchThePlainPath) {
  const SecretScanner& scanner = default_scanner();
  Draw d;
  const std::string marker = std::string("PRIV") + "ATE KEY";
  std::vector<std::string> pieces;
  for (std::size_t length : {900, 1500, 3000, 9000, 40000}) {
    const std::string line = d.of("abcdefghij ", length);
    const auto user = [&] { return d.of(kAlnum, 10) + ":" + d.of(kAlnum, 16); };
    pieces.push_back("curl " + line + "\n");
    pieces.push_back("curl " + line + "\n -u " + user() + "\n");
    pieces.push_back("curl " + line + "\n1\n2\n3\n4\n5\n6\n -u " + user() + "\n");
    pieces.push_back("curl -u \"" + line + "\" " + line.substr(0, 100) + "\n");
    std::string body;
    for (std::size_t i = 0; i < length / 65 + 1; ++i) body += d.of(kBase64, 64) + "\n";
    pieces.push_back("-----BEGIN RSA " + marker + "-----\n" + body + "-----END RSA " + marker + "-----\n");
    pieces.push_back("-----BEGIN " + marker + "-----\n" + body);
    pieces.push_back("apiVersion: v1\nkind: Secret\nmetadata:\n  name: " + line.substr(0, 40) + "\n" + body +
                     "data:\n  password: " + d.of(kBase64, 40) + "\n");
  }
  for (const FakeSecret& s : long_secrets()) pieces.push_back(prose(s));
  std::string code;
  for (const auto& [path, t] : testing::c_headers(512 * 1024)) code += t;
  std::string text;
  for (int round = 0; round < 4; ++round) {
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const std::size_t at = (round * pieces.size() + k) * 4096 % (code.size() - 4096);
      text += code.substr(at, 4096) + "\n" + pieces[(k * 7 + round) % pieces.size()];
    }
  }
  auto got = scanner.redact_string(text);
  auto want = testing::reference_redact(scanner, text);
  EXPECT_TRUE(want.second);
  EXPECT_EQ(got.second, want.second);
  EXPECT_TRUE(got.first == want.first)
      << "differs at byte "
      << std::mismatch(got.first.begin(), got.first.end(), want.first.begin(), want.first.end()).first -
             got.first.begin();
}

// The documentation's example of a private key, whose body is too short for
// the rule: the rule's match runs on to the next end marker, megabytes on,
// and all between is one secret, as in the plain rule pass; what follows the
// marker is redacted as ever.
TEST(RedactionCorpus, APrivateKeyMatchRunningOnForMegabytesMatchesThePlainPath) {
  const SecretScanner& scanner = default_scanner();
  const std::string marker = std::string("PRIV") + "ATE KEY";
  std::string code;
  for (const auto& [path, t] : testing::c_headers(3 * 1024 * 1024)) code += t;
  code = utils::to_valid_utf8(code);
  const FakeSecret after = fake_secrets().front();
  const std::string text = "key=\"-----BEGIN " + marker + "-----\\nXXXX\\nXXXX\\n-----END " + marker + "-----\"\n" +
                           code + "\n-----END " + marker + "-----\n" + prose(after) + code.substr(0, 100000);
  auto got = scanner.redact_string(text);
  auto want = testing::reference_redact(scanner, text);
  EXPECT_TRUE(got.first == want.first)
      << "differs at byte "
      << std::mismatch(got.first.begin(), got.first.end(), want.first.begin(), want.first.end()).first -
             got.first.begin();
  EXPECT_EQ(got.second, want.second);
  EXPECT_LT(got.first.size(), 200000u);
  EXPECT_TRUE(survivors(after, got.first).empty());
}

// Texts built against the prefilter give what the plain rule pass gives:
// letters that fold to k and s in every line, a keyword repeated without a
// break, keywords packed densely.
TEST(RedactionCorpus, AdversarialTextsMatchThePlainPath) {
  const SecretScanner& scanner = default_scanner();
  const std::string rules(compiled_in_rules().substr(0, 24 * 1024));
  const auto marked = [&](std::string_view mark, char before) {
    std::string out;
    for (char c : rules) {
      if (c == before) out += mark;
      out += c;
    }
    return out;
  };
  const auto repeated = [](std::string_view unit, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
  };
  const std::string texts[] = {
      marked("\u212A", '\n'),
      marked("\u212A", 'k'),
      marked("\u017F", 's'),
      std::string(20000, 'a'),
      std::string(20000, 'A'),
      repeated("api_key=abcdefghijklmnop ", 20000),
      repeated("\u212Aey=abcdefghijklmnop \u017Fecret: \"Zq8xT2vLm9Rk4Wp7Ys1N\" ", 20000),
      // Rules searched from where a match may start: openings that never
      // complete, a real secret between them, and openings that each
      // complete at the next one.
      repeated("kind: Secret data: ", 20000) + "kind: Secret\ndata:\n  password: c2VjcmV0cGFzc3dvcmQ=\n" +
          repeated("kind: Secret data: ", 20000),
      repeated("-----BEGIN PRIV"
               "ATE KEY-----\n",
               20000) +
          "-----END PRIV"
          "ATE KEY-----\n",
  };
  for (const std::string& text : texts) {
    auto got = scanner.redact_string(text);
    auto want = testing::reference_redact(scanner, text);
    EXPECT_EQ(got.second, want.second) << text.substr(0, 60);
    EXPECT_TRUE(got.first == want.first) << text.substr(0, 60);
  }
}

}  // namespace
}  // namespace ravlin::secrets::secret_scanner
