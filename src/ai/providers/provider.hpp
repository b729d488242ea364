#pragma once
// How the program talks to a chat model. One implementation per kind of
// server (OpenAI-compatible, Ollama, the command-line programs), each
// serving two uses:
//   - AiProvider, the agent's: a conversation with tools, blocking until the
//     model has answered, plain or streamed, failing with an error of a
//     ProviderError kind;
//   - ChatCompletionProvider, the summaries': one system and one user prompt
//     in, one reply text out (optionally asked to be a JSON object).
// A provider is made for one of the two (its Role: which completion records
// it writes) and chosen by the rules of selection.hpp.
//
// Every wait of a call ends early when its stop token is requested.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/messages.hpp"
#include "utils/error.hpp"
#include "wire/json.hpp"

namespace ravlin::ai::providers {

// What a provider is made for.
enum class Role { Agent, Summary };

// The completion-record file prefix of a role ("evolve_provider_chat",
// "summary_provider_chat") and the words the start of recording is logged
// with ("evolve provider", "summary provider").
std::string_view record_prefix(Role role);
std::string_view record_label(Role role);

// The agent's use ---------------------------------------------------------

struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

struct ProviderResponse {
  messages::Message message;        // always an Assistant message
  std::optional<TokenUsage> usage;  // as the server reported it
  bool operator==(const ProviderResponse&) const = default;
};

// The failure of a call: an Error of one of three kinds, told by its
// payload, whose top-level message is the text a failure is displayed with.
//   Http: the server refused the call (payload ProviderError::Http), "http
//     error 429 Too Many Requests: slow down";
//   StreamingUnsupported: the endpoint does not take streamed requests
//     (payload ProviderError::StreamingUnsupported), "streaming unsupported:
//     {}" with the server's words;
//   Other: any other error, with its chain of causes (neither payload).
struct ProviderError {
  // The server refused the call: its status (100-999) and its words.
  struct Http {
    std::uint16_t status = 500;
    std::string message;
    // False when the reply held no error object of the provider (a web page,
    // plain text): `message` is its text.
    bool error_object = true;
    // The endpoint that answered, without credentials; empty when unknown.
    std::string address;
    bool operator==(const Http&) const = default;
  };
  // The endpoint does not take streamed requests.
  struct StreamingUnsupported {
    std::string message;
    bool operator==(const StreamingUnsupported&) const = default;
  };

  static Error http(std::uint16_t status, std::string message, bool error_object = true, std::string address = {});
  static Error streaming_unsupported(std::string message);

  // Whether a failed call's error is of the Other kind.
  static bool is_other(const Error& error);
  // The sentence shown to the user for a failed call's error. An Other error
  // that carries an ai::chat_completions::UnreadableReply payload is a reply
  // that came back and could not be read, and says so; one that carries
  // http_client::TooLarge is a reply larger than what is read of one.
  static std::string user_message(const Error& error);
};

using ProviderResult = Result<ProviderResponse>;

// What a streamed call reports while the answer arrives: on the calling
// thread, in order, only during the call. What the user is shown of it (the
// tool calls announced, the thoughts of a `think` call) is the caller's to
// decide.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // A piece of the answer's text (never empty).
  virtual void text(std::string_view piece) = 0;
  // Forget what came so far: the answer is asked for again.
  virtual void restart() = 0;
  // A tool call begins, under the name known so far (a streamed name may
  // still grow). A call that arrives whole comes with its arguments.
  virtual void tool_call(std::string_view name, const wire::Value* arguments) = 0;
  // A piece of the argument text of the call at `index`, whose name so far
  // is `name`.
  virtual void arguments(std::size_t index, std::string_view name, std::string_view piece) = 0;
};

class AiProvider {
 public:
  virtual ~AiProvider() = default;

  // One model call.
  virtual ProviderResult completion(const std::vector<messages::Message>& messages,
                                    const std::vector<messages::Tool>& tools, std::stop_token stop) = 0;
  // The same call with the answer reported as it arrives. By default: the
  // plain call, nothing reported.
  virtual ProviderResult completion_streaming(const std::vector<messages::Message>& messages,
                                              const std::vector<messages::Tool>& tools, StreamSink& sink,
                                              std::stop_token stop);
  virtual bool supports_streaming() const { return false; }
  // The model as the run shows it ("claude:sonnet" for a command-line
  // program).
  virtual std::string model_name() const = 0;
  // The output-token limit of later calls; ignored by providers that send
  // none.
  virtual void set_max_output_tokens(std::uint32_t) {}
};

// The summaries' use -------------------------------------------------------

struct CompletionRequest {
  std::string system_prompt;
  std::string user_prompt;
  std::uint32_t max_output_tokens = 0;
  // The model's context size; only Ollama is sent it.
  std::optional<std::uint32_t> context_window_tokens;
  float temperature = 0.2f;
  // Chosen by the caller; shown in log lines only.
  std::string request_id;
};

struct CompletionReply {
  std::string content;  // not trimmed
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> output_tokens;
  bool operator==(const CompletionReply&) const = default;
};

class ChatCompletionProvider {
 public:
  virtual ~ChatCompletionProvider() = default;
  virtual const std::string& model() const = 0;
  virtual Result<CompletionReply> completion(const CompletionRequest& request, std::stop_token stop) const = 0;
  // The same, with the model told to answer with a JSON object (the reply is
  // not checked).
  virtual Result<CompletionReply> json_completion(const CompletionRequest& request, std::stop_token stop) const = 0;
};

// A provider of one kind of server, for either use.
class ChatProvider : public AiProvider, public ChatCompletionProvider {
 public:
  using AiProvider::completion;
  using ChatCompletionProvider::completion;
};

}  // namespace ravlin::ai::providers
