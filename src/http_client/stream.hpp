#pragma once
// Reading a streamed response body: line by line (line-delimited JSON) or as
// server-sent events. The splitters are pure; read_* pull the body from a
// ResponseStream (client.hpp). A callback returns false to stop reading.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/client.hpp"

namespace ravlin::http_client {

using LineHandler = std::function<bool(std::string_view line)>;

// Splits text into lines ended by "\n", "\r\n" or "\r" (a pair split across
// two pieces counts once). The terminators are not part of the lines.
class LineSplitter {
 public:
  // Bytes of the line not yet ended.
  std::size_t pending_size() const { return partial_.size(); }
  // Answers false when the handler asked to stop.
  bool feed(std::string_view piece, const LineHandler& on_line);
  // Hands out a last line without a terminator.
  bool finish(const LineHandler& on_line);

 private:
  std::string partial_;
  bool after_cr_ = false;
};

struct SseEvent {
  std::string event = "message";  // the "event" field, or "message"
  std::string data;               // "data" fields joined by "\n"
  std::string id;                 // the last event id seen in the stream
  std::optional<std::int64_t> retry_ms;

  bool operator==(const SseEvent&) const = default;
};

using SseHandler = std::function<bool(const SseEvent& event)>;

// The server-sent events format: fields "event", "data", "id", "retry";
// lines starting with ":" are comments; a blank line ends an event (one
// without data is dropped); a leading byte order mark is skipped.
//
// An event whose data (with the line not yet ended) grows beyond
// `max_event_bytes` stops the parse: feed answers false and `overflowed()`
// tells why, so a peer cannot make the reader hold an endless event.
class SseParser {
 public:
  static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
  explicit SseParser(std::size_t max_event_bytes = kUnlimited) : max_event_bytes_(max_event_bytes) {}

  bool feed(std::string_view piece, const SseHandler& on_event);
  bool overflowed() const { return overflowed_; }
  // An event not ended by a blank line when the stream ends is dropped.
  void finish() {}

 private:
  bool line(std::string_view line, const SseHandler& on_event);

  bool within_limit(std::size_t pending);

  std::size_t max_event_bytes_;
  bool overflowed_ = false;
  LineSplitter lines_;
  bool started_ = false;
  std::string pending_bom_;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<std::int64_t> retry_;
};

// Every line of the body, in order.
Result<void> read_lines(ResponseStream& stream, const LineHandler& on_line);
// Every non-blank line (one JSON text each), in order.
Result<void> read_ndjson(ResponseStream& stream, const LineHandler& on_line);
// Every server-sent event, in order. An event larger than `max_event_bytes`
// fails the read with "server-sent event larger than {} bytes" (payload
// TooLarge).
Result<void> read_sse(ResponseStream& stream, const SseHandler& on_event,
                      std::size_t max_event_bytes = SseParser::kUnlimited);

}  // namespace ravlin::http_client
