/*
 * Talks to an Ollama server's chat endpoint for agent turns and for summaries. An agent turn,
 * whole or streamed, is converted once into a Call, sent as a ChatRequest, and the reply is turned
 * back into a message with its tool calls and token usage. The Call outlives a single attempt, so
 * that one retry can be sent with guidance added. A summary goes through summary_call, which
 * builds its own request and makes a single attempt. Requests and the replies that could be read
 * are also written to the completion log.
 */
#include "ai/providers/ollama.hpp"

#include <algorithm>
#include <limits>

#include "ai/chat_completions.hpp"
#include "ai/completion_log.hpp"
#include "ai/provider_key.hpp"
#include "http_client/log_url.hpp"
#include "logging/log.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::ai::providers::ollama {

using messages::Message;
using messages::Tool;
using messages::ToolCall;

namespace {

constexpr std::string_view kTarget = "ravlin::ai::providers::ollama";
// Given to calls from Ollama's structured list and to those recovered from plain text alike.
constexpr std::string_view kCallId = "call_ollama";
// Appears in the log lines only. The limit itself is the test for attempt 0 in both completion
// loops, so the two must be changed together.
constexpr unsigned kMaxRetries = 1;
// What the server answers when it could not read the model's tool call; the
// call is then asked for again.
constexpr std::string_view kToolCallParseError = "error parsing tool call";

OllamaMessage convert(const Message& message) {
  if (const auto* system = message.get_if<Message::System>()) return {"system", system->content, std::nullopt};
  if (const auto* user = message.get_if<Message::User>()) return {"user", user->content, std::nullopt};
  if (const auto* tool = message.get_if<Message::Tool>()) return {"tool", tool->content, std::nullopt};
  // The three other kinds have returned above, so this must be an assistant message; std::get
  // would throw for a further kind.
  const auto& assistant = std::get<Message::Assistant>(message.value);
  OllamaMessage out{"assistant", assistant.content.value_or(""), std::nullopt};
  if (assistant.tool_calls) {
    out.tool_calls.emplace();
    for (const auto& call : *assistant.tool_calls) {
      // Messages hold arguments as JSON text, while Ollama takes them as a JSON value. Text that
      // does not parse is sent as an empty object, so one bad call in the history does not block
      // the request.
      auto arguments = wire::parse(call.arguments);
      out.tool_calls->push_back(OllamaToolCall{{call.name, arguments ? std::move(*arguments) : wire::Value::object()}});
    }
  }
  return out;
}

std::optional<TokenUsage> usage_of(const ChatResponse& response) {
  // Without an output count there is no usage at all, whereas a missing prompt count is taken as
  // 0.
  if (!response.eval_count) return std::nullopt;
  const std::uint32_t prompt = response.prompt_eval_count.value_or(0);
  const std::uint32_t completion = *response.eval_count;
  // The sum is made in 64 bits and then capped: 4294967000 and 1000 would wrap to 704 in 32 bits,
  // but give 4294967295 here.
  const std::uint64_t total = std::uint64_t{prompt} + completion;
  return TokenUsage{
      prompt, completion,
      static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()))};
}

bool is_empty_reply(const OllamaMessage& message) {
  // White space alone counts as empty, and so does a tool call list that is present but has no
  // entries.
  return utils::trim_unicode(message.content).empty() && (!message.tool_calls || message.tool_calls->empty());
}

bool retryable_status(int status, std::string_view body) {
  // Both conditions are needed: a 500 for another reason is returned to the caller without a
  // retry.
  return status == 500 && body.find(kToolCallParseError) != std::string_view::npos;
}

// A stream that failed because the server could not read the model's tool
// call: its error record says so.
bool retryable_stream_error(const Error& error) {
  // The payload is attached by handle_line when the server sends an error record. An error that
  // lacks it, such as that of an unparseable line, is not retried.
  const auto* record = error.payload<OllamaStreamError>();
  return record != nullptr && record->error.find(kToolCallParseError) != std::string::npos;
}

// A reply with an error status: Ollama's own error record ({"error": ...})
// is the server's words about the request; anything else (a web page, "404
// page not found") comes from something that is not Ollama's chat endpoint.
Error failed_reply(int status, const std::string& body, const std::string& address) {
  const bool error_object = wire::from_text<OllamaStreamError>(body).has_value();
  return ProviderError::http(static_cast<std::uint16_t>(status), wire::valid_utf8(body), error_object, address);
}

// A reply (or a line of a streamed one) that came back but is no answer.
Error unreadable(Error error, std::string_view body, int status) {
  return std::move(error).with_payload(
      chat_completions::UnreadableReply{wire::valid_utf8(body), static_cast<std::uint16_t>(status)});
}

wire::Value error_payload(int status, const std::string& body) {
  wire::Value payload = wire::Value::object();
  payload["body"] = wire::valid_utf8(body);
  payload["status"] = status;
  return payload;
}

// "Some(8192)" or "None".
std::string optional_text(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Reads one stream line into the gathered message, counting in
// `gathered_bytes` what it holds (a reply gathered past the bound of one
// read whole fails); a failure ends the stream.
Result<std::optional<ChatResponse>> handle_line(std::string_view line, OllamaMessage& gathered,
                                                std::size_t& gathered_bytes, StreamSink& sink) {
  auto chunk = wire::from_text<ChatResponse>(line);
  if (!chunk) {
    // An error record is looked for only after the line failed to read as a chunk. The record
    // travels as payload, because the retry decision reads it there and not in the message text.
    if (auto streamed_error = wire::from_text<OllamaStreamError>(line)) {
      return fail(Error(fmt::format("Ollama stream error: {}", streamed_error->error)).with_payload(*streamed_error));
    }
    // The status is written as 200 because lines are read only from a stream that opened
    // successfully, and this function is not told the exact code.
    return fail(
        unreadable(rephrased(chunk.error(), "Unparseable Ollama stream line: {}", chunk.error().message()), line, 200));
  }
  // The size is counted before anything is stored or shown, so a chunk that passes the bound
  // reaches neither the gathered message nor the sink. Tool calls count with their name and their
  // arguments as JSON text.
  gathered_bytes += chunk->message.content.size();
  if (chunk->message.tool_calls) {
    for (const auto& call : *chunk->message.tool_calls) {
      gathered_bytes += call.function.name.size() + wire::to_text(call.function.arguments).size();
    }
  }
  if (gathered_bytes > http_client::kDefaultMaxBodyBytes) {
    return fail(http_client::too_large("the streamed reply", http_client::kDefaultMaxBodyBytes));
  }
  if (!chunk->message.content.empty()) {
    gathered.content += chunk->message.content;
    sink.text(chunk->message.content);
  }
  if (chunk->message.tool_calls) {
    // The sink gets a pointer into this chunk, which ends with this function, so a sink must copy
    // the arguments it wants to keep.
    for (const auto& call : *chunk->message.tool_calls) sink.tool_call(call.function.name, &call.function.arguments);
    if (!gathered.tool_calls) gathered.tool_calls.emplace();
    gathered.tool_calls->insert(gathered.tool_calls->end(), chunk->message.tool_calls->begin(),
                                chunk->message.tool_calls->end());
  }
  // The chunk is returned only when it is marked done. The empty optional below means that the
  // line was fine and more should follow; it is not a failure.
  if (chunk->done) return std::optional<ChatResponse>(std::move(*chunk));
  return std::optional<ChatResponse>();
}

}  // namespace

// What one agent turn carries from its first attempt to its retry. It belongs to the turn and not
// to the provider, so turns do not see each other's attempt count or added guidance.
struct OllamaProvider::Call {
  std::vector<OllamaMessage> messages;
  std::optional<std::vector<OllamaTool>> tools;
  // 0 for the first try and 1 for the retry; each cause of a retry requires 0, so they share a
  // single one.
  unsigned attempt = 0;
};

void append_retry_guidance(std::vector<OllamaMessage>& messages) {
  // This changes the converted copy held by the Call; the caller's own conversation never sees the
  // extra message.
  messages.push_back(OllamaMessage{"user", std::string(kRetryGuidance), std::nullopt});
}

OllamaProvider::OllamaProvider(std::string_view base_url, std::string model, std::uint32_t max_output_tokens,
                               Options options)
    : base_url_(base_url),
      model_(std::move(model)),
      http_(http_client::logged()),
      max_output_tokens_(max_output_tokens),
      options_(std::move(options)) {
  // "http://host:11434/" must not give "//api/chat", which the server does
  // not serve.
  while (base_url_.ends_with('/')) base_url_.pop_back();
  // The result is kept because record() hands it back with each event it appends.
  record_completions_ = ai::completion_log::init_recording(record_prefix(options_.role), record_label(options_.role),
                                                           options_.log_context);
}

// Zero is raised to 1. The value is loaded for each agent request, so a change also reaches the
// retry of a turn already under way; summaries carry their own limit.
void OllamaProvider::set_max_output_tokens(std::uint32_t n) { max_output_tokens_ = std::max<std::uint32_t>(n, 1); }

void OllamaProvider::record(std::string_view event, const wire::Value& payload) const {
  ai::completion_log::append_event_jsonl(record_completions_, record_prefix(options_.role),
                                         key_name(ProviderKey::Ollama), event, payload, options_.log_context);
}

http_client::Request OllamaProvider::post(const ChatRequest& body, std::stop_token stop) const {
  // Recorded before sending, so a request that gets no reply is in the log as well, and a retry
  // appears as a request of its own.
  record("request", wire::to_value(body));
  auto request = http_client::Request::post(chat_url(), wire::to_text(body), "application/json");
  request.stop = std::move(stop);
  return request;
}

OllamaProvider::Call OllamaProvider::prepare(const std::vector<Message>& messages,
                                             const std::vector<Tool>& tools) const {
  Call call;
  for (const auto& m : messages) call.messages.push_back(convert(m));
  // Without tools the field stays absent instead of becoming an empty list.
  if (!tools.empty()) {
    call.tools.emplace();
    for (const auto& t : tools) call.tools->push_back(OllamaTool{"function", {t.name, t.description, t.parameters}});
  }
  return call;
}

// Copies the messages and tools, leaving the Call intact for a second attempt. Temperature and
// context size are left unset for agent turns, so the server's own values apply.
ChatRequest OllamaProvider::request(const Call& call, bool stream) const {
  return ChatRequest{model_,       call.messages,
                     stream,       OllamaOptions{std::nullopt, max_output_tokens_.load(), std::nullopt},
                     std::nullopt, call.tools};
}

// Loops at most twice. A tool call the server could not parse or an empty reply leads to the
// second round; transport errors, other error statuses and undecodable replies return at once.
ProviderResult OllamaProvider::completion(const std::vector<Message>& messages, const std::vector<Tool>& tools,
                                          std::stop_token stop) {
  Call call = prepare(messages, tools);

  for (;;) {
    auto response = http_.send(post(request(call, false), stop));
    if (!response) return std::unexpected(std::move(response.error()));
    if (!response->is_success()) {
      const bool retry = call.attempt == 0 && retryable_status(response->status, response->body);
      // Recorded before the retry is decided on, so the log keeps the first failure even when the
      // second attempt succeeds.
      record("response_error", error_payload(response->status, response->body));
      if (retry) {
        call.attempt = 1;
        logging::warn(kTarget, "Ollama parse error response; retrying completion ({}/{})", call.attempt, kMaxRetries);
        append_retry_guidance(call.messages);
        continue;
      }
      return std::unexpected(failed_reply(response->status, response->body, http_client::url_for_log(chat_url())));
    }
    auto reply = wire::from_text<ChatResponse>(response->body);
    if (!reply) {
      return std::unexpected(
          unreadable(rephrased(reply.error(), "failed to decode the Ollama reply: {}", reply.error().message()),
                     response->body, response->status));
    }
    record("response", wire::to_value(*reply));
    logging::debug(kTarget, "Ollama raw response - content: {}, tool_calls: {}",
                   wire::debug_text(reply->message.content), wire::to_text(reply->message.tool_calls));
    // A second empty reply is not an error: it falls through and is returned as a message.
    if (call.attempt == 0 && is_empty_reply(reply->message)) {
      call.attempt = 1;
      logging::warn(kTarget, "Ollama returned empty assistant message without tool calls; retrying completion ({}/{})",
                    call.attempt, kMaxRetries);
      append_retry_guidance(call.messages);
      continue;
    }
    return ProviderResponse{convert_from_ollama_response(*reply), usage_of(*reply)};
  }
}

ProviderResult OllamaProvider::completion_streaming(const std::vector<Message>& messages,
                                                    const std::vector<Tool>& tools, StreamSink& sink,
                                                    std::stop_token stop) {
  Call call = prepare(messages, tools);

  // Shared by the three causes of a retry below. The sink may already have been given text from
  // the failed attempt, so it is told to restart before the new stream begins.
  auto retry = [&](std::string_view why) {
    call.attempt = 1;
    logging::warn(kTarget, "{} ({}/{})", why, call.attempt, kMaxRetries);
    sink.restart();
    append_retry_guidance(call.messages);
  };

  for (;;) {
    auto opened = http_.open(post(request(call, true), stop));
    if (!opened) return std::unexpected(std::move(opened.error()));
    http_client::ResponseStream& stream = *opened;
    if (!stream.is_success()) {
      // An error reply is no stream of chunks, so its body is read whole before it can be searched
      // for the tool call error.
      auto text = stream.read_to_string();
      if (!text) return std::unexpected(std::move(text.error()));
      const bool again = call.attempt == 0 && retryable_status(stream.status(), *text);
      record("response_error", error_payload(stream.status(), *text));
      if (again) {
        retry("Ollama parse error response; retrying streamed completion");
        continue;
      }
      return std::unexpected(failed_reply(stream.status(), *text, http_client::url_for_log(chat_url())));
    }

    std::string buffer;
    // What a stream may make this hold, its line not yet ended and the reply
    // gathered from its lines, is bounded as a reply read whole is.
    constexpr std::size_t kBound = http_client::kDefaultMaxBodyBytes;
    // Everything gathered is declared inside the loop, so a retry starts from nothing and cannot
    // mix in pieces of the failed stream.
    std::size_t gathered_bytes = 0;
    OllamaMessage gathered{"assistant", "", std::nullopt};
    std::optional<ChatResponse> final_chunk;
    std::optional<Error> stream_error;
    auto take_line = [&](std::string_view raw) {
      // The text is made valid UTF-8 only once the line is complete. Doing it for each piece would
      // damage a character whose bytes arrive in two pieces.
      const std::string text = wire::valid_utf8(raw);
      const std::string_view line = utils::trim_unicode(text);
      // Blank lines are skipped and reading goes on; false is returned only after stream_error has
      // been set.
      if (line.empty()) return true;
      auto handled = handle_line(line, gathered, gathered_bytes, sink);
      if (!handled) {
        stream_error = std::move(handled.error());
        return false;
      }
      if (*handled) final_chunk = std::move(**handled);
      return true;
    };
    for (bool reading = true; reading;) {
      auto piece = stream.next_chunk();
      if (!piece) {
        stream_error = std::move(piece.error());
        break;
      }
      if (!*piece) {
        // The last line may come without a line feed, so what is left in the buffer is still read.
        // Its return value is not needed, as a failure is already in stream_error.
        if (!buffer.empty()) take_line(buffer);
        break;
      }
      buffer += **piece;
      std::size_t start = 0;
      // Takes each complete line and keeps the rest. For "A\nB\nC" it handles A and B, start ends
      // at 4, and the erase below leaves "C" to be joined with the next piece.
      for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
        if (!take_line(std::string_view(buffer).substr(start, end - start))) {
          reading = false;
          break;
        }
      }
      buffer.erase(0, start);
      // Complete lines have been removed by now, so this measures one unfinished line. Without the
      // check a server that never sends a line feed could grow the buffer without end.
      if (reading && buffer.size() > kBound) {
        stream_error = http_client::too_large("a line of the streamed reply", kBound);
        break;
      }
    }

    // An error outranks a done chunk that came before it, so the turn fails or is retried even if
    // a final chunk was seen.
    if (stream_error) {
      if (call.attempt == 0 && retryable_stream_error(*stream_error)) {
        retry("Ollama mid-stream parse error; retrying streamed completion");
        continue;
      }
      return std::unexpected(std::move(*stream_error));
    }
    // A connection that closes early looks like a normal end of stream; the missing done chunk is
    // what shows that the reply was cut short.
    if (!final_chunk) return std::unexpected(Error("Ollama stream ended without a done chunk"));
    // The done chunk brings the token counts but just its own piece of the message. That piece was
    // already added by handle_line, so the gathered message replaces it without losing text.
    final_chunk->message = std::move(gathered);
    record("response", wire::to_value(*final_chunk));
    // Tested on the gathered message, since a done chunk on its own is often empty after a full
    // reply.
    if (call.attempt == 0 && is_empty_reply(final_chunk->message)) {
      retry("Ollama returned empty streamed assistant message without tool calls; retrying completion");
      continue;
    }
    return ProviderResponse{convert_from_ollama_response(*final_chunk), usage_of(*final_chunk)};
  }
}

Result<CompletionReply> OllamaProvider::completion(const CompletionRequest& request, std::stop_token stop) const {
  return summary_call(request, false, stop);
}

Result<CompletionReply> OllamaProvider::json_completion(const CompletionRequest& request, std::stop_token stop) const {
  logging::info(kTarget, "json_completion called: model={} format=json max_tokens={} context_window_tokens={} [id: {}]",
                model_, request.max_output_tokens, optional_text(request.context_window_tokens), request.request_id);
  return summary_call(request, true, stop);
}

// One attempt without tools. Limit, temperature and context size come from the request, not from
// the provider's agent settings, and the json flag sets the format field that asks for JSON
// output.
Result<CompletionReply> OllamaProvider::summary_call(const CompletionRequest& request, bool json,
                                                     std::stop_token stop) const {
  ChatRequest body{model_,
                   {{"system", request.system_prompt, std::nullopt}, {"user", request.user_prompt, std::nullopt}},
                   false,
                   OllamaOptions{wire::shortest_double(request.temperature), request.max_output_tokens,
                                 request.context_window_tokens},
                   json ? std::optional<std::string>("json") : std::nullopt,
                   std::nullopt};
  auto sent = post(body, stop);
  // json_completion has already logged its own line before coming here.
  if (!json) logging::debug(kTarget, "Requesting completion from {} [id: {}]", model_, request.request_id);
  auto response = TRY(http_.send(std::move(sent)));
  if (!response.is_success()) {
    record("response_error", error_payload(response.status, response.body));
    return fail("Ollama API error: {}", wire::valid_utf8(response.body));
  }
  auto decoded = wire::from_text<OllamaResponse>(response.body);
  if (!decoded)
    return fail(rephrased(decoded.error(), "failed to decode the Ollama reply: {}", decoded.error().message()));
  record("response", wire::to_value(*decoded));
  if (json) {
    logging::info(kTarget, "json_completion done: in={} out={} [id: {}]", optional_text(decoded->prompt_eval_count),
                  optional_text(decoded->eval_count), request.request_id);
  }
  // The content is passed on untrimmed, and token counts the server left out stay absent instead
  // of becoming 0.
  return CompletionReply{std::move(decoded->message.content), decoded->prompt_eval_count, decoded->eval_count};
}

// Tries three readings in turn: Ollama's structured calls, a tool call written as JSON text, and a
// bare think payload. What fits none of them is returned as plain text.
Message convert_from_ollama_response(const ChatResponse& response) {
  const OllamaMessage& reply = response.message;
  std::optional<std::string> content;
  if (!reply.content.empty()) content = reply.content;

  if (reply.tool_calls && !reply.tool_calls->empty()) {
    std::vector<ToolCall> calls;
    for (const auto& call : *reply.tool_calls) {
      const wire::Value& args = call.function.arguments;
      const wire::Value* used = &args;
      if (args.is_object()) {
        // Some replies wrap the arguments once more: {"parameters": {"path": "a"}} is unwrapped to
        // {"path": "a"}. If the inner value is not an object, the arguments are used whole. The
        // pointer refers into the response, so nothing is copied before the dump.
        if (auto inner = args.find("parameters"); inner != args.end() && inner->is_object()) used = &*inner;
      }
      calls.push_back(ToolCall{std::string(kCallId), call.function.name, wire::dump(*used)});
    }
    return Message::assistant(std::move(content), std::move(calls));
  }

  if (content) {
    // The entire content must be one JSON object, so prose that merely contains JSON stays text.
    if (auto parsed = wire::parse(*content); parsed && parsed->is_object()) {
      const wire::Value& object = *parsed;
      const auto name = object.find("name");
      if (name != object.end() && name->is_string() && object.contains("parameters")) {
        logging::warn(kTarget, "Model returned text-based tool call ({}), converting to structured format",
                      name->get<std::string>());
        // The original text stays in the message as content next to the call made from it. The
        // parameters are dumped whatever their JSON type.
        return Message::assistant(content, std::vector<ToolCall>{{std::string(kCallId), name->get<std::string>(),
                                                                  wire::dump(object["parameters"])}});
      }
      const auto category = object.find("category");
      const auto thought = object.find("thought");
      // An object with the two texts category and thought but no tool name is taken as the
      // arguments of the "think" tool. Other fields are dropped, since just these two are copied.
      if (category != object.end() && category->is_string() && thought != object.end() && thought->is_string()) {
        logging::warn(kTarget, "Model returned text-based think payload, converting to structured tool call");
        const wire::Value args{{"category", *category}, {"thought", *thought}};
        return Message::assistant(content, std::vector<ToolCall>{{std::string(kCallId), "think", wire::dump(args)}});
      }
    }
  }
  // With empty content this gives an assistant message without any, which is how a second empty
  // reply reaches the caller.
  return Message::assistant(std::move(content));
}

}  // namespace ravlin::ai::providers::ollama
