// Redaction throughput of the secret scanner with the full default rule set,
// next to the plain path (every rule searched over the whole text, no
// keyword prefilter) in the same run, on two corpora:
// - mixed source text: C++, Python, JavaScript, Nix, YAML, JSON, shell and
//   prose, with hashes, UUIDs, base64 blobs and URLs, and now and then a
//   synthetic secret, generated from a fixed seed (10 MB; whole texts of 10,
//   40 and 160 MB are also timed next to a plain copy of the same bytes, the
//   memory's own speed);
// - this machine's own documentation, manual pages and sources
//   (bench/real_text.hpp): 10 to 160 MB as one text next to the same text
//   in parts of 10 MiB, also with the documentation example of a private
//   key whose match runs 30 MB on to the next end marker;
// - 8 MB of the system's C headers (/usr/include, in sorted order).
// Each is redacted as one text and as strings of 200 bytes (the transcript
// path redacts every string of every payload). Adversarial inputs of 16 MiB
// check that redaction stays linear, and a new scanner's first call is
// timed next to its second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "interleaved.hpp"
#include "real_text.hpp"
#include "secrets/reference.hpp"
#include "secrets/secret_scanner.hpp"
#include "seeded_random.hpp"
#include "utils/text.hpp"

namespace {

using ravlin::secrets::secret_scanner::SecretScanner;

constexpr std::size_t kTextBytes = 10 * 1024 * 1024;

using Rng = ravlin::bench::SeededRandom;

const char* const kWords[] = {
    "config",  "value",   "result",  "index",   "buffer",   "client",   "server", "request",  "response", "handler",
    "session", "user",    "account", "path",    "file",     "data",     "items",  "count",    "offset",   "limit",
    "state",   "error",   "message", "status",  "options",  "settings", "cache",  "module",   "package",  "service",
    "daemon",  "system",  "host",    "port",    "timeout",  "retry",    "enable", "homebrew", "darwin",   "nixpkgs",
    "flake",   "overlay", "profile", "launchd", "defaults", "dock",     "finder", "window",   "render",   "parse",
    "stream",  "queue",   "worker",  "event",   "node",     "tree",     "list",   "map",      "name",     "version"};
// Words that the secret rules look for; common in code, but not every line.
const char* const kSensitiveWords[] = {"token", "secret", "password", "auth", "access", "api", "key", "credentials"};

std::string word(Rng& r) { return r.below(40) == 0 ? r.pick(kSensitiveWords) : r.pick(kWords); }
std::string ident(Rng& r) {
  std::string s = word(r);
  if (r.below(2)) s += "_" + word(r);
  if (r.below(3) == 0) s += std::to_string(r.below(100));
  return s;
}
std::string camel(Rng& r) {
  std::string s = word(r), t = word(r);
  t[0] = static_cast<char>(t[0] - 'a' + 'A');
  return s + t;
}
std::string chars(Rng& r, std::string_view alphabet, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += alphabet[r.below(alphabet.size())];
  return s;
}
const std::string kHex = "0123456789abcdef";
const std::string kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
std::string uuid(Rng& r) {
  return chars(r, kHex, 8) + "-" + chars(r, kHex, 4) + "-4" + chars(r, kHex, 3) + "-a" + chars(r, kHex, 3) + "-" +
         chars(r, kHex, 12);
}

// One synthetic secret in its usual surroundings.
std::string secret(Rng& r) {
  switch (r.below(6)) {
    case 0:
      return "aws_access_key_id = AK"
             "IA" +
             chars(r, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16) + "\n";
    case 1:
      return "export GITHUB_TOKEN=gh"
             "p_" +
             chars(r, kAlnum, 36) + "\n";
    case 2:
      return "SLACK_BOT=xo"
             "xb-" +
             chars(r, "0123456789", 12) + "-" + chars(r, "0123456789", 12) + "-" + chars(r, kAlnum, 24) + "\n";
    case 3:
      return "  api_key = \"" + chars(r, kAlnum, 24) + "\"\n";
    case 4:
      return "OPENAI_API_KEY=\"sk-" + chars(r, kAlnum, 20) +
             "T3Blbk"
             "FJ" +
             chars(r, kAlnum, 20) + "\"\n";
    default: {
      std::string s =
          "-----BEGIN RSA PRIV"
          "ATE KEY-----\n";
      for (int i = 0; i < 6; ++i) s += chars(r, kB64, 64) + "\n";
      return s +
             "-----END RSA PRIV"
             "ATE KEY-----\n";
    }
  }
}

std::string cpp_block(Rng& r) {
  std::string s = "// " + word(r) + " " + word(r) + " " + word(r) + "\nstatic Result<" + camel(r) + "> " + ident(r) +
                  "(const std::string& " + ident(r) + ") {\n";
  for (int i = 0, n = 3 + static_cast<int>(r.below(6)); i < n; ++i) {
    switch (r.below(4)) {
      case 0:
        s += "  auto " + ident(r) + " = " + ident(r) + "." + ident(r) + "(" + std::to_string(r.below(4096)) + ");\n";
        break;
      case 1:
        s += "  if (!" + ident(r) + ") return fail(\"" + word(r) + " " + word(r) + " failed: {}\", " + ident(r) +
             ");\n";
        break;
      case 2:
        s += "  for (std::size_t i = 0; i < " + ident(r) + ".size(); ++i) " + ident(r) + " += i;\n";
        break;
      default:
        s += "  log::info(\"[" + word(r) + "] " + word(r) + " {}\", " + ident(r) + ");\n";
        break;
    }
  }
  return s + "}\n\n";
}

std::string python_block(Rng& r) {
  std::string s = "def " + ident(r) + "(" + ident(r) + ", " + ident(r) + "=None):\n    \"\"\"" + word(r) + " the " +
                  word(r) + ".\"\"\"\n";
  for (int i = 0, n = 2 + static_cast<int>(r.below(5)); i < n; ++i) {
    switch (r.below(4)) {
      case 0:
        s += "    " + ident(r) + " = os.environ.get(\"" + ident(r) + "\", \"\")\n";
        break;
      case 1:
        s += "    " + ident(r) + "[\"" + word(r) + "\"] = " + ident(r) + "." + ident(r) + "()\n";
        break;
      case 2:
        s += "    if not " + ident(r) + ":\n        raise ValueError(\"" + word(r) + " missing\")\n";
        break;
      default:
        s += "    return {\"" + word(r) + "\": " + ident(r) + ", \"id\": \"" + uuid(r) + "\"}\n";
        break;
    }
  }
  return s + "\n";
}

std::string js_block(Rng& r) {
  std::string s = "export async function " + camel(r) + "(" + camel(r) + ") {\n";
  for (int i = 0, n = 2 + static_cast<int>(r.below(5)); i < n; ++i) {
    switch (r.below(4)) {
      case 0:
        s += "  const " + camel(r) + " = await fetch(`https://api.example.com/v1/" + word(r) + "/${" + camel(r) +
             "}`);\n";
        break;
      case 1:
        s += "  const { " + camel(r) + ", " + camel(r) + " } = " + camel(r) + ".data;\n";
        break;
      case 2:
        s += "  if (" + camel(r) + " === undefined) throw new Error('" + word(r) + " not found');\n";
        break;
      default:
        s += "  return " + camel(r) + ".map((x) => x." + camel(r) + " ?? " + std::to_string(r.below(100)) + ");\n";
        break;
    }
  }
  return s + "}\n\n";
}

std::string nix_block(Rng& r) {
  std::string s = "{ config, lib, pkgs, ... }:\n{\n";
  for (int i = 0, n = 3 + static_cast<int>(r.below(5)); i < n; ++i) {
    switch (r.below(4)) {
      case 0:
        s += "  services." + ident(r) + ".enable = " + (r.below(2) ? "true" : "false") + ";\n";
        break;
      case 1:
        s += "  system.defaults." + word(r) + "." + camel(r) + " = " + std::to_string(r.below(64)) + ";\n";
        break;
      case 2:
        s += "  src = pkgs.fetchurl {\n    url = \"https://example.org/" + word(r) + "-" + std::to_string(r.below(9)) +
             ".tar.gz\";\n    hash = \"sha256-" + chars(r, kB64, 43) + "=\";\n  };\n";
        break;
      default:
        s += "  environment.systemPackages = with pkgs; [ " + word(r) + " " + word(r) + " " + word(r) + " ];\n";
        break;
    }
  }
  return s + "}\n\n";
}

std::string yaml_block(Rng& r) {
  if (r.below(8) == 0) {
    std::string s = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + word(r) + "-" + word(r) + "\ndata:\n";
    for (int i = 0, n = 2 + static_cast<int>(r.below(5)); i < n; ++i)
      s += "  " + ident(r) + ": \"" + word(r) + " " + std::to_string(r.below(1000)) + "\"\n";
    return s + "---\n";
  }
  std::string s = "jobs:\n  " + word(r) + ":\n    runs-on: macos-14\n    steps:\n";
  for (int i = 0, n = 2 + static_cast<int>(r.below(4)); i < n; ++i) {
    if (r.below(3) == 0) s += "      - uses: actions/checkout@v4\n";
    else s += "      - run: nix build .#" + word(r) + " --print-build-logs\n";
  }
  if (r.below(4) == 0) s += "        env:\n          GITHUB_TOKEN: ${{ secrets.GITHUB_TOKEN }}\n";
  return s + "\n";
}

std::string json_block(Rng& r) {
  std::string s = "{\"" + camel(r) + "\": {\"id\": \"" + uuid(r) + "\", \"commit\": \"" + chars(r, kHex, 40) +
                  "\", \"" + camel(r) + "\": [";
  for (int i = 0, n = 1 + static_cast<int>(r.below(4)); i < n; ++i)
    s += (i ? ", " : "") + std::to_string(r.below(100000));
  return s + "], \"enabled\": " + (r.below(2) ? "true" : "false") + "}}\n";
}

std::string shell_block(Rng& r) {
  return "#!/bin/sh\nset -eu\n" + ident(r) + "=\"${" + ident(r) + ":-/usr/local}\"\nif [ -d \"$" + ident(r) +
         "\" ]; then\n  echo \"" + word(r) + " " + word(r) + "\" >&2\n  exec \"$@\"\nfi\n\n";
}

std::string prose_block(Rng& r) {
  std::string s;
  for (int i = 0, n = 20 + static_cast<int>(r.below(40)); i < n; ++i) s += word(r) + (r.below(8) ? " " : ". ");
  return s + "\n\n";
}

std::string mixed_source_text(std::size_t bytes) {
  Rng r{20240611};
  std::string text;
  text.reserve(bytes + 4096);
  while (text.size() < bytes) {
    switch (r.below(9)) {
      case 0:
        text += cpp_block(r);
        break;
      case 1:
        text += python_block(r);
        break;
      case 2:
        text += js_block(r);
        break;
      case 3:
        text += nix_block(r);
        break;
      case 4:
        text += yaml_block(r);
        break;
      case 5:
        text += json_block(r);
        break;
      case 6:
        text += shell_block(r);
        break;
      case 7:
        text += prose_block(r);
        break;
      default:
        text += cpp_block(r);
        break;
    }
    if (r.below(400) == 0) text += secret(r);  // about one per 100 KB
  }
  text.resize(bytes);
  return text;
}

const SecretScanner& scanner() {
  static const SecretScanner s = SecretScanner::from_toml(ravlin::secrets::secret_scanner::compiled_in_rules());
  return s;
}

const std::string& corpus(std::int64_t which) {
  static const std::string mixed = mixed_source_text(kTextBytes);
  static const std::string headers = [] {
    std::string t;
    for (const auto& [path, text] : ravlin::secrets::testing::c_headers(8 * 1024 * 1024)) t += text;
    return t.substr(0, 8 * 1024 * 1024);
  }();
  return which == 0 ? mixed : headers;
}
const char* const kCorpusNames[] = {"mixed", "c_headers"};

std::vector<std::string_view> pieces(std::string_view text, std::size_t size) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
  return out;
}

// A whole corpus as one text.
void BM_RedactWholeText(benchmark::State& state) {
  const SecretScanner& s = scanner();
  const std::string& t = corpus(state.range(0));
  state.SetLabel(kCorpusNames[state.range(0)]);
  bool changed = false;
  for (auto _ : state) {
    auto result = s.redact_string(t);
    changed = result.second;
    benchmark::DoNotOptimize(result);
  }
  state.counters["redacted"] = changed;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_RedactWholeText)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Mixed text of 10, 40 and 160 MB as one text, next to a plain copy of it.
const std::string& mixed_of(std::int64_t mb) {
  static std::map<std::int64_t, std::string> texts;
  auto& t = texts[mb];
  if (t.empty()) t = mb == 10 ? corpus(0) : mixed_source_text(static_cast<std::size_t>(mb) * 1024 * 1024);
  return t;
}

void BM_RedactWholeTextVsCopy(benchmark::State& state) {
  const SecretScanner& s = scanner();
  const std::string& t = mixed_of(state.range(0));
  std::string copy(t.size(), '\0');
  const ravlin::bench::Contender redact{"redact", [&] {
                                          auto result = s.redact_string(t);
                                          return ravlin::bench::Outcome{result.second, result.first.size()};
                                        }};
  const ravlin::bench::Contender memory{"copy", [&] {
                                          std::memcpy(copy.data(), t.data(), t.size());
                                          benchmark::DoNotOptimize(copy.data());
                                          return ravlin::bench::Outcome{true, copy.size()};
                                        }};
  ravlin::bench::time_case(state, "whole " + std::to_string(state.range(0)) + " MB", {redact, memory});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_RedactWholeTextVsCopy)
    ->Arg(10)
    ->Arg(40)
    ->Arg(160)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Real text of 10 to 160 MB as one text, next to the same text redacted in
// parts of 10 MiB. Argument 0 is 40 MB of it made valid UTF-8, with the
// documentation example of a private key in front and an end marker 30 MB
// on: the private-key rule matches all the way there.
const std::string& real_of(std::int64_t mb) {
  static std::map<std::int64_t, std::string> texts;
  auto& t = texts[mb];
  if (!t.empty()) return t;
  if (mb != 0) return t = ravlin::bench::real_text(static_cast<std::uint64_t>(mb) * 1000 * 1000);
  std::string body = ravlin::utils::to_valid_utf8(ravlin::bench::real_text(40'000'000));
  body.insert(std::min<std::size_t>(body.size(), 30'000'000),
              "\n-----END PRIV"
              "ATE KEY-----\n");
  return t = "key=\"-----BEGIN PRIV"
             "ATE KEY-----\\nXXXX\\nXXXX\\n-----END PRIV"
             "ATE KEY-----\"\n" +
             body;
}

void BM_RedactRealTextWholeVsParts(benchmark::State& state) {
  const SecretScanner& s = scanner();
  const std::string& t = real_of(state.range(0));
  const ravlin::bench::Contender whole{"whole", [&] {
                                         auto result = s.redact_string(t);
                                         return ravlin::bench::Outcome{result.second, result.first.size()};
                                       }};
  const ravlin::bench::Contender parts{"parts", [&] {
                                         std::size_t size = 0;
                                         bool changed = false;
                                         for (std::string_view part : pieces(t, 10 << 20)) {
                                           auto result = s.redact_string(part);
                                           size += result.first.size();
                                           changed = changed || result.second;
                                         }
                                         return ravlin::bench::Outcome{changed, size};
                                       }};
  const std::string name = state.range(0) == 0 ? std::string("real 40 MB, private key example")
                                               : "real " + std::to_string(state.range(0)) + " MB";
  state.SetLabel(name + " (" + std::to_string(t.size() / 1000000) + " MB)");
  ravlin::bench::time_case(state, name, {whole, parts});
  state.counters["whole_MBps"] = static_cast<double>(t.size()) / 1e6 / ravlin::bench::median_seconds(name, "whole");
  state.counters["parts_MBps"] = static_cast<double>(t.size()) / 1e6 / ravlin::bench::median_seconds(name, "parts");
  state.counters["load"] = std::stod(ravlin::bench::load_average());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_RedactRealTextWholeVsParts)
    ->Arg(10)
    ->Arg(40)
    ->Arg(80)
    ->Arg(160)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

// The same corpus as strings of 200 bytes.
void BM_Redact200ByteStrings(benchmark::State& state) {
  const SecretScanner& s = scanner();
  const std::string& t = corpus(state.range(0));
  state.SetLabel(kCorpusNames[state.range(0)]);
  const auto strings = pieces(t, 200);
  for (auto _ : state)
    for (std::string_view piece : strings) benchmark::DoNotOptimize(s.redact_string(piece));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_Redact200ByteStrings)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same corpus as records of about 4 KB (cut at line ends), the way
// tool outputs arrive.
void BM_RedactRecords(benchmark::State& state) {
  const SecretScanner& s = scanner();
  const std::string& t = corpus(state.range(0));
  state.SetLabel(kCorpusNames[state.range(0)]);
  std::vector<std::string_view> records;
  for (std::size_t at = 0; at < t.size();) {
    std::size_t end = t.find('\n', std::min(t.size(), at + 4096));
    end = end == std::string::npos ? t.size() : end + 1;
    records.push_back(std::string_view(t).substr(at, end - at));
    at = end;
  }
  for (auto _ : state)
    for (std::string_view record : records) benchmark::DoNotOptimize(s.redact_string(record));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_RedactRecords)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The plain path on the first MB of a corpus, whole and as 200-byte
// strings; "same" tells whether the fast path gave the same output there.
void BM_PlainReference(benchmark::State& state) {
  const SecretScanner& s = scanner();
  const std::string_view t = std::string_view(corpus(state.range(0))).substr(0, 1024 * 1024);
  const bool strings = state.range(1) != 0;
  state.SetLabel(std::string(kCorpusNames[state.range(0)]) + (strings ? " 200-byte strings" : " whole"));
  const auto parts = strings ? pieces(t, 200) : std::vector<std::string_view>{t};
  bool same = true;
  for (std::string_view p : parts)
    same = same && ravlin::secrets::testing::reference_redact(s, p) == s.redact_string(p);
  for (auto _ : state)
    for (std::string_view p : parts) benchmark::DoNotOptimize(ravlin::secrets::testing::reference_redact(s, p));
  state.counters["same"] = same;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_PlainReference)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Inputs built against the keyword prefilter and the engine: keywords of
// rules without a length bound repeated on one line, opening markers
// without their end, keywords packed densely, one byte repeated, the rule
// file with a letter that folds to k in every line, and assignments packed
// together at random. Each is 16 MiB; the rate is of the time on the clock
// (long texts are searched on several threads).
std::string repeated(std::string_view unit, std::string_view tail, std::size_t bytes) {
  std::string t;
  while (t.size() + unit.size() + tail.size() <= bytes) t += unit;
  return t += tail;
}

struct Adversarial {
  const char* name;
  std::string (*make)();
};
constexpr std::size_t kAdversarialBytes = 16 * 1024 * 1024;
const Adversarial kAdversarial[] = {
    {"curl then -u", [] { return repeated("curl ", " -u", kAdversarialBytes); }},
    {"curl then -u user:pass", [] { return repeated("curl ", " -u ab:cd\n", kAdversarialBytes); }},
    {"nuget add key", [] { return repeated("<add key=\"password\" value=\"", "", kAdversarialBytes); }},
    {"pem begin without end",
     [] {
       return repeated(
           "-----BEGIN PRIV"
           "ATE KEY-----",
           "", kAdversarialBytes);
     }},
    {"pem begin then end",
     [] {
       return repeated(
           "-----BEGIN PRIV"
           "ATE KEY-----\n",
           "-----END PRIV"
           "ATE KEY-----",
           kAdversarialBytes);
     }},
    {"curl header", [] { return repeated("curl -H 'Authorization: ", "", kAdversarialBytes); }},
    {"api_key=", [] { return repeated("api_key=", "", kAdversarialBytes); }},
    {"api_key=value", [] { return repeated("api_key=abcdefghijklmnop ", "", kAdversarialBytes); }},
    {"vault hvb.", [] { return repeated("hvb.", "", kAdversarialBytes); }},
    {"token", [] { return repeated("token ", "", kAdversarialBytes); }},
    {"kind: data:", [] { return repeated("kind: Secret data: ", "", kAdversarialBytes); }},
    {"rule file keywords",
     [] {
       std::string rules(ravlin::secrets::secret_scanner::compiled_in_rules());
       std::replace(rules.begin(), rules.end(), '\n', ' ');
       return repeated(rules, "", kAdversarialBytes);
     }},
    {"rule file, kelvin sign",
     [] {
       std::string rules(ravlin::secrets::secret_scanner::compiled_in_rules());
       return repeated(rules + "\u212A", "", kAdversarialBytes);
     }},
    {"rule file, kelvin sign in every line",
     [] {
       std::string rules(ravlin::secrets::secret_scanner::compiled_in_rules());
       std::string marked;
       for (char c : rules) marked += c == '\n' ? std::string("\u212A\n") : std::string(1, c);
       return repeated(marked, "", kAdversarialBytes);
     }},
    {"one token", [] { return repeated("aB3+/=_-x9Qz", "", kAdversarialBytes); }},
    {"aaaa", [] { return std::string(kAdversarialBytes, 'a'); }},
    {"jwt", [] { return repeated("eyJhbGciOiJIUzI1NiJ9.", "", kAdversarialBytes); }},
    {"assignments tangled",
     [] {
       std::mt19937_64 rng(20240611);
       return ravlin::secrets::testing::tangled_assignments(rng, kAdversarialBytes);
     }},
};

void BM_Adversarial(benchmark::State& state) {
  const SecretScanner& s = scanner();
  const Adversarial& a = kAdversarial[state.range(0)];
  const std::string t = a.make();
  state.SetLabel(a.name);
  for (auto _ : state) benchmark::DoNotOptimize(s.redact_string(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_Adversarial)
    ->DenseRange(0, static_cast<int>(std::size(kAdversarial)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A new scanner's first call next to its second, on the 10 MB mixed text:
// its expressions build their automata as the first texts need them. The
// build of each scanner is timed apart ("build_ms").
void BM_FirstCallOfANewScanner(benchmark::State& state) {
  const std::string& t = corpus(0);
  std::vector<double> build, first, second;
  for (auto _ : state) {
    state.PauseTiming();
    const auto b0 = std::chrono::steady_clock::now();
    const SecretScanner s = SecretScanner::from_toml(ravlin::secrets::secret_scanner::compiled_in_rules());
    build.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - b0).count());
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.redact_string(t));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.redact_string(t));
    const auto t2 = std::chrono::steady_clock::now();
    first.push_back(std::chrono::duration<double>(t1 - t0).count());
    second.push_back(std::chrono::duration<double>(t2 - t1).count());
    state.SetIterationTime(first.back());
  }
  const double mb = static_cast<double>(t.size()) / 1e6;
  state.counters["build_ms"] = ravlin::bench::median(build) * 1e3;
  state.counters["first_MBps"] = mb / ravlin::bench::median(first);
  state.counters["second_MBps"] = mb / ravlin::bench::median(second);
}
BENCHMARK(BM_FirstCallOfANewScanner)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Building a scanner: compiling and analysing every rule.
void BM_BuildScanner(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(SecretScanner::from_toml(ravlin::secrets::secret_scanner::compiled_in_rules()));
}
BENCHMARK(BM_BuildScanner)->Unit(benchmark::kMillisecond);

}  // namespace
