#pragma once
// The provider of an Ollama server ("/api/chat", records in ollama_wire.hpp).
//
// The agent's calls send the conversation with its tools, plain or streamed
// as JSON lines. A call is asked again once, with a guidance message
// appended, when the server could not parse the model's tool call or the
// model answered with nothing; tool calls that a model wrote as JSON text
// are turned into real ones.
//
// A summary is one plain call with the two prompts, its temperature, output
// limit and context size, and "format" "json" when it asks for JSON; an
// empty reply is returned as it is (the caller judges it), an error status
// fails with "Ollama API error: {body}".
//
// Completion records (when recording is on): "request" before each request,
// "response_error" with {"body", "status"} for a status outside 200-299,
// "response" with the reply (streamed: the final chunk with the gathered
// message).

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/log_files.hpp"
#include "ai/providers/ollama_wire.hpp"
#include "ai/providers/provider.hpp"
#include "http_client/client.hpp"

namespace ravlin::ai::providers::ollama {

inline constexpr std::string_view kRetryGuidance =
    "Retry the previous step. Return either valid structured tool_calls or concise assistant content. Do not emit "
    "empty content with no tool_calls. If using tool_calls, keep arguments as strict JSON only.";

struct Options {
  Role role = Role::Agent;                // which completion records it writes
  ai::log_files::LogContext log_context;  // where completion records go
};

class OllamaProvider final : public ChatProvider {
 public:
  // Never fails. Every trailing "/" of the base is dropped. The limit is
  // kept as given (0 included) until set_max_output_tokens; it serves the
  // agent's calls, a summary brings its own.
  OllamaProvider(std::string_view base_url, std::string model, std::uint32_t max_output_tokens, Options options = {});

  ProviderResult completion(const std::vector<messages::Message>& messages, const std::vector<messages::Tool>& tools,
                            std::stop_token stop) override;
  ProviderResult completion_streaming(const std::vector<messages::Message>& messages,
                                      const std::vector<messages::Tool>& tools, StreamSink& sink,
                                      std::stop_token stop) override;
  bool supports_streaming() const override { return true; }
  std::string model_name() const override { return model_; }
  // At least 1.
  void set_max_output_tokens(std::uint32_t n) override;

  const std::string& model() const override { return model_; }
  // Errors: the HTTP layer's, the reply's decoding error, or "Ollama API
  // error: {body}" for a status outside 200-299.
  Result<CompletionReply> completion(const CompletionRequest& request, std::stop_token stop) const override;
  Result<CompletionReply> json_completion(const CompletionRequest& request, std::stop_token stop) const override;

  const std::string& base_url() const { return base_url_; }
  // The chat endpoint under the base URL.
  std::string chat_url() const { return base_url_ + "/api/chat"; }

 private:
  // What one agent call keeps across its attempts.
  struct Call;
  Call prepare(const std::vector<messages::Message>& messages, const std::vector<messages::Tool>& tools) const;
  ChatRequest request(const Call& call, bool stream) const;
  Result<CompletionReply> summary_call(const CompletionRequest& request, bool json, std::stop_token stop) const;
  // Records the request and posts it.
  http_client::Request post(const ChatRequest& body, std::stop_token stop) const;
  void record(std::string_view event, const wire::Value& payload) const;

  std::string base_url_;
  std::string model_;
  http_client::Client http_;
  std::atomic<std::uint32_t> max_output_tokens_;
  bool record_completions_ = false;
  Options options_;
};

// Appends the retry guidance as a user message.
void append_retry_guidance(std::vector<OllamaMessage>& messages);

// The reply as an assistant message: structured tool calls (id
// "call_ollama", arguments as compact JSON, a lone object under
// "parameters" unwrapped), or a call repaired from content that is the JSON
// text of one ({"name", "parameters"} or {"category", "thought"}).
messages::Message convert_from_ollama_response(const ChatResponse& response);

}  // namespace ravlin::ai::providers::ollama
