#pragma once
// Cleaning of diagnostic data that comes from the front end before it is
// recorded: whole values are replaced when their key says what they are
// (secrets and personal data, or the user's own content), and free text
// loses credentials, e-mail addresses, the home folder's name and, when the
// whole text is a web address, its query. Pure: the patterns are compiled
// once per process and shared.

#include <string>
#include <string_view>

#include "wire/json.hpp"

namespace ravlin::telemetry::scrub {

inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::string_view kRedactedAppContent = "[REDACTED_APP_CONTENT]";
inline constexpr std::string_view kRedactedUserPath = "/Users/[REDACTED_USER]";

// Matched anywhere in a key, without regard to case.
inline constexpr std::string_view SENSITIVE_KEY_PATTERN =
    "(?i)password|passwd|pwd|secret|token|api[-_]?key|authorization|cookie|session|bearer|email|phone|ssn|credit|"
    "card|cvv|cvc|iban|account|address|ip|private[-_]?key|ssh|gpg";
inline constexpr std::string_view APP_CONTENT_KEY_PATTERN =
    "(?i)prompt|messages|conversation|completion|response|input|output|diff|patch|"
    "nix(?:[-_]?darwin)?(?:[-_]?config)?|configuration|config[-_]?text|file[-_]?content|command|args|stderr|stdout|"
    "path|cwd|home";

// A cleaned copy of the value standing under `key` (possibly empty): a
// sensitive key gives "[REDACTED]" whatever the value; an app-content key
// gives "[REDACTED_APP_CONTENT]" for a non-empty string, any array and any
// object; otherwise objects are cleaned member by member with their own keys,
// arrays element by element with an empty key, and strings as text.
wire::Value sanitize_value(const wire::Value& value, std::string_view key);

// The text with the eight patterns replaced in order (e-mail addresses,
// bearer credentials, GitHub, OpenAI and Anthropic tokens, private-key
// blocks, home folder names, secret assignments); then, when the whole text
// is an http(s) address that parses, the address without its query.
std::string sanitize_string(std::string_view text);

}  // namespace ravlin::telemetry::scrub
