#pragma once
// The agent's model provider for every endpoint that speaks the OpenAI
// chat-completions protocol: OpenAI, OpenRouter, the hosted inference
// service and any OpenAI-compatible server. Plain calls are repeated on
// rate limits and server errors (ai/chat_completions.hpp); streamed calls
// show the answer's text, tool-call announcements and the `think` tool's
// thought as they arrive, and gather the tool calls from their pieces.
//
// Log lines (this module's target), "chat" or "chat-stream" first:
//   INFO "→ AI chat POST {endpoint} model={model}"
//   INFO "← AI chat POST {endpoint} model={model} ok (850ms)"
//   WARN "✗ AI chat POST {endpoint} model={model} failed status=429 (1.25s)"   server's error, classified
//   WARN "✗ AI chat POST {endpoint} model={model} failed: {error} (12ms)"      anything else
// The endpoint is shown without user name and password; the key never
// appears in a line or an error.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/chat_completions.hpp"
#include "evolve/providers/provider.hpp"
#include "state/log_files.hpp"

namespace ravlin::evolve::providers::openai {

struct Options {
  ai::chat_completions::ClientOptions client;  // its clock also times the log lines
  state::log_files::LogContext log_context;    // where completion records go
};

class OpenAIProvider final : public AiProvider {
 public:
  // Never fails. Asks once whether completion recording is on.
  OpenAIProvider(std::string api_key, std::string_view base_url, std::string model, std::uint32_t max_output_tokens,
                 Options options = {});

  // The request body: model, messages, tools (always, maybe empty),
  // max_completion_tokens, a temperature of 0.2 for models that take one,
  // and for a streamed call "stream" and "stream_options".
  Result<ai::chat_completions::ChatRequest> build_request(const std::vector<messages::Message>& messages,
                                                          const std::vector<messages::Tool>& tools,
                                                          bool stream) const;

  ProviderResult completion(const std::vector<messages::Message>& messages, const std::vector<messages::Tool>& tools,
                            std::stop_token stop) override;
  ProviderResult completion_streaming(const std::vector<messages::Message>& messages,
                                      const std::vector<messages::Tool>& tools, const DeltaSink& sink,
                                      std::stop_token stop) override;
  bool supports_streaming() const override { return true; }
  std::string model_name() const override { return model_; }
  // At least 1.
  void set_max_output_tokens(std::uint32_t n) override;

  const std::string& log_endpoint() const { return log_endpoint_; }

 private:
  void record(std::string_view event, const wire::Value& payload) const;
  ProviderError failed(std::string_view operation, const Error& error, std::chrono::steady_clock::time_point start,
                       bool streaming) const;

  ai::chat_completions::Client client_;
  std::string model_;
  std::string log_endpoint_;
  std::atomic<std::uint32_t> max_output_tokens_;
  bool recording_ = false;
  Options options_;
};

// The message of an error that means the endpoint refuses streamed calls,
// read from an error object or from an unreadable reply that is one.
std::optional<std::string> classify_streaming_rejection(const Error& error);
std::optional<std::string> classify_api_streaming_rejection(const ai::chat_completions::ApiError& error);

void log_provider_request_ok(std::string_view operation, std::string_view endpoint, std::string_view model,
                             std::string_view elapsed);
// The classified status when the error carries the server's words,
// otherwise the error's text.
void log_provider_request_err(std::string_view operation, std::string_view endpoint, std::string_view model,
                              const Error& error, std::string_view elapsed);

}  // namespace ravlin::evolve::providers::openai
