#pragma once
// Signing of the sync server's requests: an HMAC-SHA256 over the method, the
// path, the time and the digest of the body, sent in the "Authorization"
// header as
//   RAVLIN-HMAC keyId=<key id>,ts=<unix seconds>,sig=<hex signature>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ravlin::sync::signing {

inline constexpr std::string_view kScheme = "RAVLIN-HMAC";

// Whole seconds since the Unix epoch; 0 for a time before it.
std::int64_t unix_timestamp(std::chrono::system_clock::time_point now);

// The method in upper case, the path, the time stamp and the lowercase hex
// SHA-256 of the body, joined by line feeds (no line feed at the end).
std::string string_to_sign(std::string_view method, std::string_view path, std::int64_t timestamp,
                           std::string_view body);

// Lowercase hex HMAC-SHA256 of the message, keyed with the bytes of `key` as
// they are (a key longer than the hash's block is hashed first, as HMAC
// prescribes).
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// The "Authorization" value for one request.
std::string authorization_header(std::string_view key_id, std::string_view secret, std::string_view method,
                                 std::string_view path, std::int64_t timestamp, std::string_view body);

}  // namespace ravlin::sync::signing
