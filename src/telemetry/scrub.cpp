#include "telemetry/scrub.hpp"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "http_client/url.hpp"

namespace ravlin::telemetry::scrub {

namespace {

struct TextPattern {
  std::unique_ptr<RE2> re;
  std::string replacement;  // RE2 rewrite text
};

RE2::Options options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

const RE2& sensitive_key() {
  static const RE2 re(std::string(SENSITIVE_KEY_PATTERN), options());
  return re;
}

const RE2& app_content_key() {
  static const RE2 re(std::string(APP_CONTENT_KEY_PATTERN), options());
  return re;
}

const std::array<TextPattern, 8>& text_patterns() {
  static const std::array<TextPattern, 8> patterns = [] {
    auto p = [](std::string_view re, std::string_view replacement) {
      return TextPattern{std::make_unique<RE2>(std::string(re), options()), std::string(replacement)};
    };
    return std::array<TextPattern, 8>{
        // e-mail addresses
        p(R"((?i)[a-z0-9._%+\-]+@[a-z0-9.\-]+\.[a-z]{2,})", "[REDACTED]"),
        // bearer credentials: the word and the token together
        p(R"((?i)\bBearer\s+[A-Za-z0-9\-._~+/]+=*)", "[REDACTED]"),
        // GitHub tokens: personal, OAuth, user-to-server, server-to-server, refresh
        p(R"((?i)\bgh[pousr]_[A-Za-z0-9]{20,}\b)", "[REDACTED]"),
        // OpenAI secret keys
        p(R"(\bsk-[A-Za-z0-9]{20,}\b)", "[REDACTED]"),
        // Anthropic API keys
        p(R"((?i)\bsk-ant-[A-Za-z0-9_\-]{20,}\b)", "[REDACTED]"),
        // private-key blocks, across lines, to the nearest end marker
        p(R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----)", "[REDACTED]"),
        // home folder names
        p(R"(/Users/[^/\s'"`]+)", "/Users/[REDACTED_USER]"),
        // secret assignments: the key as written, " = ", the marker
        p(R"((?i)\b(password|passwd|token|secret|apikey|api-key|api_key|privatekey|private-key|private_key)\s*=\s*(?:".*?"|'.*?'|[^\s;]+))",
          R"(\1 = [REDACTED])"),
    };
  }();
  return patterns;
}

bool matches(const RE2& re, std::string_view key) { return RE2::PartialMatch(key, re); }

}  // namespace

std::string sanitize_string(std::string_view text) {
  std::string out(text);
  for (const auto& pattern : text_patterns()) RE2::GlobalReplace(&out, *pattern.re, pattern.replacement);
  if (out.starts_with("http://") || out.starts_with("https://")) {
    if (auto stripped = http_client::url::without_query(out)) return std::move(*stripped);
  }
  return out;
}

wire::Value sanitize_value(const wire::Value& value, std::string_view key) {
  if (matches(sensitive_key(), key)) return wire::Value(std::string(kRedacted));
  if (matches(app_content_key(), key)) {
    if ((value.is_string() && !value.get_ref<const std::string&>().empty()) || value.is_array() || value.is_object()) {
      return wire::Value(std::string(kRedactedAppContent));
    }
    return value;
  }
  if (value.is_object()) {
    wire::Value out = wire::Value::object();
    for (const auto& [member, inner] : value.items()) out[member] = sanitize_value(inner, member);
    return out;
  }
  if (value.is_array()) {
    wire::Value out = wire::Value::array();
    for (const auto& element : value) out.push_back(sanitize_value(element, ""));
    return out;
  }
  if (value.is_string()) return wire::Value(sanitize_string(value.get_ref<const std::string&>()));
  return value;
}

}  // namespace ravlin::telemetry::scrub
