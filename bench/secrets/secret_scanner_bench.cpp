// Redaction throughput of the secret scanner with the full default rule set
// over 10 MB of mixed source text: C++, Python, JavaScript, Nix, YAML, JSON,
// shell and prose, with hashes, UUIDs, base64 blobs and URLs, and now and
// then a synthetic secret. The text is generated from a fixed seed, so every
// run measures the same bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "secrets/secret_scanner.hpp"

namespace {

using ravlin::secrets::secret_scanner::SecretScanner;

constexpr std::size_t kTextBytes = 10 * 1024 * 1024;

// SplitMix64: the same numbers on every platform and library.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) { return items[below(N)]; }
};

const char* const kWords[] = {
    "config", "value", "result", "index", "buffer", "client", "server", "request", "response", "handler",
    "session", "user", "account", "path", "file", "data", "items", "count", "offset", "limit", "state", "error",
    "message", "status", "options", "settings", "cache", "module", "package", "service", "daemon", "system", "host",
    "port", "timeout", "retry", "enable", "homebrew", "darwin", "nixpkgs", "flake", "overlay", "profile", "launchd",
    "defaults", "dock", "finder", "window", "render", "parse", "stream", "queue", "worker", "event", "node", "tree",
    "list", "map", "name", "version"};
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
    case 0: return "aws_access_key_id = AK" "IA" + chars(r, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16) + "\n";
    case 1: return "export GITHUB_TOKEN=gh" "p_" + chars(r, kAlnum, 36) + "\n";
    case 2: return "SLACK_BOT=xo" "xb-" + chars(r, "0123456789", 12) + "-" + chars(r, "0123456789", 12) + "-" +
                   chars(r, kAlnum, 24) + "\n";
    case 3: return "  api_key = \"" + chars(r, kAlnum, 24) + "\"\n";
    case 4: return "OPENAI_API_KEY=\"sk-" + chars(r, kAlnum, 20) + "T3Blbk" "FJ" + chars(r, kAlnum, 20) + "\"\n";
    default: {
      std::string s = "-----BEGIN RSA PRIV" "ATE KEY-----\n";
      for (int i = 0; i < 6; ++i) s += chars(r, kB64, 64) + "\n";
      return s + "-----END RSA PRIV" "ATE KEY-----\n";
    }
  }
}

std::string cpp_block(Rng& r) {
  std::string s = "// " + word(r) + " " + word(r) + " " + word(r) + "\nstatic Result<" + camel(r) + "> " + ident(r) +
                  "(const std::string& " + ident(r) + ") {\n";
  for (int i = 0, n = 3 + static_cast<int>(r.below(6)); i < n; ++i) {
    switch (r.below(4)) {
      case 0: s += "  auto " + ident(r) + " = " + ident(r) + "." + ident(r) + "(" + std::to_string(r.below(4096)) + ");\n"; break;
      case 1: s += "  if (!" + ident(r) + ") return fail(\"" + word(r) + " " + word(r) + " failed: {}\", " + ident(r) + ");\n"; break;
      case 2: s += "  for (std::size_t i = 0; i < " + ident(r) + ".size(); ++i) " + ident(r) + " += i;\n"; break;
      default: s += "  log::info(\"[" + word(r) + "] " + word(r) + " {}\", " + ident(r) + ");\n"; break;
    }
  }
  return s + "}\n\n";
}

std::string python_block(Rng& r) {
  std::string s = "def " + ident(r) + "(" + ident(r) + ", " + ident(r) + "=None):\n    \"\"\"" + word(r) + " the " +
                  word(r) + ".\"\"\"\n";
  for (int i = 0, n = 2 + static_cast<int>(r.below(5)); i < n; ++i) {
    switch (r.below(4)) {
      case 0: s += "    " + ident(r) + " = os.environ.get(\"" + ident(r) + "\", \"\")\n"; break;
      case 1: s += "    " + ident(r) + "[\"" + word(r) + "\"] = " + ident(r) + "." + ident(r) + "()\n"; break;
      case 2: s += "    if not " + ident(r) + ":\n        raise ValueError(\"" + word(r) + " missing\")\n"; break;
      default: s += "    return {\"" + word(r) + "\": " + ident(r) + ", \"id\": \"" + uuid(r) + "\"}\n"; break;
    }
  }
  return s + "\n";
}

std::string js_block(Rng& r) {
  std::string s = "export async function " + camel(r) + "(" + camel(r) + ") {\n";
  for (int i = 0, n = 2 + static_cast<int>(r.below(5)); i < n; ++i) {
    switch (r.below(4)) {
      case 0: s += "  const " + camel(r) + " = await fetch(`https://api.example.com/v1/" + word(r) + "/${" + camel(r) + "}`);\n"; break;
      case 1: s += "  const { " + camel(r) + ", " + camel(r) + " } = " + camel(r) + ".data;\n"; break;
      case 2: s += "  if (" + camel(r) + " === undefined) throw new Error('" + word(r) + " not found');\n"; break;
      default: s += "  return " + camel(r) + ".map((x) => x." + camel(r) + " ?? " + std::to_string(r.below(100)) + ");\n"; break;
    }
  }
  return s + "}\n\n";
}

std::string nix_block(Rng& r) {
  std::string s = "{ config, lib, pkgs, ... }:\n{\n";
  for (int i = 0, n = 3 + static_cast<int>(r.below(5)); i < n; ++i) {
    switch (r.below(4)) {
      case 0: s += "  services." + ident(r) + ".enable = " + (r.below(2) ? "true" : "false") + ";\n"; break;
      case 1: s += "  system.defaults." + word(r) + "." + camel(r) + " = " + std::to_string(r.below(64)) + ";\n"; break;
      case 2: s += "  src = pkgs.fetchurl {\n    url = \"https://example.org/" + word(r) + "-" + std::to_string(r.below(9)) +
                   ".tar.gz\";\n    hash = \"sha256-" + chars(r, kB64, 43) + "=\";\n  };\n"; break;
      default: s += "  environment.systemPackages = with pkgs; [ " + word(r) + " " + word(r) + " " + word(r) + " ];\n"; break;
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
  for (int i = 0, n = 1 + static_cast<int>(r.below(4)); i < n; ++i) s += (i ? ", " : "") + std::to_string(r.below(100000));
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
      case 0: text += cpp_block(r); break;
      case 1: text += python_block(r); break;
      case 2: text += js_block(r); break;
      case 3: text += nix_block(r); break;
      case 4: text += yaml_block(r); break;
      case 5: text += json_block(r); break;
      case 6: text += shell_block(r); break;
      case 7: text += prose_block(r); break;
      default: text += cpp_block(r); break;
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

const std::string& text() {
  static const std::string t = mixed_source_text(kTextBytes);
  return t;
}

// The whole 10 MB as one text.
void BM_RedactWholeText(benchmark::State& state) {
  const SecretScanner& s = scanner();
  const std::string& t = text();
  bool changed = false;
  for (auto _ : state) {
    auto result = s.redact_string(t);
    changed = result.second;
    benchmark::DoNotOptimize(result);
  }
  state.counters["redacted"] = changed;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_RedactWholeText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same 10 MB as records of about 4 KB (cut at line ends), the way
// transcript records and tool outputs arrive.
void BM_RedactRecords(benchmark::State& state) {
  const SecretScanner& s = scanner();
  const std::string& t = text();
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
BENCHMARK(BM_RedactRecords)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Building a scanner: compiling and analysing every rule.
void BM_BuildScanner(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(SecretScanner::from_toml(ravlin::secrets::secret_scanner::compiled_in_rules()));
}
BENCHMARK(BM_BuildScanner)->Unit(benchmark::kMillisecond);

}  // namespace
