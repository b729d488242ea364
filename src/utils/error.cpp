#include "utils/error.hpp"

#include "os/sys.hpp"
#include "utils/text.hpp"

namespace ravlin {

std::string os_error_text(int err) {
  char buf[256];
  return fmt::format("{} (os error {})", os::error_description(err, buf, sizeof buf), err);
}

Error Error::from_errno(std::string_view what, int err) {
  if (what.empty()) return Error(os_error_text(err));
  return Error(fmt::format("{}: {}", what, os_error_text(err)));
}

Error&& Error::add_sentence(std::string_view sentence) && {
  chain_.back() = utils::with_sentence(chain_.back(), sentence);
  return std::move(*this);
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
