#pragma once
// The summary side's client of an Ollama server: one POST to "/api/chat"
// without streaming, with the records of the chat endpoint below. An empty
// reply is returned as it is; the caller judges it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/providers/chat_provider.hpp"
#include "http_client/client.hpp"
#include "state/log_files.hpp"
#include "wire/record.hpp"

namespace ravlin::ai::providers::ollama {

struct OllamaMessage {
  std::string role;  // "system" or "user"
  std::string content;
  bool operator==(const OllamaMessage&) const = default;
};

struct OllamaOptions {
  double temperature = 0.2;  // a 32-bit value, written in its shortest form
  std::uint32_t num_predict = 0;
  std::optional<std::uint32_t> num_ctx;  // left out when absent
  bool operator==(const OllamaOptions&) const = default;
};

struct OllamaRequest {
  std::string model;
  std::vector<OllamaMessage> messages;
  bool stream = false;
  OllamaOptions options;
  std::optional<std::string> format;  // "json" for the JSON call; left out otherwise
  bool operator==(const OllamaRequest&) const = default;
};

struct OllamaMessageResponse {
  std::string content;
  bool operator==(const OllamaMessageResponse&) const = default;
};

struct OllamaResponse {
  OllamaMessageResponse message;
  std::optional<std::uint32_t> eval_count;
  std::optional<std::uint32_t> prompt_eval_count;
  bool operator==(const OllamaResponse&) const = default;
};

const wire::RecordInfo<OllamaMessage>& wire_info(wire::Tag<OllamaMessage>);
const wire::RecordInfo<OllamaOptions>& wire_info(wire::Tag<OllamaOptions>);
const wire::RecordInfo<OllamaRequest>& wire_info(wire::Tag<OllamaRequest>);
const wire::RecordInfo<OllamaMessageResponse>& wire_info(wire::Tag<OllamaMessageResponse>);
const wire::RecordInfo<OllamaResponse>& wire_info(wire::Tag<OllamaResponse>);

struct Options {
  state::log_files::LogContext log_context;  // where completion records go
};

class OllamaClient final : public ChatCompletionProvider {
 public:
  // Never fails. Asks once whether completion recording is on.
  OllamaClient(std::string_view base_url, std::string model, Options options = {});

  const std::string& model() const override { return model_; }
  // Errors: the HTTP layer's, the reply's decoding error, or "Ollama API
  // error: {body}" for a status outside 200-299.
  Result<CompletionReply> completion(const CompletionRequest& request, std::stop_token stop) const override;
  Result<CompletionReply> json_completion(const CompletionRequest& request, std::stop_token stop) const override;

  const std::string& base_url() const { return base_url_; }

 private:
  Result<CompletionReply> call(const CompletionRequest& request, bool json, std::stop_token stop) const;

  std::string base_url_;
  std::string model_;
  http_client::Client http_;
  bool record_completions_ = false;
  Options options_;
};

}  // namespace ravlin::ai::providers::ollama
