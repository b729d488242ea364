/*
 * Turns HTTP replies and server addresses into success or error values; nothing is stored between
 * calls.
 */
#include "sync/transport.hpp"

#include "git/auth.hpp"
#include "http_client/log_url.hpp"
#include "http_client/status.hpp"
#include "utils/text.hpp"

namespace ravlin::sync::transport {

Result<http_client::Response> error_for_status(http_client::Response response) {
  if (response.is_success()) return response;
  const std::string status = http_client::status_text(response.status);
  // Trimmed before the emptiness test, so a reply holding only white space gives the short message
  // and no dangling colon.
  const std::string_view body = utils::trim_unicode(response.body);
  if (body.empty()) return fail("server returned {}", status);
  return fail("server returned {}: {}", status, utils::to_valid_utf8(body));
}

Result<void> require_secure(std::string_view url) {
  if (git::auth::is_token_safe_url(url)) return {};
  return fail(
      "refusing to send account credentials to {}: the address must use https (plain http only to this "
      "machine)",
      http_client::url_for_log(url));
}

}  // namespace ravlin::sync::transport
