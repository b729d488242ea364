#pragma once
// Random identifiers from the system's cryptographic random source.

#include <cstddef>
#include <string>

#include "utils/error.hpp"

namespace ravlin::utils {

// A new random (version 4) UUID in its hyphenated lower-case text form,
// "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx" with N one of 8, 9, a, b.
std::string uuid_v4();

// `bytes` random bytes in lower-case hexadecimal (two digits a byte), for
// secrets such as per-launch access tokens. Fails only when the system's
// random source fails.
Result<std::string> random_hex(std::size_t bytes);

}  // namespace ravlin::utils
