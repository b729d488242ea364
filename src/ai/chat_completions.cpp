/*
 * Sends chat requests over HTTP and reads the answers back, with JSON on both sides mapped by the
 * record descriptions below. Both calls build their request in http_request; create reads a whole
 * reply and repeats transient failures, while create_stream opens the reply once and hands on its
 * events as they arrive. Failures of the exchange or of the reply go through transport, unreadable
 * or failure_of, which turn them into an Error whose text has passed through scrub. The key, the
 * HTTP client, the options and the random generator live in State, which Client owns by pointer,
 * so a moved-from Client has none and must not make calls.
 */
#include "ai/chat_completions.hpp"

#include <algorithm>
#include <mutex>
#include <random>

#include "http_client/status.hpp"
#include "http_client/stream.hpp"
#include "logging/log.hpp"
#include "os/sys.hpp"
#include "wire/json.hpp"

namespace ravlin::ai::chat_completions {

namespace {

constexpr std::string_view kTarget = "ravlin::ai::chat_completions";

// A key shorter than this is not searched for in server texts: it could be
// an ordinary word ("none" stands for "no key").
constexpr std::size_t kShortestScrubbedKey = 8;

// The error object sits one level down, under "error". failure_of reads error replies and error
// events of a stream alike through this wrapper.
struct WrappedError {
  ApiError error;
};

const wire::RecordInfo<WrappedError>& wire_info(wire::Tag<WrappedError>) {
  // Built on the first call and kept for the whole run, so the returned reference stays valid; the
  // language makes this first initialisation thread-safe. The other wire_info functions work the
  // same way.
  static const auto info = wire::record<WrappedError>("WrappedError", "An error reply.",
                                                      {wire::field<&WrappedError::error>("error")});
  return info;
}

// With the type "insufficient_quota" and the message "No credit" the text is "insufficient_quota:
// No credit"; without a type it is the message alone.
std::string api_error_text(const ApiError& e) { return e.type ? fmt::format("{}: {}", *e.type, e.message) : e.message; }

// Sleeps in slices so that a stop is noticed within about 100 ms: a wait of 250 ms sleeps 100, 100
// and 50. A wait of zero or less does not sleep at all and only reports whether a stop was
// requested.
bool sleep_unless_stopped(const utils::Clock& clock, std::chrono::nanoseconds wait, const std::stop_token& stop) {
  constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(100);
  while (wait > std::chrono::nanoseconds::zero()) {
    if (stop.stop_requested()) return false;
    const auto step = std::min(wait, kSlice);
    clock.sleep_for(step);
    wait -= step;
  }
  // Catches a stop that came during the last slice, which the check inside the loop no longer
  // sees.
  return !stop.stop_requested();
}

}  // namespace

bool is_transient_status(int status) {
  // 501 and 505 say that the server does not do what was asked of it (a
  // web server that is no model server answers them): asking again changes
  // nothing, as for every client error but a time-out or a rate limit.
  if (status == 408 || status == 429) return true;
  // There is no upper limit, so non-standard codes such as 529 count as transient too.
  return status >= 500 && status != 501 && status != 505;
}

// Wire descriptions ----------------------------------------------------------

const wire::RecordInfo<ApiError>& wire_info(wire::Tag<ApiError>) {
  using wire::field;
  // ApiError::status is left out on purpose: it comes from the HTTP reply, and failure_of fills it
  // in after reading.
  static const auto info = wire::record<ApiError>("ApiError", "The error object of a reply.",
                                                  {
                                                      field<&ApiError::message>("message"),
                                                      field<&ApiError::type>("type"),
                                                      field<&ApiError::param>("param"),
                                                      field<&ApiError::code>("code"),
                                                  });
  return info;
}

const wire::RecordInfo<FunctionCall>& wire_info(wire::Tag<FunctionCall>) {
  using wire::field;
  // The arguments stay a string that itself holds JSON. Malformed arguments from the model
  // therefore do not make the reply unreadable here; whoever runs the function has to parse them.
  static const auto info = wire::record<FunctionCall>(
      "FunctionCall", "A function called by the model.",
      {field<&FunctionCall::name>("name"), field<&FunctionCall::arguments>("arguments")});
  return info;
}

const wire::RecordInfo<MessageToolCall>& wire_info(wire::Tag<MessageToolCall>) {
  using wire::field;
  // Used in both directions, for the assistant messages of a request and for those of a reply. The
  // default for "type" serves the replies, where a server may leave it out.
  static const auto info = wire::record<MessageToolCall>("MessageToolCall", "A tool call of an assistant message.",
                                                         {
                                                             field<&MessageToolCall::id>("id"),
                                                             field<&MessageToolCall::type>("type").or_default(),
                                                             field<&MessageToolCall::function>("function"),
                                                         });
  return info;
}

const wire::RecordInfo<RequestMessage>& wire_info(wire::Tag<RequestMessage>) {
  using wire::field;
  static const auto info = wire::record<RequestMessage>(
      "RequestMessage", "One message of a request.",
      {
          field<&RequestMessage::role>("role"),
          field<&RequestMessage::content>("content").skip_if_absent(),
          field<&RequestMessage::tool_calls>("tool_calls").skip_if_absent(),
          field<&RequestMessage::tool_call_id>("tool_call_id").skip_if_absent(),
      });
  return info;
}

const wire::RecordInfo<FunctionDefinition>& wire_info(wire::Tag<FunctionDefinition>) {
  using wire::field;
  // The parameters are a free JSON value, so a schema of any shape can be passed on without a
  // record of its own.
  static const auto info = wire::record<FunctionDefinition>("FunctionDefinition", "A function offered to the model.",
                                                            {
                                                                field<&FunctionDefinition::name>("name"),
                                                                field<&FunctionDefinition::description>("description"),
                                                                field<&FunctionDefinition::parameters>("parameters"),
                                                            });
  return info;
}

const wire::RecordInfo<ToolDefinition>& wire_info(wire::Tag<ToolDefinition>) {
  using wire::field;
  static const auto info = wire::record<ToolDefinition>(
      "ToolDefinition", "A tool offered to the model.",
      {field<&ToolDefinition::type>("type"), field<&ToolDefinition::function>("function")});
  return info;
}

const wire::RecordInfo<StreamOptions>& wire_info(wire::Tag<StreamOptions>) {
  // Asks the server for token counts in a stream. They come in a chunk whose list of choices is
  // empty, so a chunk handler must not assume a first choice.
  static const auto info = wire::record<StreamOptions>("StreamOptions", "Options of a streamed call.",
                                                       {wire::field<&StreamOptions::include_usage>("include_usage")});
  return info;
}

const wire::RecordInfo<ResponseFormat>& wire_info(wire::Tag<ResponseFormat>) {
  static const auto info = wire::record<ResponseFormat>("ResponseFormat", "The form of the answer.",
                                                        {wire::field<&ResponseFormat::type>("type")});
  return info;
}

const wire::RecordInfo<ChatRequest>& wire_info(wire::Tag<ChatRequest>) {
  using wire::field;
  // http_request writes this record as it stands and neither call sets a member of it. A caller of
  // create_stream therefore has to set "stream" to true itself, and a caller of create has to
  // leave it unset or false.
  static const auto info = wire::record<ChatRequest>(
      "ChatRequest", "A chat-completions request.",
      {
          field<&ChatRequest::model>("model"),
          field<&ChatRequest::messages>("messages"),
          field<&ChatRequest::tools>("tools").skip_if_absent(),
          field<&ChatRequest::max_completion_tokens>("max_completion_tokens").skip_if_absent(),
          field<&ChatRequest::temperature>("temperature").skip_if_absent(),
          field<&ChatRequest::response_format>("response_format").skip_if_absent(),
          field<&ChatRequest::stream>("stream").skip_if_absent(),
          field<&ChatRequest::stream_options>("stream_options").skip_if_absent(),
      });
  return info;
}

const wire::RecordInfo<Usage>& wire_info(wire::Tag<Usage>) {
  using wire::field;
  // Each count has a default, so a server that reports only some of them is still understood; a
  // zero can thus also mean that the count was not given.
  static const auto info = wire::record<Usage>("Usage", "Token counts of a call.",
                                               {
                                                   field<&Usage::prompt_tokens>("prompt_tokens").or_default(),
                                                   field<&Usage::completion_tokens>("completion_tokens").or_default(),
                                                   field<&Usage::total_tokens>("total_tokens").or_default(),
                                               });
  return info;
}

const wire::RecordInfo<ReplyMessage>& wire_info(wire::Tag<ReplyMessage>) {
  using wire::field;
  // All members are optional because an assistant message that only calls tools has no content,
  // and a plain answer has no tool calls.
  static const auto info = wire::record<ReplyMessage>("ReplyMessage", "The message of a choice.",
                                                      {
                                                          field<&ReplyMessage::role>("role"),
                                                          field<&ReplyMessage::content>("content"),
                                                          field<&ReplyMessage::tool_calls>("tool_calls"),
                                                      });
  return info;
}

const wire::RecordInfo<Choice>& wire_info(wire::Tag<Choice>) {
  using wire::field;
  static const auto info = wire::record<Choice>("Choice", "One choice of a reply.",
                                                {
                                                    field<&Choice::index>("index").or_default(),
                                                    field<&Choice::message>("message"),
                                                    field<&Choice::finish_reason>("finish_reason"),
                                                });
  return info;
}

const wire::RecordInfo<ChatResponse>& wire_info(wire::Tag<ChatResponse>) {
  using wire::field;
  // Unlike in ChatChunk, "choices" has no default here: a whole reply without choices is no
  // answer, while a chunk may carry nothing but usage.
  static const auto info = wire::record<ChatResponse>("ChatResponse", "A chat-completions reply.",
                                                      {
                                                          field<&ChatResponse::id>("id").or_default(),
                                                          field<&ChatResponse::model>("model").or_default(),
                                                          field<&ChatResponse::choices>("choices"),
                                                          field<&ChatResponse::usage>("usage"),
                                                      });
  return info;
}

const wire::RecordInfo<FunctionCallChunk>& wire_info(wire::Tag<FunctionCallChunk>) {
  using wire::field;
  // The arguments arrive cut at arbitrary places, for example {"ci and then ty":1}, so a single
  // piece need not be valid JSON. This client does not join them; the chunk handler must append
  // them in order.
  static const auto info = wire::record<FunctionCallChunk>(
      "FunctionCallChunk", "A piece of a called function.",
      {field<&FunctionCallChunk::name>("name"), field<&FunctionCallChunk::arguments>("arguments")});
  return info;
}

const wire::RecordInfo<ToolCallChunk>& wire_info(wire::Tag<ToolCallChunk>) {
  using wire::field;
  // The index tells which call a piece belongs to, as the id and the name usually come with the
  // first piece only. Pieces without an index all fall to call 0.
  static const auto info = wire::record<ToolCallChunk>("ToolCallChunk", "A piece of a tool call.",
                                                       {
                                                           field<&ToolCallChunk::index>("index").or_default(),
                                                           field<&ToolCallChunk::id>("id"),
                                                           field<&ToolCallChunk::type>("type"),
                                                           field<&ToolCallChunk::function>("function"),
                                                       });
  return info;
}

const wire::RecordInfo<Delta>& wire_info(wire::Tag<Delta>) {
  using wire::field;
  static const auto info = wire::record<Delta>("Delta", "What a chunk adds to the message.",
                                               {
                                                   field<&Delta::role>("role"),
                                                   field<&Delta::content>("content"),
                                                   field<&Delta::tool_calls>("tool_calls"),
                                               });
  return info;
}

const wire::RecordInfo<ChunkChoice>& wire_info(wire::Tag<ChunkChoice>) {
  using wire::field;
  // The default for "delta" admits a closing choice that brings only its finish reason.
  static const auto info = wire::record<ChunkChoice>("ChunkChoice", "One choice of a chunk.",
                                                     {
                                                         field<&ChunkChoice::index>("index").or_default(),
                                                         field<&ChunkChoice::delta>("delta").or_default(),
                                                         field<&ChunkChoice::finish_reason>("finish_reason"),
                                                     });
  return info;
}

const wire::RecordInfo<ChatChunk>& wire_info(wire::Tag<ChatChunk>) {
  using wire::field;
  // "choices" may be missing or empty, as in the chunk that reports the usage at the end of a
  // stream.
  static const auto info = wire::record<ChatChunk>("ChatChunk", "One event of a streamed reply.",
                                                   {
                                                       field<&ChatChunk::id>("id").or_default(),
                                                       field<&ChatChunk::model>("model").or_default(),
                                                       field<&ChatChunk::choices>("choices").or_default(),
                                                       field<&ChatChunk::usage>("usage"),
                                                   });
  return info;
}

// The client -----------------------------------------------------------------

std::string trim_api_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  // http_request appends "/chat/completions", so a slash left here would be doubled. "api/v1//"
  // becomes "api/v1", and a base of slashes alone becomes empty.
  return std::string(base);
}

// Kept behind a pointer because a mutex cannot be moved, while Client can. It also lets the const
// calls advance the generator, since the constness of Client does not reach through the pointer.
struct Client::State {
  std::string api_key;
  http_client::Client http = http_client::logged();
  ClientOptions options;
  // Guards the generator alone, as several threads may be inside create on the same client.
  std::mutex random_mu;
  std::mt19937_64 generator{std::random_device{}()};

  // The destructor's body runs before the members are destroyed, so the key's buffer still exists
  // when it is overwritten.
  ~State() { os::wipe(api_key.data(), api_key.size()); }

  // A caller's own source is asked first and without the lock, so it must cope with concurrent
  // calls if the client is shared between threads.
  double next_random() {
    if (options.random) return options.random();
    std::lock_guard lock(random_mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
  }
};

Client::Client(std::string_view api_base, std::string api_key, ClientOptions options)
    : api_base_(trim_api_base(api_base)), state_(std::make_unique<State>()) {
  state_->api_key = std::move(api_key);
  state_->options = std::move(options);
}

// The move operations and the destructor are defaulted here and not in the header, because
// unique_ptr needs the complete State to delete it. Move assignment destroys the State held
// before, which wipes its key.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// With the key "abcd1234" the text "bad key abcd1234 given" becomes "bad key <redacted> given".
std::string Client::scrub(std::string_view text) const {
  std::string out(text);
  const std::string& key = state_->api_key;
  // This covers the empty key as well, which find would match at position 0 again and again
  // without end.
  if (key.size() < kShortestScrubbedKey) return out;
  for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
    out.replace(at, key.size(), "<redacted>");
  }
  return out;
}

// Called anew for every attempt of create, so each attempt has a request of its own with the same
// body.
http_client::Request Client::http_request(const ChatRequest& request, const std::stop_token& stop) const {
  auto http = http_client::Request::post(api_base_ + "/chat/completions", wire::to_text(request), "application/json");
  // Added whatever the key is: with the key "none" the header reads "Bearer none".
  http.headers.add("Authorization", "Bearer " + state_->api_key);
  http.headers.add("OpenAI-Beta", "assistants=v2");
  http.stop = stop;
  return http;
}

Error Client::transport(const Error& error) const {
  // The new Error takes over only the text, so a payload of the original is dropped unless it is
  // attached again, as the next line does for TooLarge.
  Error scrubbed(scrub(error.full_message()));
  if (const auto* bound = error.payload<http_client::TooLarge>()) return std::move(scrubbed).with_payload(*bound);
  return scrubbed;
}

// The parser's message is scrubbed as well as the body, since it may quote the input. The body is
// first made valid UTF-8, because a reply that could not be read may hold any bytes.
Error Client::unreadable(const std::string& body, const Error& why, int status) const {
  return Error(fmt::format("failed to read the reply: {}", scrub(why.message())))
      .with_payload(UnreadableReply{scrub(wire::valid_utf8(body)), static_cast<std::uint16_t>(status)});
}

Error Client::failure_of(int status, const std::string& body, bool in_stream) const {
  auto wrapped = wire::from_text<WrappedError>(body);
  // A 502 with the body "Bad Gateway" becomes an ApiError with that message and no type. A 429 or
  // 404 in plain text stays unreadable, though create still repeats the 429, as it goes by the
  // status.
  if (!wrapped && is_transient_status(status) && status >= 500) {
    // Server errors need not be JSON: their text is the message. (501 and
    // 505 in words of their own come from a server that is no model server,
    // as client errors do: an unreadable reply.)
    wrapped = WrappedError{ApiError{wire::valid_utf8(body), std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  }
  if (!wrapped) return unreadable(body, wrapped.error(), status);
  ApiError api = std::move(wrapped->error);
  api.message = scrub(api.message);
  if (!in_stream) api.status = static_cast<std::uint16_t>(status);
  // The text is built before the payload takes over the strings: in a member call the object
  // expression is evaluated before the arguments.
  return Error(scrub(api_error_text(api))).with_payload(std::move(api));
}

// Each round sends the request once and then either returns or waits and goes round again. The
// number of attempts has no limit of its own; only the elapsed time, a final failure, a success or
// a stop ends the loop.
Result<ChatResponse> Client::create(const ChatRequest& request, std::stop_token stop) const {
  const ClientOptions& options = state_->options;
  const auto start = options.clock->steady_now();
  // Kept as fractional nanoseconds so that repeated multiplication does not round the interval at
  // each step.
  auto interval = std::chrono::duration<double, std::nano>(options.backoff.initial_interval);
  const auto max_interval = std::chrono::duration<double, std::nano>(options.backoff.max_interval);
  for (;;) {
    auto response = state_->http.send(http_request(request, stop));
    // A failure of the exchange itself is final at once; only replies with a transient error
    // status are repeated.
    if (!response) return fail(transport(response.error()));
    if (response->is_success()) {
      auto parsed = wire::from_text<ChatResponse>(response->body);
      if (!parsed) return fail(unreadable(response->body, parsed.error(), response->status));
      return std::move(*parsed);
    }
    Error error = failure_of(response->status, response->body);
    // Points into error, which must outlive it, and is null when the reply was unreadable. A 429
    // without a readable type is therefore still repeated.
    const ApiError* api = error.payload<ApiError>();
    const bool transient = is_transient_status(response->status) &&
                           !(response->status == 429 && api && api->type == "insufficient_quota");
    // The time is checked before the wait and does not count it in, so with the defaults a wait
    // may still begin just short of 900 s and the call then lasts longer than that.
    if (!transient || options.clock->steady_now() - start > options.backoff.max_elapsed_time) return fail(error);

    // With 500 ms and a factor of 0.5 the delta is 250 ms, so the wait lies between 250 and 750
    // ms; a random number of 0.2 gives 250 + 0.2 * 500 = 350 ms.
    const double delta = options.backoff.randomization_factor * interval.count();
    const double low = interval.count() - delta;
    const double high = interval.count() + delta;
    const auto wait = std::chrono::nanoseconds(static_cast<std::int64_t>(low + state_->next_random() * (high - low)));
    logging::warn(kTarget, "{} from {}/chat/completions; retrying in {}ms", http_client::status_text(response->status),
                  api_base_, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    if (!sleep_unless_stopped(*options.clock, wait, stop)) return fail("request cancelled");
    // The intervals run 500, 750, 1125 ms and so on. The cap holds for the interval and not for
    // the randomised wait, which can come to nearly 90 s around a capped 60 s.
    interval = std::min(interval * options.backoff.multiplier, max_interval);
  }
}

Result<void> Client::create_stream(const ChatRequest& request, const ChunkHandler& on_chunk,
                                   std::stop_token stop) const {
  // The status is known once the stream is open, before any event is read, so an error reply is
  // told apart here.
  auto opened = state_->http.open(http_request(request, stop));
  if (!opened) return fail(transport(opened.error()));
  http_client::ResponseStream& stream = *opened;
  if (!stream.is_success()) {
    // An error reply is one body and not a series of events, so it is read whole and classified as
    // in create.
    auto body = stream.read_to_string();
    if (!body) return fail(transport(body.error()));
    return fail(failure_of(stream.status(), *body));
  }

  // The event handler can only tell read_sse to go on or to stop. Why it stopped is kept in these
  // three variables and judged after the read.
  bool done = false;
  bool enough = false;
  std::optional<Error> failure;
  auto read = http_client::read_sse(
      stream,
      [&](const http_client::SseEvent& event) {
        // Must come before the parse, as the marker is not valid JSON and would be reported as an
        // unreadable event.
        if (event.data == "[DONE]") {
          done = true;
          return false;
        }
        auto value = wire::parse(event.data);
        if (!value) {
          failure = unreadable(event.data, value.error(), stream.status());
          return false;
        }
        // Checked before reading the value as a chunk: the members of ChatChunk are optional or
        // have defaults, so an error object could otherwise pass for an empty chunk.
        if (value->is_object() && value->contains("error")) {
          failure = failure_of(stream.status(), event.data, /*in_stream=*/true);
          return false;
        }
        auto chunk = wire::from_value<ChatChunk>(*value);
        if (!chunk) {
          failure = unreadable(event.data, chunk.error(), stream.status());
          return false;
        }
        if (!on_chunk(std::move(*chunk))) {
          enough = true;
          return false;
        }
        // Looks for a stop after each delivered chunk, so the handler may request one itself and
        // get no further chunk.
        return !stop.stop_requested();
      },
      state_->options.max_event_bytes);
  // The order matters. A recorded failure is more exact than the outcome of the read, and a stream
  // that reached its marker succeeds even if a stop was requested meanwhile.
  if (failure) return fail(std::move(*failure));
  if (!read) return fail(transport(read.error()));
  if (done || enough) return {};
  if (stop.stop_requested()) return fail("request cancelled");
  // Without the marker the answer may be cut short, so this is an error even though the handler
  // has already received the earlier chunks.
  return fail("the stream ended before its end marker");
}

}  // namespace ravlin::ai::chat_completions
