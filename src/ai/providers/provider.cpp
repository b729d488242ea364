/*
 * Builds the typed failures of a model call and turns any failure into the sentence a user reads.
 * A failure's kind is carried by its payload, not its text: the two factories attach one, and the
 * kind check and the user's sentence look for it again later. The plain-call fallback for
 * streaming and the two role names also live here.
 */
#include "ai/providers/provider.hpp"

#include <array>

#include "ai/chat_completions.hpp"
#include "ai/provider_errors.hpp"
#include "http_client/client.hpp"
#include "http_client/status.hpp"
#include "utils/text.hpp"

namespace ravlin::ai::providers {

std::string_view record_prefix(Role role) {
  return role == Role::Agent ? "evolve_provider_chat" : "summary_provider_chat";
}

std::string_view record_label(Role role) { return role == Role::Agent ? "evolve provider" : "summary provider"; }

Error ProviderError::http(std::uint16_t status, std::string message, bool error_object, std::string address) {
  // The text is formatted before `message` is moved into the payload; the other way round it would
  // end in an empty message.
  Error error(fmt::format("http error {}: {}", http_client::status_text(status), message));
  return std::move(error).with_payload(Http{status, std::move(message), error_object, std::move(address)});
}

Error ProviderError::streaming_unsupported(std::string message) {
  Error error(fmt::format("streaming unsupported: {}", message));
  return std::move(error).with_payload(StreamingUnsupported{std::move(message)});
}

bool ProviderError::is_other(const Error& error) {
  // Other has no payload of its own, so an error that carries some other payload, such as
  // TooLarge, still counts as Other.
  return error.payload<Http>() == nullptr && error.payload<StreamingUnsupported>() == nullptr;
}

std::string ProviderError::user_message(const Error& error) {
  if (error.payload<StreamingUnsupported>() != nullptr) {
    return "The AI provider rejected the streaming request. Disable 'Streaming evolve' in Developer settings and try "
           "again.";
  }
  if (const auto* http = error.payload<Http>()) {
    static constexpr std::array<std::string_view, 7> kLimitWords = {
        "max_tokens", "max_output_tokens", "max tokens", "max completion", "output tokens", "token limit", "requested"};
    const std::string lower = utils::ascii_lowercase(http->message);
    // Both "context" and one of the limit words must occur, in any letter case. "Maximum context
    // length is 8192, requested 9000" matches through "requested"; a message with "context" alone
    // gets the general sentence for its status.
    if (lower.find("context") != std::string::npos) {
      for (const auto word : kLimitWords) {
        if (lower.find(word) != std::string::npos) {
          return "The AI provider rejected the request because the configured max output tokens exceed the model's "
                 "context window. Lower Max output tokens in Settings or switch to a model with a larger context "
                 "window.";
        }
      }
    }
    return provider_errors::friendly_provider_error(http->status, http->error_object, http->address);
  }
  std::string text = fmt::format("{}", error);
  // These texts are shown as they are, and are tested before the payloads, so they win over the
  // fixed sentences below.
  if (text.find("API key") != std::string::npos || text.find("No host") != std::string::npos) return text;
  if (error.payload<http_client::TooLarge>() != nullptr) return std::string(provider_errors::kReplyTooLargeSentence);
  if (error.payload<chat_completions::UnreadableReply>() != nullptr) {
    return std::string(provider_errors::kUnreadableReplySentence);
  }
  return "Something went wrong connecting to the AI provider. Please check your connection and try again.";
}

ProviderResult AiProvider::completion_streaming(const std::vector<messages::Message>& messages,
                                                const std::vector<messages::Tool>& tools, StreamSink&,
                                                std::stop_token stop) {
  // The sink is never called here, so a caller must take the answer from the returned response.
  return completion(messages, tools, stop);
}

}  // namespace ravlin::ai::providers
