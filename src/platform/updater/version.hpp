#pragma once
// PLATFORM LAYER: release versions as the self-updater compares them:
// semantic versions "MAJOR.MINOR.PATCH", an optional pre-release after "-"
// (dot-separated identifiers) and optional build metadata after "+", which
// takes no part in the order. A leading "v" is allowed.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace ravlin::platform::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;

  // Precedence: the numbers in turn; a pre-release comes before its release;
  // pre-release identifiers compare one by one, numeric ones as numbers and
  // below alphanumeric ones, and a longer list wins when all else is equal.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// Fails with "'<text>' is not a version (expected MAJOR.MINOR.PATCH)" or a
// message naming the part that is wrong.
Result<Version> parse_version(std::string_view text);

}  // namespace ravlin::platform::updater
