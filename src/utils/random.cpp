#include "utils/random.hpp"

#include <array>
#include <random>

#include "os/sys.hpp"

namespace ravlin::utils {

std::string uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (!os::fill_random(bytes.data(), bytes.size())) {
    // The system source failed (practically never): the standard library's
    // own source still gives distinct identifiers.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

Result<std::string> random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // A secret must come from the cryptographic source or not at all.
  if (!os::fill_random(raw.data(), bytes)) {
    return fail("the system's random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace ravlin::utils
