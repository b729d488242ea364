#pragma once
// Spans that the web front end hands to the back end (the shell command
// `otel_forward_span`): their attributes are scrubbed and the span is written
// to the application log at debug level, then dropped. They are not
// exported.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "utils/error.hpp"
#include "wire/json.hpp"
#include "wire/record.hpp"

namespace ravlin::telemetry::ipc {

inline constexpr std::string_view kLogTarget = "ravlin::telemetry::ipc";

struct ForwardedSpan {
  std::string name;
  std::string trace_id;
  std::string span_id;
  std::optional<std::string> parent_span_id;
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t end_time_unix_nano = 0;
  std::map<std::string, wire::Value> attributes;  // required, may be empty
  std::optional<std::int32_t> status_code;
  std::optional<std::string> status_message;
  bool operator==(const ForwardedSpan&) const = default;
};
const wire::RecordInfo<ForwardedSpan>& wire_info(wire::Tag<ForwardedSpan>);

// The command's argument "span" as a span: a missing member, a number out of
// its field's range, a fraction for an integer or a value of another kind
// fails the whole span.
Result<ForwardedSpan> read_forwarded_span(const wire::Value& span);

// Scrubs every attribute value with its key, then (when the debug level is
// on for the target) writes "Received forwarded span from WebView: name=...
// trace_id=... span_id=... parent=... start_ns=... end_ns=... attrs=<count>
// status_code=... status_message=..." with None or Some(...) for the
// optional values. Answers the scrubbed span, which the caller drops.
ForwardedSpan otel_forward_span(ForwardedSpan span);

}  // namespace ravlin::telemetry::ipc
