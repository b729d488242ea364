#pragma once
// Random identifiers from the system's cryptographic random source.

#include <string>

namespace ravlin::utils {

// A new random (version 4) UUID in its hyphenated lower-case text form,
// "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx" with N one of 8, 9, a, b.
std::string uuid_v4();

}  // namespace ravlin::utils
