#pragma once
// What a failed chat-completions call means to the user: the failure turned
// into an HTTP-like status with the server's message, the status corrected
// for key problems that servers report as server errors, and the sentence
// shown for each status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.hpp"

namespace ravlin::ai::provider_errors {

// (status, the server's message) of a chat-completions client error (see
// ai/chat_completions.hpp); nothing for failures without the server's words.
//   - an error object: the status of its code ("invalid_api_key" 401,
//     "insufficient_quota" and "billing_hard_limit_reached" 402,
//     "rate_limit_exceeded" 429, anything else 500), normalised;
//   - an unreadable reply whose text is JSON with an "error" member: its
//     "message" (or "Unknown provider error") and the low 16 bits of its
//     "code" (a number, or a text read as an unsigned decimal number; 0
//     otherwise), normalised.
std::optional<std::pair<std::uint16_t, std::string>> classify_openai_error(const Error& error);

// 401 for a status of 500 or above whose message speaks of a bad key;
// otherwise the status unchanged.
std::uint16_t normalize_provider_status(std::uint16_t status, std::string_view message);

// The sentence shown to the user for a status.
std::string_view friendly_provider_error(std::uint16_t status);

}  // namespace ravlin::ai::provider_errors
