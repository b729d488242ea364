/*
 * Turns system error numbers into errors and reads or edits an error's chain and payloads. The
 * chain is stored root first, so the readers walk it backwards to put the outermost message first.
 */
#include "utils/error.hpp"

#include "os/sys.hpp"
#include "utils/text.hpp"

namespace ravlin {

std::string os_error_text(int err) {
  char buf[256];
  return fmt::format("{} (os error {})", os::error_description(err, buf, sizeof buf), err);
}

Error Error::from_errno(std::string_view what, int err) {
  Error error(what.empty() ? os_error_text(err) : fmt::format("{}: {}", what, os_error_text(err)));
  return std::move(error).with_payload(OsError{std::string(what), err});
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  out.reserve(chain_.size());
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) out.push_back(it->text);
  return out;
}

Error&& Error::add_sentence(std::string_view sentence) && {
  chain_.back().text = utils::with_sentence(chain_.back().text, sentence);
  return std::move(*this);
}

// Each link's mark decides about the link under it, even when its own text was skipped. With the
// root "disk full", then "Save failed (disk full)" marked Message, then "Export failed" on top,
// the result is "Export failed: Save failed (disk full)".
std::string Error::full_message() const {
  std::string out;
  bool quoted = false;  // the link above reads this one's text
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!quoted) {
      if (!out.empty()) out += ": ";
      out += it->text;
    }
    if (it->quotes == Quotes::Chain) break;
    quoted = it->quotes == Quotes::Message;
  }
  return out;
}

// Replacing in place keeps the payloads' order, which matters because comparing two errors
// compares these lists position by position.
void Error::set_payload(Payload payload) {
  for (Payload& p : payloads_) {
    if (*p.type == *payload.type) {
      p = std::move(payload);
      return;
    }
  }
  payloads_.push_back(std::move(payload));
}

}  // namespace ravlin
