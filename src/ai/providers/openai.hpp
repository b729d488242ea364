#pragma once
// The provider of every endpoint that speaks the OpenAI chat-completions
// protocol: OpenAI, OpenRouter, the hosted inference service and any
// OpenAI-compatible server. Plain calls are repeated on rate limits and
// server errors (ai/chat_completions.hpp).
//
// The agent's calls send the conversation with its tools; streamed, they
// report the answer's text and the tool calls as they arrive and gather the
// calls from their pieces. A summary is one plain call with the two prompts
// and no tools; its reply must hold visible text.
//
// Log lines (this module's target); the operation is "chat", "chat-stream"
// or (a summary asking for JSON) "json_chat", and a summary's lines carry
// its request id:
//   INFO "→ AI chat POST {endpoint} model={model}[ id={request id}]"
//   INFO "← AI chat POST {endpoint} model={model}[ id={id}] ok (850ms)"
//   WARN "✗ AI chat POST {endpoint} model={model}[ id={id}] failed status=429 (1.25s)"   server's error, classified
//   WARN "✗ AI chat POST {endpoint} model={model}[ id={id}] failed: {error} (12ms)"      anything else
// The endpoint is shown without user name and password; the key never
// appears in a line or an error.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/chat_completions.hpp"
#include "ai/log_files.hpp"
#include "ai/providers/provider.hpp"

namespace ravlin::ai::providers::openai {

struct Options {
  Role role = Role::Agent;                 // which completion records it writes
  chat_completions::ClientOptions client;  // its clock also times the log lines
  ai::log_files::LogContext log_context;   // where completion records go
};

class OpenAIProvider final : public ChatProvider {
 public:
  // Never fails. Asks once whether completion recording is on. The limit
  // serves the agent's calls; a summary brings its own.
  OpenAIProvider(std::string api_key, std::string_view base_url, std::string model, std::uint32_t max_output_tokens,
                 Options options = {});

  // The agent's request body: model, messages, tools (always, maybe empty),
  // max_completion_tokens, a temperature of 0.2 for models that take one,
  // and for a streamed call "stream" and "stream_options".
  Result<chat_completions::ChatRequest> build_request(const std::vector<messages::Message>& messages,
                                                      const std::vector<messages::Tool>& tools, bool stream) const;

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
  // The system and user prompts, the request's output limit and (for models
  // that take one) its temperature. Errors: the failure as the user is told
  // of it (normalize_completion_error), or the reply's lack of visible text
  // (extract_content_or_length_error).
  Result<CompletionReply> completion(const CompletionRequest& request, std::stop_token stop) const override;
  // The same with "response_format" {"type": "json_object"}.
  Result<CompletionReply> json_completion(const CompletionRequest& request, std::stop_token stop) const override;

  const std::string& api_base() const { return client_.api_base(); }
  const std::string& log_endpoint() const { return log_endpoint_; }

 private:
  // One plain call: the request recorded and logged, the reply logged and
  // recorded; a failure comes back as the client gave it, after its line.
  Result<chat_completions::ChatResponse> exchange(const chat_completions::ChatRequest& request,
                                                  std::string_view operation, std::optional<std::string_view> id,
                                                  std::stop_token stop) const;
  Result<CompletionReply> summary_call(const CompletionRequest& request, bool json, std::stop_token stop) const;
  void record(std::string_view event, const wire::Value& payload) const;
  Error failed(const Error& error, bool streaming) const;

  chat_completions::Client client_;
  std::string model_;
  std::string log_endpoint_;
  std::atomic<std::uint32_t> max_output_tokens_;
  bool recording_ = false;
  Options options_;
};

// The message of an error that means the endpoint refuses streamed calls,
// read from an error object or from an unreadable reply that is one.
std::optional<std::string> classify_streaming_rejection(const Error& error);
std::optional<std::string> classify_api_streaming_rejection(const chat_completions::ApiError& error);

// The log lines of a call; `id` is a summary's request id.
void log_provider_request_ok(std::string_view operation, std::string_view endpoint, std::string_view model,
                             std::optional<std::string_view> id, std::string_view elapsed);
// The classified status when the error carries the server's words,
// otherwise the error's text.
void log_provider_request_err(std::string_view operation, std::string_view endpoint, std::string_view model,
                              std::optional<std::string_view> id, const Error& error, std::string_view elapsed);

// The reply text of the first choice. Errors: "provider returned no
// choices (model={}, id={})", "model {} truncated by max_completion_tokens
// ({}) before emitting visible content — ..." (finish reason "length"),
// "model {} returned empty content with finish_reason {} (id={})".
Result<std::string> extract_content_or_length_error(const chat_completions::ChatResponse& response);

// A client error as the user sees it: the sentence of its classified status
// on top of the client's own description (a reply of something that is no
// model endpoint names `address`, the endpoint called); a reply larger than
// the bound says so; other errors unchanged.
Error normalize_completion_error(Error error, std::string_view address = {});

}  // namespace ravlin::ai::providers::openai
