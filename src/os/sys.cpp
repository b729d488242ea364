// PLATFORM LAYER: see sys.hpp.
#if defined(__APPLE__)
#define __STDC_WANT_LIB_EXT1__ 1  // memset_s
#endif

#include "os/sys.hpp"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ravlin::os {

// Use the returned pointer, not the buffer, and keep the buffer alive as long as the text is read,
// since the pointer may lead into it.
const char* error_description(int error, char* buffer, std::size_t size) {
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU form gives a pointer that may or may not be the buffer.
  return ::strerror_r(error, buffer, size);
#else
  if (::strerror_r(error, buffer, size) != 0) std::snprintf(buffer, size, "Unknown error %d", error);
  return buffer;
#endif
}

void wipe(void* data, std::size_t size) {
  // With nothing to wipe, the pointer is not passed on, so it may be null.
  if (size == 0) return;
#if defined(__APPLE__)
  (void)::memset_s(data, size, 0, size);
#else
  ::explicit_bzero(data, size);
#endif
}

// On failure the front of the buffer may already be filled, so its contents count only when the
// call succeeds.
Result<void> fill_random(void* data, std::size_t size) {
  auto* at = static_cast<unsigned char*>(data);
  while (size > 0) {
#if defined(__APPLE__)
    // getentropy gives at most 256 bytes a call.
    const std::size_t chunk = size < 256 ? size : 256;
    // On macOS a request for 600 bytes takes three calls: 256, 256 and 88.
    if (::getentropy(at, chunk) != 0) return last_error();
    const std::size_t got = chunk;
#else
    const ssize_t n = ::getrandom(at, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // getrandom may return fewer bytes than asked, so the loop advances by what came, not by what
    // was requested.
    const auto got = static_cast<std::size_t>(n);
#endif
    at += got;
    size -= got;
  }
  return {};
}

int compare_ignoring_case(const char* a, const char* b) { return ::strcasecmp(a, b); }

std::tm local_time(std::time_t time) {
  std::tm local{};
  ::localtime_r(&time, &local);
  return local;
}

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  in_addr address{};
  // inet_pton answers 1 only for a full dotted address; shortened forms such as "127.1" give
  // nothing.
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

std::vector<std::string> realpath_arguments(const std::string& path) {
#if defined(__linux__)
  return {"-e", path};
#else
  return {path};
#endif
}

}  // namespace ravlin::os
