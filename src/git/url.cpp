/*
 * Splits URL text into parts and strips credentials through libcurl's URL handles, and recognises
 * loopback hosts. parse and without_credentials both start from parse_handle, which settles what
 * counts as a URL, and read results back through part, which copies libcurl's strings and frees
 * them.
 */
#include "git/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "os/sys.hpp"

namespace ravlin::git::url {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

// Parses the text as a URL of any scheme; null when it is not one.
UrlHandle parse_handle(std::string_view text) {
  // libcurl reads a C string: a text holding a NUL byte is not a URL.
  if (text.empty() || text.find('\0') != std::string_view::npos) return nullptr;
  UrlHandle u(curl_url());
  if (!u) return nullptr;
  const std::string owned(text);
  // The flag admits schemes this libcurl cannot transfer. No scheme-guessing flag is given, so
  // text without a scheme fails.
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return u;
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, whatever the locale; bytes of multi-byte characters pass through
    // untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<ParsedUrl> parse(std::string_view text) {
  UrlHandle u = parse_handle(text);
  if (!u) return std::nullopt;
  ParsedUrl parsed;
  parsed.scheme = lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
  parsed.host = part(u.get(), CURLUPART_HOST).value_or("");
  // Stays nullopt when the text names no port, since libcurl is not asked for the scheme's
  // default.
  parsed.port = part(u.get(), CURLUPART_PORT);
  parsed.path = part(u.get(), CURLUPART_PATH).value_or("/");
  parsed.has_user = part(u.get(), CURLUPART_USER).has_value();
  parsed.has_password = part(u.get(), CURLUPART_PASSWORD).has_value();
  return parsed;
}

std::optional<std::string> without_credentials(std::string_view text) {
  UrlHandle u = parse_handle(text);
  if (!u) return std::nullopt;
  // A null value clears a part. Login options go too, as they sit beside the user name and
  // password.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  return part(u.get(), CURLUPART_URL);
}

bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  const auto address = os::parse_ipv4(h);
  return address && (*address >> 24) == 127;
}

}  // namespace ravlin::git::url
