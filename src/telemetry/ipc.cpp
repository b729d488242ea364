/*
 * Reads a forwarded span from its wire form, scrubs its attribute values and describes it in one
 * debug line. The field table ties the struct's members to the names used on the wire; the two
 * text helpers render optional members for the log.
 */
#include "telemetry/ipc.hpp"

#include "logging/log.hpp"
#include "telemetry/scrub.hpp"

namespace ravlin::telemetry::ipc {

namespace {

// Empty text still comes out wrapped in Some(...), so the log tells it apart from an absent value.
std::string optional_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(";
  wire::debug_string(out, *value);
  out += ')';
  return out;
}

// Tests presence, not the number: 0 gives "Some(0)" and only an absent value gives "None".
std::string optional_number(const std::optional<std::int32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

const wire::RecordInfo<ForwardedSpan>& wire_info(wire::Tag<ForwardedSpan>) {
  using S = ForwardedSpan;
  using wire::field;
  // Built on the first call and shared by later ones, so the returned reference stays valid. The
  // quoted names are the wire contract: changing one changes what the front end has to send.
  static const auto info = wire::record<S>("ForwardedSpan", "A span the web front end forwards to the back end.",
                                           {
                                               field<&S::name>("name"),
                                               field<&S::trace_id>("traceId"),
                                               field<&S::span_id>("spanId"),
                                               field<&S::parent_span_id>("parentSpanId"),
                                               field<&S::start_time_unix_nano>("startTimeUnixNano"),
                                               field<&S::end_time_unix_nano>("endTimeUnixNano"),
                                               field<&S::attributes>("attributes"),
                                               field<&S::status_code>("statusCode"),
                                               field<&S::status_message>("statusMessage"),
                                           });
  return info;
}

Result<ForwardedSpan> read_forwarded_span(const wire::Value& span) { return wire::from_value<ForwardedSpan>(span); }

ForwardedSpan otel_forward_span(ForwardedSpan span) {
  // Values are replaced in place, in the function's own copy of the span, and the keys stay as
  // they are. The log line gives just the number of attributes, so 3 of them print as "attrs=3".
  for (auto& [key, value] : span.attributes) value = scrub::sanitize_value(value, key);
  logging::debug(kLogTarget,
                 "Received forwarded span from WebView: name={} trace_id={} span_id={} parent={} start_ns={} end_ns={} "
                 "attrs={} status_code={} status_message={}",
                 span.name, span.trace_id, span.span_id, optional_text(span.parent_span_id), span.start_time_unix_nano,
                 span.end_time_unix_nano, span.attributes.size(), optional_number(span.status_code),
                 optional_text(span.status_message));
  return span;
}

}  // namespace ravlin::telemetry::ipc
