/*
 * Turns a failed model call into a status and message, and a status into the sentence shown to the
 * user. classify_openai_error works from the payload the error carries, either a parsed API error
 * or the text of an unreadable reply, and uses normalize_provider_status to spot key problems. The
 * resulting status and `error_object` are what the longer friendly_provider_error needs to choose
 * between the status's sentence and the hint about the base URL.
 */
#include "ai/provider_errors.hpp"

#include <array>
#include <limits>

#include "ai/chat_completions.hpp"
#include "http_client/status.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::ai::provider_errors {

namespace {

// An absent code equals none of these texts, so it ends in nullopt just as an unknown code does.
std::optional<std::uint16_t> status_of_code(const std::optional<std::string>& code) {
  if (code == "invalid_api_key") return 401;
  if (code == "insufficient_quota" || code == "billing_hard_limit_reached") return 402;
  if (code == "rate_limit_exceeded") return 429;
  return std::nullopt;
}

bool is_http_status(std::uint64_t status) { return status >= 100 && status <= 999; }
bool is_error_status(const std::optional<std::uint16_t>& status) { return status && *status >= 400 && *status <= 999; }

// An unsigned decimal number, with an optional leading "+"; 0 for anything
// else (empty, a sign alone, other characters, too large).
std::uint64_t lenient_code(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. 18446744073709551615
    // still passes; one more fails at its last digit, because 1844674407370955161 is above (max -
    // 6) / 10, and gives 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::uint16_t normalize_provider_status(std::uint16_t status, std::string_view message) {
  // A lower status already says what went wrong: a 429 whose text mentions an API key stays 429.
  if (status < 500) return status;
  // These must be written in lower case, as they are searched for in the lower-cased message.
  static constexpr std::array<std::string_view, 6> kKeyProblems = {
      "authentication error",
      "invalid api key",
      "api key",
      "virtual key expected",
      "expected to start with 'sk-'",
      "expected to start with \"sk-\"",
  };
  const std::string lower = utils::ascii_lowercase(message);
  for (const auto phrase : kKeyProblems) {
    if (lower.find(phrase) != std::string::npos) return 401;
  }
  return status;
}

std::optional<Classified> classify_openai_error(const Error& error) {
  if (const auto* api = error.payload<chat_completions::ApiError>()) {
    // A code of its own decides. Without one the error counts as a server
    // error, which words about a bad key make a key problem (401), whatever
    // status the reply had (servers answer a bad key with 400 as well);
    // otherwise the reply's status says what happened (a refused key is 401
    // or 403 whatever its code is called), else (inside a stream) it stays 500.
    if (const auto status = status_of_code(api->code)) return Classified{*status, api->message};
    if (normalize_provider_status(500, api->message) == 401) return Classified{401, api->message};
    const std::uint16_t status = is_error_status(api->status) ? *api->status : 500;
    return Classified{normalize_provider_status(status, api->message), api->message};
  }
  const auto* unreadable = error.payload<chat_completions::UnreadableReply>();
  if (!unreadable) return std::nullopt;
  auto body = wire::parse(unreadable->body);
  if (!body || !body->is_object() || !body->contains("error")) {
    // Without an error member, and with a status that is absent or below 400, nothing here tells
    // what failed, so the caller gets no classification.
    if (!is_error_status(unreadable->status)) return std::nullopt;
    return Classified{normalize_provider_status(*unreadable->status, unreadable->body), unreadable->body, false};
  }
  const wire::Value& e = (*body)["error"];
  // Both values stand when "error" is not an object, for instance a plain string. The code 0 then
  // lets the reply's own status take over below.
  std::string message = "Unknown provider error";
  std::uint64_t code = 0;
  if (e.is_object()) {
    if (auto m = e.find("message"); m != e.end() && m->is_string()) message = m->get<std::string>();
    if (auto c = e.find("code"); c != e.end()) {
      // Unsigned is asked first because a value above the signed range could not be read as int64.
      // Negative and fractional numbers leave the code at 0.
      if (c->is_number_unsigned()) code = c->get<std::uint64_t>();
      else if (c->is_number_integer() && c->get<std::int64_t>() >= 0)
        code = static_cast<std::uint64_t>(c->get<std::int64_t>());
      else if (c->is_string()) code = lenient_code(c->get<std::string>());
    }
  }
  // Only the low 16 bits count: 65937 is 65536 + 401 and becomes 401, while 70000 becomes 4464,
  // which is no HTTP status.
  auto status = static_cast<std::uint16_t>(code & 0xFFFF);
  // When the reply's status is no error status either, the odd code stays, and a 0 ends up with
  // the general sentence.
  if (!is_http_status(status) && is_error_status(unreadable->status)) status = *unreadable->status;
  // Braces evaluate their items from left to right, so the message is read for the status before
  // it is moved away. Parentheses would not promise that order.
  return Classified{normalize_provider_status(status, message), std::move(message)};
}

std::string_view friendly_provider_error(std::uint16_t status) {
  switch (status) {
    case 401:
    case 403:
      return "Please make sure you've entered a valid API key in Settings.";
    case 402:
      return "Your API account may be out of credits or has hit its billing limit. Please check your provider's "
             "billing page.";
    case 429:
      return "Too many requests. Please wait a moment and try again.";
    default:
      break;
  }
  // A status of 600 or above, which a provider's code can produce, falls through to the general
  // sentence.
  if (status >= 500 && status <= 599) return "The AI provider is experiencing issues. Please try again in a moment.";
  return "Something went wrong with the AI request. Please try again.";
}

bool from_no_model_endpoint(std::uint16_t status) {
  if (status == 501 || status == 505) return true;
  // So 404 counts as a wrong address, while 500, 502 and 503 do not and keep the sentence about a
  // provider in trouble.
  if (status < 400 || status > 499) return false;
  return status != 401 && status != 402 && status != 403 && status != 408 && status != 429;
}

std::string friendly_provider_error(std::uint16_t status, bool error_object, std::string_view address) {
  // The inner call has one argument and so picks the overload above; `error_object` has no
  // default, which keeps the two apart.
  if (error_object || !from_no_model_endpoint(status)) return std::string(friendly_provider_error(status));
  // The second placeholder is the space after the address, so an empty address leaves "address
  // answered" with a single space.
  return fmt::format("The AI provider's address {}{}answered {}. Please check the base URL in Settings.", address,
                     address.empty() ? "" : " ", http_client::status_text(status));
}

}  // namespace ravlin::ai::provider_errors
