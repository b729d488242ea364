#pragma once
// What a failed chat-completions call means to the user: the failure turned
// into an HTTP-like status with the server's message, the status corrected
// for key problems that servers report as server errors, and the sentence
// shown for each status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::ai::provider_errors {

// A failed call as the user is told of it.
struct Classified {
  std::uint16_t status = 500;
  std::string message;  // the server's words, or the text of its reply
  // False for an error reply that held no error object of the provider (a
  // web page, plain text): the server itself never looked at the request.
  bool error_object = true;
  bool operator==(const Classified&) const = default;
};

// The status and the server's message of a chat-completions client error
// (see ai/chat_completions.hpp); nothing for failures without a reply that
// says something (transport failures, a success reply that is unreadable).
//   - an error object: the status of its code ("invalid_api_key" 401,
//     "insufficient_quota" and "billing_hard_limit_reached" 402,
//     "rate_limit_exceeded" 429); without one, 401 when its message speaks of
//     a bad key (normalize_provider_status of 500), else the reply's own
//     status, else (an error inside a stream) 500, normalised;
//   - an unreadable reply whose text is JSON with an "error" member: its
//     "message" (or "Unknown provider error") and the low 16 bits of its
//     "code" (a number, or a text read as an unsigned decimal number; 0
//     otherwise), the reply's own status when that is no HTTP status;
//     normalised;
//   - any other unreadable error reply (status 400 or above): its status and
//     text, normalised, `error_object` false.
std::optional<Classified> classify_openai_error(const Error& error);

// 401 for a status of 500 or above whose message speaks of a bad key;
// otherwise the status unchanged.
std::uint16_t normalize_provider_status(std::uint16_t status, std::string_view message);

// The sentence shown to the user for a status.
std::string_view friendly_provider_error(std::uint16_t status);

// Whether an error reply that held no error object of the provider, at this
// status, comes from something that is no model endpoint (a wrong base URL:
// a web page, a plain web server): every 4xx but 401, 402, 403 (a refused
// key or account), 408 and 429 (which may pass), and 501 and 505.
bool from_no_model_endpoint(std::uint16_t status);

// The sentence for a failure: the status's sentence, except for a reply of
// something that is no model endpoint (above): "The AI provider's address
// <address> answered <status>. Please check the base URL in Settings." The
// address is the endpoint called, without credentials; left out when empty.
std::string friendly_provider_error(std::uint16_t status, bool error_object, std::string_view address = {});

// The sentence for a reply, or a part of one, larger than the bound of what
// is read of a reply (http_client::TooLarge).
inline constexpr std::string_view kReplyTooLargeSentence =
    "The AI provider sent a reply larger than 16 MiB, far more than any model's answer, so it was not read. Please "
    "check the base URL in Settings.";

// The sentence for a reply that came back but could not be read as an
// answer (a web page, a server speaking another protocol).
inline constexpr std::string_view kUnreadableReplySentence =
    "The AI provider sent a reply that could not be read. Please check the base URL in Settings and try again.";

}  // namespace ravlin::ai::provider_errors
