/*
 * Turns a URL into its log text: libcurl's URL parser takes it apart, the login parts are cleared,
 * the query is rewritten, and curl puts the URL together again. url_for_log drives this;
 * redact_query walks the parameters and asks is_sensitive_query_name, by decoded name, whether a
 * value is replaced. Text that curl cannot parse or rebuild goes through strip_userinfo_by_hand
 * instead.
 */
#include "http_client/log_url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "utils/text.hpp"

namespace ravlin::http_client {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A '%' without two hex digits after it is copied as it stands, so decoding cannot fail. "%74oken"
// gives "token", and '+' gives a blank, as in form data.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && utils::hex_digit_value(s[i + 1]) >= 0 &&
        utils::hex_digit_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(utils::hex_digit_value(s[i + 1]) * 16 + utils::hex_digit_value(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits the raw query before decoding, so an encoded "%26" does not act as a separator. Names are
// decoded only for the test and copied as written: "a=1&%63ode=x" becomes "a=1&%63ode=REDACTED".
std::string redact_query(std::string_view query) {
  std::string out;
  std::size_t pos = 0;
  // The <= gives a trailing '&' one last empty pair, which keeps that '&' in the output.
  while (pos <= query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(pos, end - pos);
    const std::size_t eq = pair.find('=');
    if (pos > 0) out.push_back('&');
    if (eq != std::string_view::npos && is_sensitive_query_name(percent_decode(pair.substr(0, eq)))) {
      out.append(pair.substr(0, eq + 1));
      out.append("REDACTED");
    } else {
      out.append(pair);
    }
    pos = end + 1;
  }
  return out;
}

// For text that curl cannot parse: drop "user:pass@" after the scheme.
std::string strip_userinfo_by_hand(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t host_start = scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#", host_start);
  const std::string_view authority = url.substr(
      host_start, authority_end == std::string_view::npos ? std::string_view::npos : authority_end - host_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(url.substr(host_start + at + 1));
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

bool is_sensitive_query_name(std::string_view name) {
  const std::string n = lower(name);
  // These match whole names only; as parts, "key" would also hit "monkey" and "state" would hit
  // "estate".
  static constexpr std::array<std::string_view, 9> kExact{"code",    "state",     "key",  "sig", "signature",
                                                          "session", "sessionid", "auth", "jwt"};
  for (auto e : kExact)
    if (n == e) return true;
  static constexpr std::array<std::string_view, 9> kParts{"token",   "secret",  "password",   "passwd",   "apikey",
                                                          "api_key", "api-key", "credential", "signature"};
  for (auto p : kParts)
    if (n.find(p) != std::string::npos) return true;
  // OAuth and device-flow codes: "device_code", "user_code", "auth-code".
  return n.ends_with("_code") || n.ends_with("-code");
}

std::string url_for_log(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return strip_userinfo_by_hand(url);
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return strip_userinfo_by_hand(url);
  }
  // Setting a part to null removes it from the handle, so the URL built below comes out without
  // it.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  char* query = nullptr;
  if (curl_url_get(u.get(), CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) {
    const std::string redacted = redact_query(query);
    curl_free(query);
    curl_url_set(u.get(), CURLUPART_QUERY, redacted.c_str(), 0);
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, CURLU_NO_DEFAULT_PORT) != CURLUE_OK || !out) {
    return strip_userinfo_by_hand(url);
  }
  std::string result(out);
  curl_free(out);
  return result;
}

}  // namespace ravlin::http_client
