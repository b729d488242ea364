/*
 * Maps the structs of Ollama's chat exchange to their JSON member names, with one wire_info
 * overload per struct, chosen by the type of its Tag argument. Each table is a function-local
 * static, built on the first call and returned by reference from then on. The structs nest, so a
 * request reaches OllamaFunctionCall through its messages and their tool calls, and ChatResponse
 * shares OllamaMessage with ChatRequest. A key changed in that table therefore changes both what
 * is sent and what is read.
 */
#include "ai/providers/ollama_wire.hpp"

namespace ravlin::ai::providers::ollama {

using wire::field;

// The arguments stay a generic JSON value here, unlike the OpenAI records, where they travel as a
// string of JSON text.
const wire::RecordInfo<OllamaFunctionCall>& wire_info(wire::Tag<OllamaFunctionCall>) {
  static const auto info = wire::record<OllamaFunctionCall>(
      "OllamaFunctionCall", "The function of a tool call.",
      {field<&OllamaFunctionCall::name>("name"), field<&OllamaFunctionCall::arguments>("arguments")});
  return info;
}

// Only the function is bound, so an id sent by a server is ignored as an unknown member and the
// message converter has to supply one.
const wire::RecordInfo<OllamaToolCall>& wire_info(wire::Tag<OllamaToolCall>) {
  static const auto info = wire::record<OllamaToolCall>("OllamaToolCall", "A tool call of a message.",
                                                        {field<&OllamaToolCall::function>("function")});
  return info;
}

// Content has no skip, so an assistant message with tool calls alone still carries "content":"",
// while a plain user message has no "tool_calls" key.
const wire::RecordInfo<OllamaMessage>& wire_info(wire::Tag<OllamaMessage>) {
  static const auto info = wire::record<OllamaMessage>(
      "OllamaMessage", "A chat message.",
      {
          field<&OllamaMessage::role>("role"),
          field<&OllamaMessage::content>("content"),
          field<&OllamaMessage::tool_calls>("tool_calls").skip_if_absent(),
      });
  return info;
}

// The parameters are written as the JSON value they hold, so a tool's schema needs no record of
// its own.
const wire::RecordInfo<OllamaToolFunction>& wire_info(wire::Tag<OllamaToolFunction>) {
  static const auto info = wire::record<OllamaToolFunction>("OllamaToolFunction", "A function offered to the model.",
                                                            {
                                                                field<&OllamaToolFunction::name>("name"),
                                                                field<&OllamaToolFunction::description>("description"),
                                                                field<&OllamaToolFunction::parameters>("parameters"),
                                                            });
  return info;
}

// The struct presets type to "function", so a caller has only the function to fill in.
const wire::RecordInfo<OllamaTool>& wire_info(wire::Tag<OllamaTool>) {
  static const auto info = wire::record<OllamaTool>(
      "OllamaTool", "A tool offered to the model.",
      {field<&OllamaTool::type>("type"), field<&OllamaTool::function>("function")});
  return info;
}

// An agent request carries num_predict alone. That member has no skip, so a limit of 0 is written
// as 0 and not dropped.
const wire::RecordInfo<OllamaOptions>& wire_info(wire::Tag<OllamaOptions>) {
  static const auto info = wire::record<OllamaOptions>(
      "OllamaOptions", "Options of a request.",
      {
          field<&OllamaOptions::temperature>("temperature").skip_if_absent(),
          field<&OllamaOptions::num_predict>("num_predict"),
          field<&OllamaOptions::num_ctx>("num_ctx").skip_if_absent(),
      });
  return info;
}

// The stream flag is written even when false, because Ollama streams its answer when the member is
// missing.
const wire::RecordInfo<ChatRequest>& wire_info(wire::Tag<ChatRequest>) {
  static const auto info = wire::record<ChatRequest>("ChatRequest", "A chat request.",
                                                     {
                                                         field<&ChatRequest::model>("model"),
                                                         field<&ChatRequest::messages>("messages"),
                                                         field<&ChatRequest::stream>("stream"),
                                                         field<&ChatRequest::options>("options"),
                                                         field<&ChatRequest::format>("format").skip_if_absent(),
                                                         field<&ChatRequest::tools>("tools").skip_if_absent(),
                                                     });
  return info;
}

// The counts and durations are optional because a streamed reply brings them on its last line
// only. They have no skip, so a completion record shows the absent ones as null.
const wire::RecordInfo<ChatResponse>& wire_info(wire::Tag<ChatResponse>) {
  static const auto info = wire::record<ChatResponse>(
      "ChatResponse", "A chat reply, or one line of a streamed reply.",
      {
          field<&ChatResponse::model>("model"),
          field<&ChatResponse::created_at>("created_at"),
          field<&ChatResponse::message>("message"),
          field<&ChatResponse::done>("done"),
          field<&ChatResponse::total_duration>("total_duration"),
          field<&ChatResponse::load_duration>("load_duration"),
          field<&ChatResponse::prompt_eval_count>("prompt_eval_count"),
          field<&ChatResponse::prompt_eval_duration>("prompt_eval_duration"),
          field<&ChatResponse::eval_count>("eval_count"),
          field<&ChatResponse::eval_duration>("eval_duration"),
      });
  return info;
}

// An error line has no model or message and so cannot be read as a ChatResponse, which is why it
// has a record of its own.
const wire::RecordInfo<OllamaStreamError>& wire_info(wire::Tag<OllamaStreamError>) {
  static const auto info = wire::record<OllamaStreamError>("OllamaStreamError", "An error line of a stream.",
                                                           {field<&OllamaStreamError::error>("error")});
  return info;
}

// The role and any tool calls of the message are passed over as unknown members.
const wire::RecordInfo<OllamaMessageResponse>& wire_info(wire::Tag<OllamaMessageResponse>) {
  static const auto info = wire::record<OllamaMessageResponse>("OllamaMessageResponse",
                                                               "The message of a reply, as a summary reads it.",
                                                               {field<&OllamaMessageResponse::content>("content")});
  return info;
}

// Fewer required members than ChatResponse: a reply without created_at or done still serves a
// summary. Either count may be absent without failing the read.
const wire::RecordInfo<OllamaResponse>& wire_info(wire::Tag<OllamaResponse>) {
  static const auto info = wire::record<OllamaResponse>(
      "OllamaResponse", "A reply, as a summary reads it.",
      {
          field<&OllamaResponse::message>("message"),
          field<&OllamaResponse::eval_count>("eval_count"),
          field<&OllamaResponse::prompt_eval_count>("prompt_eval_count"),
      });
  return info;
}

}  // namespace ravlin::ai::providers::ollama
