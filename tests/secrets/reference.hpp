#pragma once
// Test aids: the plain rule pass without the keyword prefilter (every rule
// searched over the whole text), to compare the scanner against; a
// generator of texts that a pattern matches; ordinary text to redact (the
// system's C headers).

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "secrets/regex_syntax.hpp"
#include "secrets/secret_scanner.hpp"

namespace ravlin::secrets::testing {

// redact_string done plainly: every rule searched everywhere in the original
// text, the union of their secrets replaced, then the entropy pass.
std::pair<std::string, bool> reference_redact(const secret_scanner::SecretScanner& scanner, std::string_view text);

// A random text the pattern's syntax tree describes (assertions are not
// enforced, so a sample need not match).
std::string sample(const regex_syntax::Node& node, std::mt19937_64& rng);

// Assignments packed together from keywords, operators, quotes and values
// of every length drawn at random, `bytes` or a little more: many matches of
// one rule start within each other's reach, and a search started inside one
// reads it differently.
std::string tangled_assignments(std::mt19937_64& rng, std::size_t bytes);

// The system's C headers (*.h below /usr/include, in sorted order) with
// their texts, whole files until at least `bytes` are gathered.
std::vector<std::pair<std::filesystem::path, std::string>> c_headers(std::size_t bytes);

}  // namespace ravlin::secrets::testing
