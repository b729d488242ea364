#pragma once
// The summary side's client of an OpenAI-compatible chat-completions
// endpoint (the hosted inference service, OpenAI, OpenRouter, a configured
// compatible server). Plain calls only, repeated on rate limits and server
// errors (ai/chat_completions.hpp).
//
// Log lines (this module's target); the operation is "chat" or "json_chat":
//   INFO "→ AI chat POST {endpoint} model={model} id={request id}"
//   INFO "← AI chat POST {endpoint} model={model} id={id} ok (850ms)"
//   WARN "✗ AI chat POST {endpoint} model={model} id={id} failed status=429 (2.41s)"
//   WARN "✗ AI chat POST {endpoint} model={model} id={id} failed: {error} (12ms)"

#include <string>
#include <string_view>

#include "ai/chat_completions.hpp"
#include "ai/providers/chat_provider.hpp"
#include "state/log_files.hpp"

namespace ravlin::ai::providers::openai {

struct Options {
  chat_completions::ClientOptions client;    // its clock also times the log lines
  state::log_files::LogContext log_context;  // where completion records go
};

class OpenAIClient final : public ChatCompletionProvider {
 public:
  // Never fails. Asks once whether completion recording is on.
  OpenAIClient(std::string api_key, std::string_view base_url, std::string model, Options options = {});

  const std::string& model() const override { return model_; }
  Result<CompletionReply> completion(const CompletionRequest& request, std::stop_token stop) const override;
  Result<CompletionReply> json_completion(const CompletionRequest& request, std::stop_token stop) const override;

  const std::string& api_base() const { return client_.api_base(); }
  const std::string& log_endpoint() const { return log_endpoint_; }

 private:
  Result<CompletionReply> call(const CompletionRequest& request, bool json, std::stop_token stop) const;

  chat_completions::Client client_;
  std::string model_;
  std::string log_endpoint_;
  bool record_completions_ = false;
  Options options_;
};

// The reply text of the first choice. Errors: "provider returned no
// choices (model={}, id={})", "model {} truncated by max_completion_tokens
// ({}) before emitting visible content — ..." (finish reason "length"),
// "model {} returned empty content with finish_reason {} (id={})".
Result<std::string> extract_content_or_length_error(const chat_completions::ChatResponse& response);

// A client error as the user sees it: the sentence of its classified status
// on top of the client's own description; unclassified errors unchanged.
Error normalize_completion_error(Error error);

}  // namespace ravlin::ai::providers::openai
