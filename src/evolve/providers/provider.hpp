#pragma once
// How the agent loop talks to a chat model: one interface with an
// OpenAI-compatible, an Ollama and a command-line implementation, the record
// a call returns, the error of a failed call with the sentence the user
// sees, and two helpers of the streaming implementations (the announcement
// of a tool call and the thought of the `think` tool, both shown while they
// stream).
//
// Calls block the calling thread until the model has answered; every wait
// ends early when the stop token is requested (the run's cancel request).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "evolve/messages.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::providers {

struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

struct ProviderResponse {
  messages::Message message;         // always an Assistant message
  std::optional<TokenUsage> usage;  // as the server reported it
  bool operator==(const ProviderResponse&) const = default;
};

// The failure of a call.
struct ProviderError {
  // The server refused the call: its status (100-999) and its words.
  struct Http {
    std::uint16_t status = 500;
    std::string message;
    // False when the reply held no error object of the provider (a web page,
    // plain text): `message` is its text.
    bool error_object = true;
    bool operator==(const Http&) const = default;
  };
  // The endpoint does not take streamed requests.
  struct StreamingUnsupported {
    std::string message;
    bool operator==(const StreamingUnsupported&) const = default;
  };
  // Anything else, with its chain of causes.
  struct Other {
    Error error;
    bool operator==(const Other&) const = default;
  };

  std::variant<Http, StreamingUnsupported, Other> value = Other{};

  static ProviderError http(std::uint16_t status, std::string message, bool error_object = true) {
    return ProviderError{Http{status, std::move(message), error_object}};
  }
  static ProviderError streaming_unsupported(std::string message) {
    return ProviderError{StreamingUnsupported{std::move(message)}};
  }
  static ProviderError other(Error error) { return ProviderError{Other{std::move(error)}}; }

  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }

  // "http error 429 Too Many Requests: slow down", "streaming unsupported:
  // {}", or the other error's top-level message.
  std::string display() const;
  // The sentence shown to the user. An Other error that carries an
  // ai::chat_completions::UnreadableReply payload is a reply that came back
  // and could not be read, and says so.
  std::string user_message() const;

  bool operator==(const ProviderError&) const = default;
};

using ProviderResult = std::expected<ProviderResponse, ProviderError>;

// Receives what the user sees of the answer while it streams: a text to add,
// or nothing to discard what was shown (the answer is asked for again).
// Called on the calling thread, in order, only during the call.
using DeltaSink = std::function<void(std::optional<std::string> delta)>;

class AiProvider {
 public:
  virtual ~AiProvider() = default;

  // One model call.
  virtual ProviderResult completion(const std::vector<messages::Message>& messages,
                                    const std::vector<messages::Tool>& tools, std::stop_token stop) = 0;
  // The same call with the answer shown as it arrives. By default: the
  // plain call, the sink never called.
  virtual ProviderResult completion_streaming(const std::vector<messages::Message>& messages,
                                              const std::vector<messages::Tool>& tools, const DeltaSink& sink,
                                              std::stop_token stop);
  virtual bool supports_streaming() const { return false; }
  virtual std::string model_name() const = 0;
  // The output-token limit of later calls; ignored by providers that send
  // none.
  virtual void set_max_output_tokens(std::uint32_t) {}
};

// Sends "\n→ {label}\n" for a tool that has a progress label (none for
// `think`).
void announce_tool_call(const DeltaSink& sink, std::string_view tool_name);

// Decodes the "thought" of a streamed `think` call from the pieces of its
// arguments as they arrive. One per streamed call and tool-call index.
class ThoughtExtractor {
 public:
  enum class State { SeekingKey, AfterKey, InValue, Done };

  // The thought text newly decoded from this piece (possibly empty).
  std::string push(std::string_view fragment);
  State state() const { return state_; }

 private:
  std::string buffer_;
  State state_ = State::SeekingKey;
};

}  // namespace ravlin::evolve::providers
