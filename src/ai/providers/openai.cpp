/*
 * Talks to an OpenAI-compatible chat completions endpoint for two kinds of caller: the agent,
 * whose conversation and tools go out plain or streamed, and summaries, which send two prompts and
 * want text back. Plain agent calls and summaries share exchange(), which records, times and logs
 * one request and hands back the raw error. Each path then translates that error its own way:
 * failed() makes provider errors for the agent, normalize_completion_error() adds a readable
 * sentence for a summary. Streaming does its own recording and logging, since its reply is
 * gathered piece by piece in a callback.
 */
#include "ai/providers/openai.hpp"

#include <algorithm>
#include <array>

#include "ai/completion_log.hpp"
#include "ai/model_capabilities.hpp"
#include "ai/provider_errors.hpp"
#include "http_client/elapsed.hpp"
#include "http_client/log_url.hpp"
#include "logging/log.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::ai::providers::openai {

namespace chat = chat_completions;
using messages::Message;
using messages::Tool;
using messages::ToolCall;

namespace {

constexpr std::string_view kTarget = "ravlin::ai::providers::openai";
constexpr std::string_view kRecordProvider = "openai-compatible";
// Tool-call indexes of a stream beyond this are refused: a gap is filled
// with empty calls, and an index from a broken server must not make one
// reply hold billions of them.
constexpr std::uint32_t kMaxToolCallIndex = 1023;

// Exactly one branch fills the message, and members that do not belong to its role stay absent. A
// tool result keeps its tool_call_id, which the server matches against the id of an earlier
// assistant call.
chat::RequestMessage convert(const Message& message) {
  chat::RequestMessage out;
  if (const auto* system = message.get_if<Message::System>()) {
    out.role = "system";
    out.content = system->content;
  } else if (const auto* user = message.get_if<Message::User>()) {
    out.role = "user";
    out.content = user->content;
  } else if (const auto* assistant = message.get_if<Message::Assistant>()) {
    out.role = "assistant";
    out.content = assistant->content;
    // Absent calls stay absent, while a present but empty list stays present. The arguments are
    // already JSON text and are passed on without parsing.
    if (assistant->tool_calls) {
      out.tool_calls.emplace();
      for (const auto& call : *assistant->tool_calls) {
        out.tool_calls->push_back(chat::MessageToolCall{call.id, "function", {call.name, call.arguments}});
      }
    }
  } else if (const auto* tool = message.get_if<Message::Tool>()) {
    out.role = "tool";
    out.content = tool->content;
    out.tool_call_id = tool->tool_call_id;
  }
  return out;
}

// Keeps a three-digit status and turns the rest into 500: 429 stays 429, while 0 and 1000 both
// become 500.
std::uint16_t clamp_status(std::uint16_t status) { return status >= 100 && status <= 999 ? status : 500; }

// " id={id}" for a summary's call, nothing for the agent's.
std::string id_text(std::optional<std::string_view> id) { return id ? fmt::format(" id={}", *id) : std::string(); }

// One tool call of a streamed reply while its fragments are still arriving; its place in the
// builders vector is the call's index.
struct ToolCallBuilder {
  std::string id;
  std::string name;
  std::string arguments;
};

// "Some(Stop)", "Some(ContentFilter)", "None".
std::string finish_reason_text(const std::optional<std::string>& reason) {
  if (!reason) return "None";
  std::string name;
  bool upper = true;
  for (const char c : *reason) {
    // An underscore is dropped and raises the next letter, so "content_filter" gives
    // "ContentFilter". Only ASCII a to z are raised; other characters are copied as they are.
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

// Members are initialised in the order the class declares them, not the order written here.
// client_ must come before log_endpoint_, which reads its base, and before options_, because
// options.client is read before options is moved from.
OpenAIProvider::OpenAIProvider(std::string api_key, std::string_view base_url, std::string model,
                               std::uint32_t max_output_tokens, Options options)
    : client_(base_url, std::move(api_key), options.client),
      model_(std::move(model)),
      log_endpoint_(http_client::url_for_log(client_.api_base() + "/chat/completions")),
      max_output_tokens_(max_output_tokens),
      options_(std::move(options)) {
  // Runs in the body because it reads the role and log context from options_, which must be in
  // place by then.
  recording_ = ai::completion_log::init_recording(record_prefix(options_.role), record_label(options_.role),
                                                  options_.log_context);
}

// Raises 0 to 1, whereas the constructor keeps the limit it is given.
void OpenAIProvider::set_max_output_tokens(std::uint32_t n) { max_output_tokens_ = std::max<std::uint32_t>(n, 1); }

// Builds the agent's request for both the plain and the streamed call, so the two differ only in
// their stream members.
Result<chat::ChatRequest> OpenAIProvider::build_request(const std::vector<Message>& messages,
                                                        const std::vector<Tool>& tools, bool stream) const {
  chat::ChatRequest request;
  request.model = model_;
  for (const auto& message : messages) request.messages.push_back(convert(message));
  request.tools.emplace();
  for (const auto& tool : tools) {
    request.tools->push_back(chat::ToolDefinition{"function", {tool.name, tool.description, tool.parameters}});
  }
  // The limit is read once per request, so a change made during a call takes effect with the next
  // one.
  request.max_completion_tokens = max_output_tokens_.load();
  // Some models refuse a temperature, so it is left unset unless the capability table allows it.
  if (model_capabilities::capabilities_for_model(model_).supports_temperature) request.temperature = 0.2;
  if (stream) {
    request.stream = true;
    // Asks for token usage, which a stream otherwise leaves out; it arrives in a late chunk that
    // has no choices.
    request.stream_options = chat::StreamOptions{true};
  }
  return request;
}

void OpenAIProvider::record(std::string_view event, const wire::Value& payload) const {
  ai::completion_log::append_event_jsonl(recording_, record_prefix(options_.role), kRecordProvider, event, payload,
                                         options_.log_context);
}

// The error comes back untranslated because the agent and the summaries word it differently. An
// absent id marks an agent call.
Result<chat::ChatResponse> OpenAIProvider::exchange(const chat::ChatRequest& request, std::string_view operation,
                                                    std::optional<std::string_view> id, std::stop_token stop) const {
  // Recorded before sending, so a call that fails still leaves its request behind, with no
  // "response" event after it.
  record("request", wire::to_value(request));
  logging::info(kTarget, "→ AI {} POST {} model={}{}", operation, log_endpoint_, model_, id_text(id));
  const auto start = options_.client.clock->steady_now();
  auto reply = client_.create(request, stop);
  const std::string elapsed = http_client::format_elapsed(start, *options_.client.clock);
  if (!reply) {
    log_provider_request_err(operation, log_endpoint_, model_, id, reply.error(), elapsed);
    return reply;
  }
  log_provider_request_ok(operation, log_endpoint_, model_, id, elapsed);
  record("response", wire::to_value(*reply));
  return reply;
}

// Turns a raw client error into the one the agent's caller sees; an error that neither classifier
// knows is returned unchanged.
Error OpenAIProvider::failed(const Error& error, bool streaming) const {
  // This check comes first because a refusal to stream can also be an ordinary API error, and the
  // general classifier below would hide that streaming was the cause.
  if (streaming) {
    if (auto refused = classify_streaming_rejection(error)) return ProviderError::streaming_unsupported(*refused);
  }
  if (auto classified = provider_errors::classify_openai_error(error)) {
    return ProviderError::http(clamp_status(classified->status), std::move(classified->message),
                               classified->error_object, log_endpoint_);
  }
  return error;
}

// Only the first choice is used. A reply without choices is an error even though the request
// itself succeeded, and it has by then been logged as ok and recorded.
ProviderResult OpenAIProvider::completion(const std::vector<Message>& messages, const std::vector<Tool>& tools,
                                          std::stop_token stop) {
  auto request = build_request(messages, tools, false);
  if (!request) return std::unexpected(request.error());
  auto reply = exchange(*request, "chat", std::nullopt, stop);
  if (!reply) return std::unexpected(failed(reply.error(), false));
  if (reply->choices.empty()) return std::unexpected(Error("No response from OpenAI"));

  const chat::ReplyMessage& first = reply->choices.front().message;
  std::optional<std::vector<ToolCall>> calls;
  if (first.tool_calls) {
    calls.emplace();
    for (const auto& call : *first.tool_calls)
      calls->push_back(ToolCall{call.id, call.function.name, call.function.arguments});
  }
  ProviderResponse response{Message::assistant(first.content, std::move(calls)), std::nullopt};
  // Without usage in the reply, the response's usage stays empty and does not become zero counts.
  if (reply->usage) {
    response.usage = TokenUsage{reply->usage->prompt_tokens, reply->usage->completion_tokens,
                                reply->usage->total_tokens};
  }
  return response;
}

// Each chunk goes two ways: to the sink at once, for live display, and into content and builders,
// from which the final message is made. The callback returns false to end the stream early. On
// failure the caller gets an error and no partial message, though the sink may already have
// received text.
ProviderResult OpenAIProvider::completion_streaming(const std::vector<Message>& messages,
                                                    const std::vector<Tool>& tools, StreamSink& sink,
                                                    std::stop_token stop) {
  auto request = build_request(messages, tools, true);
  if (!request) return std::unexpected(request.error());
  record("request", wire::to_value(*request));
  logging::info(kTarget, "→ AI {} POST {} model={}", "chat-stream", log_endpoint_, model_);
  const auto start = options_.client.clock->steady_now();

  std::string content;
  std::vector<ToolCallBuilder> builders;
  std::optional<chat::Usage> usage;
  // The callback can only answer true or false, so the reason for stopping is kept here until
  // create_stream returns.
  std::optional<Error> broken;
  // What the reply gathered (its text, the calls' names and arguments) is
  // bounded as a reply read whole is, however small its events.
  std::size_t gathered = 0;
  // Adds to one running total for text, names and arguments together. A total exactly at the limit
  // passes; one byte more sets broken and stops the stream.
  auto within_bound = [&](std::size_t more) {
    gathered += more;
    if (gathered <= http_client::kDefaultMaxBodyBytes) return true;
    broken = http_client::too_large("the streamed reply", http_client::kDefaultMaxBodyBytes);
    return false;
  };

  auto streamed = client_.create_stream(
      *request,
      [&](chat::ChatChunk chunk) {
        // Must come before the test for empty choices, since the chunk that carries the usage has
        // none. A later usage replaces an earlier one.
        if (chunk.usage) usage = chunk.usage;
        if (chunk.choices.empty()) return true;
        const chat::Delta& delta = chunk.choices.front().delta;
        // Checked before appending, so a piece that passes the limit reaches neither content nor
        // the sink.
        if (delta.content && !within_bound(delta.content->size())) return false;
        if (delta.content && !delta.content->empty()) {
          content += *delta.content;
          sink.text(*delta.content);
        }
        if (!delta.tool_calls) return true;
        for (const auto& fragment : *delta.tool_calls) {
          const std::uint32_t i = fragment.index;
          // Index 1023 is accepted and 1024 ends the stream. The test has to precede the resize,
          // which would otherwise allocate up to whatever index was sent.
          if (i > kMaxToolCallIndex) {
            broken = Error(fmt::format("tool-call index {} out of range", i));
            return false;
          }
          // Grows to fit the index: index 2 on an empty vector makes three builders. The reference
          // is taken after the resize, which may move the elements.
          if (builders.size() <= i) builders.resize(i + 1);
          ToolCallBuilder& builder = builders[i];
          // An id replaces the previous one, while names and arguments are appended: the pieces
          // {"a": and 1} join into {"a":1}.
          if (fragment.id) builder.id = *fragment.id;
          if (fragment.function) {
            const auto& name = fragment.function->name;
            const auto& arguments = fragment.function->arguments;
            if (!within_bound((name ? name->size() : 0) + (arguments ? arguments->size() : 0))) return false;
            if (fragment.function->name) builder.name += *fragment.function->name;
            if (fragment.function->arguments) builder.arguments += *fragment.function->arguments;
          }
          // An id marks the start of a call, so the sink hears of the call here, before the
          // arguments of the same fragment. Fragments without an id only continue it.
          if (fragment.id) {
            if (builder.name.empty()) continue;
            sink.tool_call(builder.name, nullptr);
          }
          if (fragment.function && fragment.function->arguments && !fragment.function->arguments->empty()) {
            sink.arguments(i, builder.name, *fragment.function->arguments);
          }
        }
        return true;
      },
      stop);
  // A stream stopped by the callback can still come back as a success, so the stored reason turns
  // it into a failure. An error from the client itself takes precedence.
  if (streamed && broken) streamed = std::unexpected(std::move(*broken));
  const std::string elapsed = http_client::format_elapsed(start, *options_.client.clock);
  if (!streamed) {
    log_provider_request_err("chat-stream", log_endpoint_, model_, std::nullopt, streamed.error(), elapsed);
    return std::unexpected(failed(streamed.error(), true));
  }

  log_provider_request_ok("chat-stream", log_endpoint_, model_, std::nullopt, elapsed);
  std::optional<std::vector<ToolCall>> calls;
  if (!builders.empty()) {
    calls.emplace();
    for (auto& b : builders) calls->push_back(ToolCall{std::move(b.id), std::move(b.name), std::move(b.arguments)});
  }
  // Empty text becomes no content, so a reply made of tool calls alone looks the same as one read
  // whole.
  Message message = Message::assistant(content.empty() ? std::nullopt : std::optional(std::move(content)),
                                       std::move(calls));
  // There is no single reply object to record for a stream, so the gathered message is written as
  // debug text. This has to happen before the message is moved into the response.
  wire::Value payload = wire::Value::object();
  payload["message"] = wire::debug_text(message);
  payload["streamed"] = true;
  record("response", payload);
  ProviderResponse response{std::move(message), std::nullopt};
  if (usage) response.usage = TokenUsage{usage->prompt_tokens, usage->completion_tokens, usage->total_tokens};
  return response;
}

Result<CompletionReply> OpenAIProvider::completion(const CompletionRequest& request, std::stop_token stop) const {
  return summary_call(request, false, stop);
}

// Takes the same path as completion(); the flag adds the json_object response format and changes
// the operation name in the logs.
Result<CompletionReply> OpenAIProvider::json_completion(const CompletionRequest& request, std::stop_token stop) const {
  logging::info(kTarget, "json_completion called: model={} response_format=json_object [id: {}]", model_,
                request.request_id);
  return summary_call(request, true, stop);
}

// The output limit and temperature come from the summary's request; the agent's max_output_tokens_
// and its fixed temperature play no part.
Result<CompletionReply> OpenAIProvider::summary_call(const CompletionRequest& request, bool json,
                                                     std::stop_token stop) const {
  chat::ChatRequest body;
  body.model = model_;
  body.messages.push_back(chat::RequestMessage{"system", request.system_prompt, std::nullopt, std::nullopt});
  body.messages.push_back(chat::RequestMessage{"user", request.user_prompt, std::nullopt, std::nullopt});
  body.max_completion_tokens = request.max_output_tokens;
  if (model_capabilities::capabilities_for_model(model_).supports_temperature) {
    // Widening a 32-bit 0.2 directly would send 0.20000000298023224; the shortest form sends 0.2.
    body.temperature = wire::shortest_double(request.temperature);
  }
  if (json) body.response_format = chat::ResponseFormat{"json_object"};

  logging::debug(kTarget, "Requesting {}completion from {} [id: {}]", json ? "JSON " : "", model_, request.request_id);
  auto response = exchange(body, json ? "json_chat" : "chat", request.request_id, stop);
  if (!response) return fail(normalize_completion_error(std::move(response.error()), log_endpoint_));
  // TRY leaves with the error when there is no text, so a reply returned from here has non-empty
  // content. The Ollama provider differs by returning an empty reply as it is.
  CompletionReply reply{TRY(extract_content_or_length_error(*response)), std::nullopt, std::nullopt};
  if (response->usage) {
    reply.input_tokens = response->usage->prompt_tokens;
    reply.output_tokens = response->usage->completion_tokens;
  }
  return reply;
}

// Decides whether an API error means the server refuses to stream, and returns its message in the
// original case if so. It tries the named parameter first, then the wording.
std::optional<std::string> classify_api_streaming_rejection(const chat::ApiError& error) {
  if (error.param == "stream" || error.param == "stream_options") return error.message;
  const std::string lower = utils::ascii_lowercase(error.message);
  auto has = [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; };
  // The quotes matter: a bare "stream" would also match "upstream". "Unknown parameter: 'stream'"
  // passes both this test and the list of refusals, while "Unsupported value: 'temperature'" fails
  // here.
  const bool mentions_streaming = has("stream_options") || has("'stream'") || has("\"stream\"");
  static constexpr std::array<std::string_view, 6> kRefusals = {
      "unsupported", "not supported", "does not support", "not implemented", "unknown parameter", "unrecognized"};
  if (mentions_streaming && std::any_of(kRefusals.begin(), kRefusals.end(), has)) return error.message;
  // Catches plain sentences that name no parameter, such as "Streaming is not supported for this
  // model".
  if (has("streaming is not supported") || has("streaming not supported") || has("does not support streaming")) {
    return error.message;
  }
  return std::nullopt;
}

// Looks at a decoded API error first, then tries to read an undecodable reply's body as one. Other
// errors, such as a lost connection, say nothing about streaming and give nullopt.
std::optional<std::string> classify_streaming_rejection(const Error& error) {
  if (const auto* api = error.payload<chat::ApiError>()) return classify_api_streaming_rejection(*api);
  if (const auto* unreadable = error.payload<chat::UnreadableReply>()) {
    auto object = wire::from_text<chat::ApiError>(unreadable->body);
    if (object) return classify_api_streaming_rejection(*object);
  }
  return std::nullopt;
}

void log_provider_request_ok(std::string_view operation, std::string_view endpoint, std::string_view model,
                             std::optional<std::string_view> id, std::string_view elapsed) {
  logging::info(kTarget, "← AI {} POST {} model={}{} ok ({})", operation, endpoint, model, id_text(id), elapsed);
}

// A classified error is logged by status alone, without its message, and with the status as
// classified, before failed() clamps it. Any other error is logged in full.
void log_provider_request_err(std::string_view operation, std::string_view endpoint, std::string_view model,
                              std::optional<std::string_view> id, const Error& error, std::string_view elapsed) {
  if (auto classified = provider_errors::classify_openai_error(error)) {
    logging::warn(kTarget, "✗ AI {} POST {} model={}{} failed status={} ({})", operation, endpoint, model, id_text(id),
                  classified->status, elapsed);
  } else {
    logging::warn(kTarget, "✗ AI {} POST {} model={}{} failed: {} ({})", operation, endpoint, model, id_text(id), error,
                  elapsed);
  }
}

// Returns the first choice's text or an error that explains its absence. The order counts: text
// that was cut off by the limit is still returned, and "length" matters only when there is none.
Result<std::string> extract_content_or_length_error(const chat::ChatResponse& response) {
  if (response.choices.empty()) {
    return fail("provider returned no choices (model={}, id={})", response.model, wire::debug_text(response.id));
  }
  const chat::Choice& first = response.choices.front();
  if (first.message.content && !first.message.content->empty()) return *first.message.content;
  // The number shown is the tokens the reply reports as used, such as 4096, or 0 when it has no
  // usage; it is not the limit that was requested.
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

// Adds a readable sentence to a summary's error as context. An oversized reply is tested first
// because it has its own sentence and needs no status; an error that cannot be classified passes
// through unchanged.
Error normalize_completion_error(Error error, std::string_view address) {
  if (error.payload<http_client::TooLarge>() != nullptr) {
    return std::move(error).add_context(std::string(provider_errors::kReplyTooLargeSentence));
  }
  auto classified = provider_errors::classify_openai_error(error);
  if (!classified) return error;
  return std::move(error).add_context(
      provider_errors::friendly_provider_error(classified->status, classified->error_object, address));
}

}  // namespace ravlin::ai::providers::openai
