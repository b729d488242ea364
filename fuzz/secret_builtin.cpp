// Secret redaction with the built-in rules on any text: text that comes back
// unchanged is reported unchanged, and redacting never fails.

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "secrets/secret_scanner.hpp"

using ravlin::secrets::secret_scanner::compiled_in_rules;
using ravlin::secrets::secret_scanner::SecretScanner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SecretScanner scanner = SecretScanner::from_toml(compiled_in_rules());
  const std::string_view text = ravlin::fuzz::text_of(data, size);
  const auto [out, changed] = scanner.redact_string(text);
  if (!changed) ravlin::fuzz::check(out == text, "text reported unchanged was changed");
  // The same text inside a JSON value comes out the same way.
  nlohmann::json value = nlohmann::json::array({std::string(text)});
  bool value_changed = false;
  scanner.recursive_redact(value, value_changed);
  ravlin::fuzz::check(value_changed == changed, "a JSON string redacts unlike the same text");
  ravlin::fuzz::check(value[0].get_ref<const std::string&>() == out, "a JSON string redacts unlike the same text");
  return 0;
}
