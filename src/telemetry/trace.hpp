#pragma once
// Spans: named, timed operations with a trace id, a span id, a parent and
// attributes. Code starts them through the application's tracer; while
// telemetry is active (init.hpp) a span that ends goes to the trace exporter,
// otherwise spans record nothing. Trace context crosses process boundaries
// in the W3C Trace Context form ("traceparent").

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http_client/client.hpp"
#include "platform/app.hpp"

namespace ravlin::telemetry {
class TracerProvider;
}

namespace ravlin::telemetry::trace {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  bool sampled = true;
  // Neither id is all zeros.
  bool valid() const;
  bool operator==(const SpanContext&) const = default;
};

using AttributeValue = std::variant<std::string, bool, std::int64_t, double>;
struct Attribute {
  std::string key;
  AttributeValue value;
  bool operator==(const Attribute&) const = default;
};

enum class SpanKind { Internal, Server, Client, Producer, Consumer };
enum class StatusCode { Unset, Ok, Error };

// A finished span as the exporter sees it.
struct SpanData {
  std::string scope;  // the tracer's name
  std::string name;
  SpanKind kind = SpanKind::Internal;
  SpanContext context;
  std::optional<SpanId> parent;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  StatusCode status = StatusCode::Unset;
  std::string status_message;
};

// Ends when end() is called or when it goes; a span of an inactive tracer
// records nothing.
class Span {
 public:
  Span() = default;
  Span(Span&&) noexcept = default;
  Span& operator=(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

  bool recording() const { return provider_ != nullptr && !ended_; }
  const SpanContext& context() const { return data_.context; }

  void set_attribute(std::string key, AttributeValue value);
  void set_status(StatusCode code, std::string message = {});
  void end();

 private:
  friend class Tracer;
  std::shared_ptr<TracerProvider> provider_;
  SpanData data_;
  bool ended_ = false;
};

class Tracer {
 public:
  // A span that is a child of `parent` when one is given, else the root of a
  // new trace.
  Span start_span(std::string name, SpanKind kind = SpanKind::Internal,
                  const std::optional<SpanContext>& parent = std::nullopt) const;
  bool active() const { return provider_ != nullptr; }

 private:
  friend Tracer tracer(const platform::AppHandle& app, std::string_view name);
  std::shared_ptr<TracerProvider> provider_;
  std::string name_;
};

// The application's tracer: backed by the trace provider that telemetry
// installed, or inactive.
Tracer tracer(const platform::AppHandle& app, std::string_view name);

// "00-<trace id>-<span id>-<flags>" in lowercase hex.
std::string traceparent(const SpanContext& context);
// Reads a version-00 traceparent; nothing for anything else or all-zero ids.
std::optional<SpanContext> parse_traceparent(std::string_view text);

// With telemetry active, adds "traceparent" for the span context; otherwise
// leaves the headers alone.
void inject(const platform::AppHandle& app, const SpanContext& context, http_client::Headers& headers);
// The parent context that "traceparent" carries, with telemetry active.
std::optional<SpanContext> extract(const platform::AppHandle& app, const http_client::Headers& headers);

}  // namespace ravlin::telemetry::trace
