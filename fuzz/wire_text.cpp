// The wire's JSON text reader on any bytes: the generic parser in both key
// modes and the direct record reader, with what they accept written and read
// back unchanged.
//
// The first byte chooses what is read; the rest is the text.

#include "check.hpp"
#include "privileged_helper/protocol.hpp"
#include "shared_types/core.hpp"
#include "shared_types/evolve_event.hpp"
#include "shared_types/prefs.hpp"
#include "wire/codec.hpp"
#include "wire/json.hpp"

using namespace ravlin;

namespace {

// Round trips hold for text whose strings are valid UTF-8 (the writer
// replaces anything else).
template <typename T>
void read_record(std::string_view text, bool valid_utf8) {
  auto direct = wire::from_text<T>(text);
  (void)wire::from_input_text<T>(text);
  if (!direct || !valid_utf8) return;
  auto again = wire::from_text<T>(wire::to_text(*direct));
  fuzz::check(again.has_value(), "a record read from text does not read back from its own text");
  fuzz::check(*again == *direct, "a record read back from its own text differs");
  auto sorted = wire::from_value<T>(wire::to_value(*direct));
  fuzz::check(sorted.has_value() && *sorted == *direct, "a record does not read back from its own value");
}

void read_generic(std::string_view text, bool valid_utf8) {
  auto later_wins = wire::parse(text);
  auto unique = wire::parse(text, wire::Keys::Unique);
  // A text without repeated keys reads the same either way.
  if (unique) fuzz::check(later_wins.has_value() && *later_wins == *unique, "unique keys read differently");
  if (!later_wins) return;
  for (const auto style : {wire::Style::Compact, wire::Style::Pretty}) {
    const std::string written = wire::dump(*later_wins, style);
    fuzz::check(wire::is_valid_utf8(written), "written JSON is not valid UTF-8");
    auto back = wire::parse(written, wire::Keys::Unique);
    fuzz::check(back.has_value(), "written JSON does not parse");
    if (valid_utf8) fuzz::check(*back == *later_wins, "written JSON reads back differently");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  const bool valid_utf8 = wire::is_valid_utf8(text);
  switch (data[0] % 6) {
    case 0:
      read_generic(text, valid_utf8);
      break;
    case 1:
      read_record<shared_types::EvolveEvent>(text, valid_utf8);
      break;
    case 2:
      read_record<shared_types::UiPrefsUpdate>(text, valid_utf8);
      break;
    case 3:
      read_record<shared_types::GlobalPreferences>(text, valid_utf8);
      break;
    case 4:
      read_record<shared_types::ImportConfigResult>(text, valid_utf8);
      break;
    case 5:
      read_record<privileged_helper::protocol::HelperRequest>(text, valid_utf8);
      break;
  }
  return 0;
}
