#pragma once
// The records the Ollama provider exchanges with a server's "/api/chat":
// requests written compactly in member order (members whose condition does
// not hold left out), replies and stream lines read with unknown members
// ignored and missing or repeated required ones refused. The agent's
// conversation and a summary's two prompts go out in the same request
// record; the agent reads the whole reply (ChatResponse), a summary only the
// message's text and the token counts (OllamaResponse). In completion
// records they are generic values (keys sorted, every reply member written,
// absent ones as null).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/record.hpp"

namespace ravlin::ai::providers::ollama {

struct OllamaFunctionCall {
  std::string name;
  wire::Value arguments;  // an object in practice
  bool operator==(const OllamaFunctionCall&) const = default;
};

struct OllamaToolCall {
  OllamaFunctionCall function;
  bool operator==(const OllamaToolCall&) const = default;
};

struct OllamaMessage {
  std::string role;
  std::string content;                                    // "" for an assistant message without text
  std::optional<std::vector<OllamaToolCall>> tool_calls;  // written only when present
  bool operator==(const OllamaMessage&) const = default;
};

struct OllamaToolFunction {
  std::string name;
  std::string description;
  wire::Value parameters;
  bool operator==(const OllamaToolFunction&) const = default;
};

struct OllamaTool {
  std::string type = "function";
  OllamaToolFunction function;
  bool operator==(const OllamaTool&) const = default;
};

struct OllamaOptions {
  std::optional<double> temperature;  // a summary's, a 32-bit value in its shortest form; the agent sends none
  std::uint32_t num_predict = 0;
  std::optional<std::uint32_t> num_ctx;  // a summary's context size, when it has one
  bool operator==(const OllamaOptions&) const = default;
};

struct ChatRequest {
  std::string model;
  std::vector<OllamaMessage> messages;
  bool stream = false;
  OllamaOptions options;
  std::optional<std::string> format;             // "json" for a summary that asks for JSON
  std::optional<std::vector<OllamaTool>> tools;  // only when there are tools
  bool operator==(const ChatRequest&) const = default;
};

// A whole reply, or one line of a streamed one.
struct ChatResponse {
  std::string model;
  std::string created_at;
  OllamaMessage message;
  bool done = false;
  std::optional<std::uint64_t> total_duration;
  std::optional<std::uint64_t> load_duration;
  std::optional<std::uint32_t> prompt_eval_count;
  std::optional<std::uint64_t> prompt_eval_duration;
  std::optional<std::uint32_t> eval_count;
  std::optional<std::uint64_t> eval_duration;
  bool operator==(const ChatResponse&) const = default;
};

// What a summary reads of a reply.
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

// An error line of a stream.
struct OllamaStreamError {
  std::string error;
  bool operator==(const OllamaStreamError&) const = default;
};

const wire::RecordInfo<OllamaFunctionCall>& wire_info(wire::Tag<OllamaFunctionCall>);
const wire::RecordInfo<OllamaToolCall>& wire_info(wire::Tag<OllamaToolCall>);
const wire::RecordInfo<OllamaMessage>& wire_info(wire::Tag<OllamaMessage>);
const wire::RecordInfo<OllamaToolFunction>& wire_info(wire::Tag<OllamaToolFunction>);
const wire::RecordInfo<OllamaTool>& wire_info(wire::Tag<OllamaTool>);
const wire::RecordInfo<OllamaOptions>& wire_info(wire::Tag<OllamaOptions>);
const wire::RecordInfo<ChatRequest>& wire_info(wire::Tag<ChatRequest>);
const wire::RecordInfo<ChatResponse>& wire_info(wire::Tag<ChatResponse>);
const wire::RecordInfo<OllamaStreamError>& wire_info(wire::Tag<OllamaStreamError>);
const wire::RecordInfo<OllamaMessageResponse>& wire_info(wire::Tag<OllamaMessageResponse>);
const wire::RecordInfo<OllamaResponse>& wire_info(wire::Tag<OllamaResponse>);

}  // namespace ravlin::ai::providers::ollama
