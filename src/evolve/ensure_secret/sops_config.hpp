#pragma once
// The repository's SOPS configuration: a rule that encrypts every file under
// "secrets/" for the user's age key, created from a template or merged into
// an existing configuration without touching its other rules.

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::evolve::ensure_secret {

// The path regular expression of the rule this program manages.
inline constexpr std::string_view kManagedPathRegex = "secrets/.*\\.yaml";
// Stands for the age key in configurations made from a template.
inline constexpr std::string_view kAgeKeyPlaceholder = "AGE_PUBLIC_KEY_PLACEHOLDER";

// A new configuration: the managed rule with the key as its one recipient.
std::string new_sops_config(std::string_view public_key);

// The existing configuration text with the key made a recipient of the
// managed rule: a single placeholder is replaced in the text itself;
// otherwise the YAML document is merged (and rewritten only when it
// changed, its final line feed kept as it was), where a placeholder in the
// rule's list of recipients makes the key the list's only recipient.
Result<std::string> updated_sops_config(std::string_view text, std::string_view public_key);

}  // namespace ravlin::evolve::ensure_secret
