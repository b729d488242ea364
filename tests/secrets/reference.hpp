#pragma once
// Test aids: the rule pass without the keyword prefilter (every rule searched
// over the whole text), to compare the scanner against, and a generator of
// texts that a pattern matches.

#include <cstdint>
#include <random>
#include <string>

#include "secrets/regex_syntax.hpp"
#include "secrets/secret_scanner.hpp"

namespace ravlin::secrets::testing {

// redact_string as the scanner defines it, searching every rule everywhere.
std::pair<std::string, bool> reference_redact(const secret_scanner::SecretScanner& scanner, std::string_view text);

// A random text the pattern's syntax tree describes (assertions are not
// enforced, so a sample need not match).
std::string sample(const regex_syntax::Node& node, std::mt19937_64& rng);

}  // namespace ravlin::secrets::testing
