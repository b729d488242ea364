// PLATFORM LAYER: release versions (see version.hpp).
#include "platform/updater/version.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "utils/text.hpp"

namespace ravlin::platform::updater {

namespace {

// Parses version text into a Version and orders two of them. parse_version() peels the text from
// the outside in: the leading "v", the build metadata, the pre-release, then the three numbers.
// The comparison relies on what parsing let through, above all that numeric identifiers have no
// leading zeros, so a Version filled in by hand must keep to that as well.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Takes "0" but not "01" or an empty string. A value beyond 64 bits, such as 18446744073709551616,
// makes from_chars report an error and gives nothing instead of wrapping round.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  if (pre_release.empty() || other.pre_release.empty()) {
    // False sorts before true, so the side that has a pre-release is the smaller: 1.0.0-rc against
    // 1.0.0 compares false with true and gives less.
    return pre_release.empty() <=> other.pre_release.empty();
  }
  const std::size_t n = std::min(pre_release.size(), other.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& a = pre_release[i];
    const std::string& b = other.pre_release[i];
    const bool a_num = all_digits(a);
    const bool b_num = all_digits(b);
    if (a_num && b_num) {
      if (auto c = a.size() <=> b.size(); c != 0) return c;  // no leading zeros: longer is larger
      // At equal length, text order of digits is number order. "9" against "10" was already
      // settled by length, where plain text order would have put "10" first.
      if (auto c = a.compare(b) <=> 0; c != 0) return c;
    } else if (a_num != b_num) {
      return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a.compare(b) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal here, so alpha comes before alpha.1.
  return pre_release.size() <=> other.pre_release.size();
}

// "v1.2.3-rc.1+b.5" loses the "v", then "b.5" is checked and dropped, "rc" and "1" become the
// pre-release, and "1.2.3" gives the numbers.
Result<Version> parse_version(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  // Cut off before the search for "-", since metadata may hold dashes itself: in "1.0.0+a-b" there
  // is no pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : utils::split(rest.substr(plus + 1), '.')) {
      if (!identifier_chars(id)) return fail("'{}' is not a version: invalid build metadata", text);
    }
    rest = rest.substr(0, plus);
  }
  Version version;
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : utils::split(rest.substr(dash + 1), '.')) {
      // A numeric identifier must also pass number(), so "rc.01" is refused, while metadata such
      // as "+001" is accepted.
      if (!identifier_chars(id) || (all_digits(id) && !number(id))) {
        return fail("'{}' is not a version: invalid pre-release", text);
      }
      version.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto numbers = utils::split(rest, '.');
  if (numbers.size() != 3) return fail("'{}' is not a version (expected MAJOR.MINOR.PATCH)", text);
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = number(numbers[i]);
    if (!value) return fail("'{}' is not a version (expected MAJOR.MINOR.PATCH)", text);
    *fields[i] = *value;
  }
  return version;
}

}  // namespace ravlin::platform::updater
