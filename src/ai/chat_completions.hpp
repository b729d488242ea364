#pragma once
// A client of the OpenAI chat-completions protocol ("/chat/completions"
// under an API base), plain and streamed as server-sent events. It holds the
// API key, sends it only in the "Authorization" header and keeps it out of
// every error text; the agent's provider and the summaries' client both use
// it.
//
// Failures come back as errors; two kinds carry the server's words as a
// typed payload (Error::payload<T>()), for the callers that classify them:
//   - ApiError: the server answered with an error object;
//   - UnreadableReply: the server's reply could not be read as the expected
//     answer (its raw text comes along).
// A reply, or one event of a stream, larger than the bounds (16 MiB) is not
// read whole: the call fails with the payload http_client::TooLarge.
// Everything else (transport, a broken stream, cancellation) carries no
// payload.
//
// The plain call repeats what may pass (is_transient_status: a request
// time-out 408, a rate limit 429 unless the error type is
// "insufficient_quota", and the server errors 5xx but 501 and 505) with
// exponential back-off:
// 0.5 s at first, growing by 1.5 to at most 60 s, each wait randomised by up
// to ±50 %; once more than 900 s have passed since the first attempt the
// next failure is final. A stop request ends a wait at once. Streamed calls
// are never repeated.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/client.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "wire/record.hpp"

namespace ravlin::ai::chat_completions {

// The error object of the protocol.
struct ApiError {
  std::string message;
  std::optional<std::string> type;
  std::optional<std::string> param;
  std::optional<std::string> code;
  // The HTTP status of the error reply that carried it (not part of the
  // object); none for an error sent inside a stream that began with 200.
  std::optional<std::uint16_t> status;
  bool operator==(const ApiError&) const = default;
};

// A reply that could not be read; `body` is the raw text and `status` the
// reply's HTTP status (200 for an event of a stream).
struct UnreadableReply {
  std::string body;
  std::optional<std::uint16_t> status;
  bool operator==(const UnreadableReply&) const = default;
};

// Request ------------------------------------------------------------------

struct FunctionCall {
  std::string name;
  std::string arguments;  // JSON text
  bool operator==(const FunctionCall&) const = default;
};

struct MessageToolCall {
  std::string id;
  std::string type = "function";
  FunctionCall function;
  bool operator==(const MessageToolCall&) const = default;
};

// One message of the conversation; absent members are left out.
struct RequestMessage {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::vector<MessageToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  bool operator==(const RequestMessage&) const = default;
};

struct FunctionDefinition {
  std::string name;
  std::string description;
  wire::Value parameters;
  bool operator==(const FunctionDefinition&) const = default;
};

struct ToolDefinition {
  std::string type = "function";
  FunctionDefinition function;
  bool operator==(const ToolDefinition&) const = default;
};

struct StreamOptions {
  bool include_usage = true;
  bool operator==(const StreamOptions&) const = default;
};

struct ResponseFormat {
  std::string type;  // "json_object"
  bool operator==(const ResponseFormat&) const = default;
};

// The request body, members in this order; absent ones are left out.
struct ChatRequest {
  std::string model;
  std::vector<RequestMessage> messages;
  std::optional<std::vector<ToolDefinition>> tools;
  std::optional<std::uint32_t> max_completion_tokens;
  std::optional<double> temperature;
  std::optional<ResponseFormat> response_format;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  bool operator==(const ChatRequest&) const = default;
};

// Replies ------------------------------------------------------------------

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  bool operator==(const Usage&) const = default;
};

struct ReplyMessage {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::vector<MessageToolCall>> tool_calls;
  bool operator==(const ReplyMessage&) const = default;
};

struct Choice {
  std::uint32_t index = 0;
  ReplyMessage message;
  std::optional<std::string> finish_reason;
  bool operator==(const Choice&) const = default;
};

struct ChatResponse {
  std::string id;
  std::string model;
  std::vector<Choice> choices;
  std::optional<Usage> usage;
  bool operator==(const ChatResponse&) const = default;
};

struct FunctionCallChunk {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  bool operator==(const FunctionCallChunk&) const = default;
};

struct ToolCallChunk {
  std::uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<FunctionCallChunk> function;
  bool operator==(const ToolCallChunk&) const = default;
};

struct Delta {
  std::optional<std::string> role;
  std::optional<std::string> content;
  std::optional<std::vector<ToolCallChunk>> tool_calls;
  bool operator==(const Delta&) const = default;
};

struct ChunkChoice {
  std::uint32_t index = 0;
  Delta delta;
  std::optional<std::string> finish_reason;
  bool operator==(const ChunkChoice&) const = default;
};

// One event of a streamed reply.
struct ChatChunk {
  std::string id;
  std::string model;
  std::vector<ChunkChoice> choices;
  std::optional<Usage> usage;
  bool operator==(const ChatChunk&) const = default;
};

const wire::RecordInfo<ApiError>& wire_info(wire::Tag<ApiError>);
const wire::RecordInfo<FunctionCall>& wire_info(wire::Tag<FunctionCall>);
const wire::RecordInfo<MessageToolCall>& wire_info(wire::Tag<MessageToolCall>);
const wire::RecordInfo<RequestMessage>& wire_info(wire::Tag<RequestMessage>);
const wire::RecordInfo<FunctionDefinition>& wire_info(wire::Tag<FunctionDefinition>);
const wire::RecordInfo<ToolDefinition>& wire_info(wire::Tag<ToolDefinition>);
const wire::RecordInfo<StreamOptions>& wire_info(wire::Tag<StreamOptions>);
const wire::RecordInfo<ResponseFormat>& wire_info(wire::Tag<ResponseFormat>);
const wire::RecordInfo<ChatRequest>& wire_info(wire::Tag<ChatRequest>);
const wire::RecordInfo<Usage>& wire_info(wire::Tag<Usage>);
const wire::RecordInfo<ReplyMessage>& wire_info(wire::Tag<ReplyMessage>);
const wire::RecordInfo<Choice>& wire_info(wire::Tag<Choice>);
const wire::RecordInfo<ChatResponse>& wire_info(wire::Tag<ChatResponse>);
const wire::RecordInfo<FunctionCallChunk>& wire_info(wire::Tag<FunctionCallChunk>);
const wire::RecordInfo<ToolCallChunk>& wire_info(wire::Tag<ToolCallChunk>);
const wire::RecordInfo<Delta>& wire_info(wire::Tag<Delta>);
const wire::RecordInfo<ChunkChoice>& wire_info(wire::Tag<ChunkChoice>);
const wire::RecordInfo<ChatChunk>& wire_info(wire::Tag<ChatChunk>);

// The client ---------------------------------------------------------------

struct Backoff {
  std::chrono::milliseconds initial_interval{500};
  double multiplier = 1.5;
  double randomization_factor = 0.5;
  std::chrono::milliseconds max_interval{60'000};
  std::chrono::milliseconds max_elapsed_time{900'000};
};

struct ClientOptions {
  // Measures the back-off and sleeps its waits.
  const utils::Clock* clock = &utils::real_clock();
  // One number in [0, 1) per wait; nothing: a generator of the client's own.
  std::function<double()> random;
  Backoff backoff;
  // A streamed event larger than this fails the stream (payload
  // http_client::TooLarge), as a whole reply larger than the HTTP client's
  // bound of a body read whole does.
  std::size_t max_event_bytes = http_client::kDefaultMaxBodyBytes;
};

// Whether an error reply may pass when the request is made again: 408, 429
// and every 5xx but 501 (Not Implemented) and 505 (HTTP Version Not
// Supported). Every other status is final at once.
bool is_transient_status(int status);

// An API base with every trailing "/" removed.
std::string trim_api_base(std::string_view base);

class Client {
 public:
  Client(std::string_view api_base, std::string api_key, ClientOptions options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();  // wipes the key

  // Without trailing "/".
  const std::string& api_base() const { return api_base_; }

  // The plain call, with the back-off above.
  Result<ChatResponse> create(const ChatRequest& request, std::stop_token stop = {}) const;

  // The streamed call: every chunk goes to `on_chunk` on this thread, in
  // order, until the end marker "[DONE]" or until `on_chunk` answers false
  // (the caller wants no more: the call ends there, successfully, and the
  // rest is not read). A stream that ends without the marker, an event that
  // is not a chunk, an error object in the stream or an event over the size
  // limit fails the call.
  using ChunkHandler = std::function<bool(ChatChunk chunk)>;
  Result<void> create_stream(const ChatRequest& request, const ChunkHandler& on_chunk, std::stop_token stop = {}) const;

 private:
  struct State;
  http_client::Request http_request(const ChatRequest& request, const std::stop_token& stop) const;
  // The error of an error reply, or of an error event inside a stream
  // (`in_stream`: its ApiError carries no status).
  Error failure_of(int status, const std::string& body, bool in_stream = false) const;
  Error unreadable(const std::string& body, const Error& why, int status) const;
  // A failure of the HTTP exchange itself, its text scrubbed of the key (a
  // bound that stopped the read is kept as the payload).
  Error transport(const Error& error) const;
  std::string scrub(std::string_view text) const;

  std::string api_base_;
  std::unique_ptr<State> state_;
};

}  // namespace ravlin::ai::chat_completions
