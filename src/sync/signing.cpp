/*
 * Turns one request into its authorization value. authorization_header has string_to_sign join the
 * request's parts, signs that text with hmac_sha256_hex and formats the outcome. No state is kept,
 * and the time is passed in, so equal inputs give equal headers.
 */
#include "sync/signing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace ravlin::sync::signing {

std::int64_t unix_timestamp(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock set before the epoch gives 0, so the signed time is not negative.
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::string string_to_sign(std::string_view method, std::string_view path, std::int64_t timestamp,
                           std::string_view body) {
  std::string upper(method);
  // Changes ASCII letters only, independent of the locale.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return fmt::format("{}\n{}\n{}\n{}", upper, path, timestamp, utils::sha256_hex(body));
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty key is still a key: HMAC pads it with zeros.
  static const unsigned char kEmpty = 0;
  const void* key_bytes = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xAB becomes "ab".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

std::string authorization_header(std::string_view key_id, std::string_view secret, std::string_view method,
                                 std::string_view path, std::int64_t timestamp, std::string_view body) {
  // The time signed here must be the one sent as `ts`, and `body` the exact bytes sent, or the
  // signature will not match.
  const std::string signature = hmac_sha256_hex(secret, string_to_sign(method, path, timestamp, body));
  return fmt::format("{} keyId={},ts={},sig={}", kScheme, key_id, timestamp, signature);
}

}  // namespace ravlin::sync::signing
