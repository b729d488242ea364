/*
 * Answers questions about URLs and builds normalized forms of them with libcurl's URL parser.
 * parse makes a fresh handle for each call and part copies single pieces out of it, so no state is
 * shared. origin and without_query first pass the handle through lower_host, so that differently
 * written hosts give equal text.
 */
#include "http_client/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "os/sys.hpp"
#include "utils/text.hpp"

namespace ravlin::http_client::url {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

#ifdef CURLU_PUNYCODE
// Gives international host names in their ASCII "xn--" form where the libcurl headers offer the
// flag.
constexpr unsigned kHostFlags = CURLU_PUNYCODE;
#else
constexpr unsigned kHostFlags = 0;
#endif

// No default scheme is assumed, so "example.com/x" fails; schemes unknown to libcurl are accepted.
Result<UrlHandle> parse(std::string_view text) {
  UrlHandle u(curl_url());
  if (!u) return fail("out of memory");
  const std::string owned(text);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail("{}", curl_url_strerror(rc));
  return u;
}

// An absent part and a failed read both give nothing. curl allocates the text, so it is copied and
// released here.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// Puts the host back in lower case, as a browser writes it.
Result<std::string> lower_host(CURLU* u) {
  auto host = part(u, CURLUPART_HOST, kHostFlags);
  if (!host || host->empty()) return fail("No host part in the URL");
  const std::string lowered = utils::ascii_lowercase(*host);
  // Written back into the handle because without_query reads the whole URL from it afterwards.
  curl_url_set(u, CURLUPART_HOST, lowered.c_str(), 0);
  return lowered;
}

}  // namespace

std::optional<Parts> parts(std::string_view text) {
  auto u = parse(text);
  if (!u) return std::nullopt;
  Parts out;
  out.scheme = part(u->get(), CURLUPART_SCHEME, 0).value_or("");
  out.user = part(u->get(), CURLUPART_USER, CURLU_URLDECODE).value_or("");
  out.host = part(u->get(), CURLUPART_HOST, 0).value_or("");
  out.port = part(u->get(), CURLUPART_PORT, 0);
  out.path = part(u->get(), CURLUPART_PATH, 0).value_or("/");
  return out;
}

bool is_https_or_loopback(std::string_view text) {
  const auto p = parts(text);
  if (!p) return false;
  if (p->scheme == "https") return true;
  if (p->scheme != "http") return false;
  const std::string host = utils::ascii_lowercase(p->host);
  if (host == "localhost" || host == "[::1]") return true;
  const auto address = os::parse_ipv4(host);
  return address && (*address >> 24) == 127;
}

Result<std::string> origin(std::string_view text) {
  UrlHandle u = TRY(parse(text));
  const std::string host = TRY(lower_host(u.get()));
  const std::string scheme = part(u.get(), CURLUPART_SCHEME, 0).value_or("");
  std::string out = scheme + "://" + host;
  if (auto port = part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) out += ":" + *port;
  return out;
}

// Only the query is removed; a fragment stays.
std::optional<std::string> without_query(std::string_view text) {
  auto u = parse(text);
  if (!u) return std::nullopt;
  if (!lower_host(u->get())) return std::nullopt;
  curl_url_set(u->get(), CURLUPART_QUERY, nullptr, 0);
  return part(u->get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT | kHostFlags);
}

std::string encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a UTF-8 "é" becomes "%C3%A9" and a blank "%20". The bytes must be
  // unsigned, or c >> 4 could give a negative index.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace ravlin::http_client::url
