#include "utils/error.hpp"

#include <cstring>

namespace ravlin {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

Error Error::from_errno(std::string_view what, int err) {
  if (what.empty()) return Error(os_error_text(err));
  return Error(fmt::format("{}: {}", what, os_error_text(err)));
}

std::string Error::full_message() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace ravlin
