#pragma once
// The summary side's model interface: one system prompt and one user prompt
// in, one reply text out, optionally asked to be a JSON object. Implemented
// by the OpenAI-compatible and Ollama clients and by the command-line
// programs; `create_provider` (factory.hpp) picks one from the settings.
// Clients are immutable and may be shared between threads.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "utils/error.hpp"

namespace ravlin::ai::providers {

struct CompletionRequest {
  std::string system_prompt;
  std::string user_prompt;
  std::uint32_t max_output_tokens = 0;
  // The model's context size; only the Ollama client sends it.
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

}  // namespace ravlin::ai::providers
