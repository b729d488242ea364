#include "ai/providers/ollama.hpp"

#include "logging/log.hpp"
#include "state/completion_log.hpp"
#include "wire/json.hpp"

namespace ravlin::ai::providers::ollama {

namespace {

constexpr std::string_view kTarget = "ravlin::ai::providers::ollama";
constexpr std::string_view kRecordPrefix = "summary_provider_chat";

// "Some(8192)" or "None".
std::string optional_text(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

const wire::RecordInfo<OllamaMessage>& wire_info(wire::Tag<OllamaMessage>) {
  using wire::field;
  static const auto info = wire::record<OllamaMessage>(
      "OllamaMessage", "A message of a summary request.",
      {field<&OllamaMessage::role>("role"), field<&OllamaMessage::content>("content")});
  return info;
}

const wire::RecordInfo<OllamaOptions>& wire_info(wire::Tag<OllamaOptions>) {
  using wire::field;
  static const auto info = wire::record<OllamaOptions>("OllamaOptions", "Sampling options of a summary request.",
                                                       {
                                                           field<&OllamaOptions::temperature>("temperature"),
                                                           field<&OllamaOptions::num_predict>("num_predict"),
                                                           field<&OllamaOptions::num_ctx>("num_ctx").skip_if_absent(),
                                                       });
  return info;
}

const wire::RecordInfo<OllamaRequest>& wire_info(wire::Tag<OllamaRequest>) {
  using wire::field;
  static const auto info = wire::record<OllamaRequest>("OllamaRequest", "A summary chat request.",
                                                       {
                                                           field<&OllamaRequest::model>("model"),
                                                           field<&OllamaRequest::messages>("messages"),
                                                           field<&OllamaRequest::stream>("stream"),
                                                           field<&OllamaRequest::options>("options"),
                                                           field<&OllamaRequest::format>("format").skip_if_absent(),
                                                       });
  return info;
}

const wire::RecordInfo<OllamaMessageResponse>& wire_info(wire::Tag<OllamaMessageResponse>) {
  static const auto info = wire::record<OllamaMessageResponse>(
      "OllamaMessageResponse", "The message of a reply.", {wire::field<&OllamaMessageResponse::content>("content")});
  return info;
}

const wire::RecordInfo<OllamaResponse>& wire_info(wire::Tag<OllamaResponse>) {
  using wire::field;
  static const auto info = wire::record<OllamaResponse>("OllamaResponse", "A summary chat reply.",
                                                        {
                                                            field<&OllamaResponse::message>("message"),
                                                            field<&OllamaResponse::eval_count>("eval_count"),
                                                            field<&OllamaResponse::prompt_eval_count>("prompt_eval_count"),
                                                        });
  return info;
}

OllamaClient::OllamaClient(std::string_view base_url, std::string model, Options options)
    : base_url_(base_url), model_(std::move(model)), http_(http_client::logged()), options_(std::move(options)) {
  // "http://host:11434/" must not give "//api/chat", which the server does
  // not serve.
  while (base_url_.ends_with('/')) base_url_.pop_back();
  record_completions_ =
      state::completion_log::init_recording(kRecordPrefix, "summary provider", options_.log_context);
}

Result<CompletionReply> OllamaClient::completion(const CompletionRequest& request, std::stop_token stop) const {
  return call(request, false, stop);
}

Result<CompletionReply> OllamaClient::json_completion(const CompletionRequest& request, std::stop_token stop) const {
  logging::info(kTarget,
                "json_completion called: model={} format=json max_tokens={} context_window_tokens={} [id: {}]",
                model_, request.max_output_tokens, optional_text(request.context_window_tokens),
                request.request_id);
  return call(request, true, stop);
}

Result<CompletionReply> OllamaClient::call(const CompletionRequest& request, bool json, std::stop_token stop) const {
  OllamaRequest body;
  body.model = model_;
  body.messages = {{"system", request.system_prompt}, {"user", request.user_prompt}};
  body.options = OllamaOptions{wire::shortest_double(request.temperature), request.max_output_tokens, request.context_window_tokens};
  if (json) body.format = "json";

  auto record = [&](std::string_view event, const wire::Value& payload) {
    state::completion_log::append_event_jsonl(record_completions_, kRecordPrefix, "ollama", event, payload,
                                              options_.log_context);
  };
  record("request", wire::to_value(body));
  if (!json) logging::debug(kTarget, "Requesting completion from {} [id: {}]", model_, request.request_id);

  auto post = http_client::Request::post(base_url_ + "/api/chat", wire::to_text(body), "application/json");
  post.stop = stop;
  auto response = TRY(http_.send(std::move(post)));
  if (!response.is_success()) {
    wire::Value payload = wire::Value::object();
    payload["status"] = response.status;
    payload["body"] = wire::valid_utf8(response.body);
    record("response_error", payload);
    return fail("Ollama API error: {}", wire::valid_utf8(response.body));
  }
  auto decoded = wire::from_text<OllamaResponse>(response.body);
  if (!decoded) return fail("failed to decode the Ollama reply: {}", decoded.error().message());
  record("response", wire::to_value(*decoded));
  if (json) {
    logging::info(kTarget, "json_completion done: in={} out={} [id: {}]", optional_text(decoded->prompt_eval_count),
                  optional_text(decoded->eval_count), request.request_id);
  }
  return CompletionReply{std::move(decoded->message.content), decoded->prompt_eval_count, decoded->eval_count};
}

}  // namespace ravlin::ai::providers::ollama
