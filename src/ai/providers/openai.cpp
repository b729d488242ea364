#include "ai/providers/openai.hpp"

#include "ai/model_capabilities.hpp"
#include "ai/provider_errors.hpp"
#include "http_client/elapsed.hpp"
#include "http_client/log_url.hpp"
#include "logging/log.hpp"
#include "state/completion_log.hpp"
#include "wire/json.hpp"

namespace ravlin::ai::providers::openai {

namespace chat = chat_completions;

namespace {

constexpr std::string_view kTarget = "ravlin::ai::providers::openai";
constexpr std::string_view kRecordPrefix = "summary_provider_chat";

// "Some(Stop)", "Some(ContentFilter)", "None".
std::string finish_reason_text(const std::optional<std::string>& reason) {
  if (!reason) return "None";
  std::string name;
  bool upper = true;
  for (const char c : *reason) {
    if (c == '_') {
      upper = true;
      continue;
    }
    name.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return "Some(" + name + ")";
}

}  // namespace

OpenAIClient::OpenAIClient(std::string api_key, std::string_view base_url, std::string model, Options options)
    : client_(base_url, std::move(api_key), options.client),
      model_(std::move(model)),
      log_endpoint_(http_client::url_for_log(client_.api_base() + "/chat/completions")),
      options_(std::move(options)) {
  record_completions_ =
      state::completion_log::init_recording(kRecordPrefix, "summary provider", options_.log_context);
}

Result<CompletionReply> OpenAIClient::completion(const CompletionRequest& request, std::stop_token stop) const {
  return call(request, false, stop);
}

Result<CompletionReply> OpenAIClient::json_completion(const CompletionRequest& request, std::stop_token stop) const {
  logging::info(kTarget, "json_completion called: model={} response_format=json_object [id: {}]", model_,
                request.request_id);
  return call(request, true, stop);
}

Result<CompletionReply> OpenAIClient::call(const CompletionRequest& request, bool json, std::stop_token stop) const {
  const std::string_view operation = json ? "json_chat" : "chat";
  chat::ChatRequest body;
  body.model = model_;
  body.messages.push_back(chat::RequestMessage{"system", request.system_prompt, std::nullopt, std::nullopt});
  body.messages.push_back(chat::RequestMessage{"user", request.user_prompt, std::nullopt, std::nullopt});
  body.max_completion_tokens = request.max_output_tokens;
  if (model_capabilities::capabilities_for_model(model_).supports_temperature) body.temperature = wire::shortest_double(request.temperature);
  if (json) body.response_format = chat::ResponseFormat{"json_object"};

  state::completion_log::append_event_jsonl(record_completions_, kRecordPrefix, "openai-compatible", "request",
                                            wire::to_value(body), options_.log_context);
  logging::debug(kTarget, "Requesting {}completion from {} [id: {}]", json ? "JSON " : "", model_, request.request_id);
  logging::info(kTarget, "→ AI {} POST {} model={} id={}", operation, log_endpoint_, model_, request.request_id);
  const auto start = options_.client.clock->steady_now();

  auto response = client_.create(body, stop);
  const std::string elapsed = http_client::format_elapsed(start, *options_.client.clock);
  if (!response) {
    if (auto classified = provider_errors::classify_openai_error(response.error())) {
      logging::warn(kTarget, "✗ AI {} POST {} model={} id={} failed status={} ({})", operation, log_endpoint_, model_,
                    request.request_id, classified->status, elapsed);
    } else {
      logging::warn(kTarget, "✗ AI {} POST {} model={} id={} failed: {} ({})", operation, log_endpoint_, model_,
                    request.request_id, response.error().message(), elapsed);
    }
    return fail(normalize_completion_error(std::move(response.error())));
  }
  logging::info(kTarget, "← AI {} POST {} model={} id={} ok ({})", operation, log_endpoint_, model_,
                request.request_id, elapsed);
  state::completion_log::append_event_jsonl(record_completions_, kRecordPrefix, "openai-compatible", "response",
                                            wire::to_value(*response), options_.log_context);
  CompletionReply reply{TRY(extract_content_or_length_error(*response)), std::nullopt, std::nullopt};
  if (response->usage) {
    reply.input_tokens = response->usage->prompt_tokens;
    reply.output_tokens = response->usage->completion_tokens;
  }
  return reply;
}

Result<std::string> extract_content_or_length_error(const chat::ChatResponse& response) {
  if (response.choices.empty()) {
    return fail("provider returned no choices (model={}, id={})", response.model, wire::debug_text(response.id));
  }
  const chat::Choice& first = response.choices.front();
  if (first.message.content && !first.message.content->empty()) return *first.message.content;
  if (first.finish_reason == "length") {
    return fail(
        "model {} truncated by max_completion_tokens ({}) before emitting visible content \u2014 likely a reasoning "
        "model that spent the entire budget on hidden chain-of-thought. Increase the output token budget or switch "
        "to a non-reasoning model.",
        response.model, response.usage ? response.usage->completion_tokens : 0);
  }
  return fail("model {} returned empty content with finish_reason {} (id={})", response.model,
              finish_reason_text(first.finish_reason), wire::debug_text(response.id));
}

Error normalize_completion_error(Error error) {
  auto classified = provider_errors::classify_openai_error(error);
  if (!classified) return error;
  return std::move(error).add_context(std::string(provider_errors::friendly_provider_error(classified->status, classified->error_object)));
}

}  // namespace ravlin::ai::providers::openai
