#include "telemetry/providers.hpp"

#include <mutex>

#include "http_client/status.hpp"
#include "otlp/logs.pb.h"
#include "otlp/trace.pb.h"

namespace ravlin::telemetry {

namespace common = opentelemetry::proto::common::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_logs = opentelemetry::proto::logs::v1;

namespace {

constexpr std::string_view kLogScope = "ravlin";

void set_value(common::AnyValue& out, const trace::AttributeValue& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          out.set_string_value(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out.set_bool_value(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          out.set_int_value(v);
        } else {
          out.set_double_value(v);
        }
      },
      value);
}

void add_attributes(google::protobuf::RepeatedPtrField<common::KeyValue>& out,
                    const std::vector<trace::Attribute>& attributes) {
  for (const auto& a : attributes) {
    auto* kv = out.Add();
    kv->set_key(a.key);
    set_value(*kv->mutable_value(), a.value);
  }
}

template <std::size_t N>
std::string bytes_of(const std::array<std::uint8_t, N>& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

otlp_trace::Span::SpanKind kind_of(trace::SpanKind kind) {
  switch (kind) {
    case trace::SpanKind::Server:
      return otlp_trace::Span::SPAN_KIND_SERVER;
    case trace::SpanKind::Client:
      return otlp_trace::Span::SPAN_KIND_CLIENT;
    case trace::SpanKind::Producer:
      return otlp_trace::Span::SPAN_KIND_PRODUCER;
    case trace::SpanKind::Consumer:
      return otlp_trace::Span::SPAN_KIND_CONSUMER;
    case trace::SpanKind::Internal:
      break;
  }
  return otlp_trace::Span::SPAN_KIND_INTERNAL;
}

std::pair<otlp_logs::SeverityNumber, std::string_view> severity_of(logging::Level level) {
  switch (level) {
    case logging::Level::Trace:
      return {otlp_logs::SEVERITY_NUMBER_TRACE, "TRACE"};
    case logging::Level::Debug:
      return {otlp_logs::SEVERITY_NUMBER_DEBUG, "DEBUG"};
    case logging::Level::Info:
      return {otlp_logs::SEVERITY_NUMBER_INFO, "INFO"};
    case logging::Level::Warn:
      return {otlp_logs::SEVERITY_NUMBER_WARN, "WARN"};
    default:
      return {otlp_logs::SEVERITY_NUMBER_ERROR, "ERROR"};
  }
}

// The application's installed trace provider.
struct Installed {
  std::mutex mu;
  std::weak_ptr<TracerProvider> provider;
};

}  // namespace

std::uint64_t unix_nanos(const utils::Clock& clock) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.system_now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// ---------------------------------------------------------------------------
// Encoding

std::string encode_traces(const Resource& resource, const std::vector<trace::SpanData>& spans) {
  otlp_trace::ExportTraceServiceRequest request;
  auto* resource_spans = request.add_resource_spans();
  add_attributes(*resource_spans->mutable_resource()->mutable_attributes(), resource);
  // One scope per tracer name, in the order the names first appear.
  std::vector<std::pair<std::string, otlp_trace::ScopeSpans*>> scopes;
  for (const auto& span : spans) {
    otlp_trace::ScopeSpans* scope = nullptr;
    for (auto& [name, s] : scopes)
      if (name == span.scope) scope = s;
    if (scope == nullptr) {
      scope = resource_spans->add_scope_spans();
      scope->mutable_scope()->set_name(span.scope);
      scopes.emplace_back(span.scope, scope);
    }
    auto* out = scope->add_spans();
    out->set_trace_id(bytes_of(span.context.trace_id));
    out->set_span_id(bytes_of(span.context.span_id));
    if (span.parent) out->set_parent_span_id(bytes_of(*span.parent));
    out->set_flags(span.context.sampled ? 1 : 0);
    out->set_name(span.name);
    out->set_kind(kind_of(span.kind));
    out->set_start_time_unix_nano(span.start_unix_nano);
    out->set_end_time_unix_nano(span.end_unix_nano);
    add_attributes(*out->mutable_attributes(), span.attributes);
    if (span.status != trace::StatusCode::Unset) {
      out->mutable_status()->set_code(span.status == trace::StatusCode::Ok ? otlp_trace::Status::STATUS_CODE_OK
                                                                           : otlp_trace::Status::STATUS_CODE_ERROR);
      out->mutable_status()->set_message(span.status_message);
    }
  }
  return request.SerializeAsString();
}

std::string encode_logs(const Resource& resource, const std::vector<LogRecordData>& records) {
  otlp_logs::ExportLogsServiceRequest request;
  auto* resource_logs = request.add_resource_logs();
  add_attributes(*resource_logs->mutable_resource()->mutable_attributes(), resource);
  auto* scope = resource_logs->add_scope_logs();
  scope->mutable_scope()->set_name(std::string(kLogScope));
  for (const auto& record : records) {
    auto* out = scope->add_log_records();
    out->set_time_unix_nano(record.time_unix_nano);
    out->set_observed_time_unix_nano(record.time_unix_nano);
    const auto [number, text] = severity_of(record.level);
    out->set_severity_number(number);
    out->set_severity_text(std::string(text));
    out->mutable_body()->set_string_value(record.message);
    auto* target = out->add_attributes();
    target->set_key("target");
    target->mutable_value()->set_string_value(record.target);
  }
  return request.SerializeAsString();
}

// ---------------------------------------------------------------------------
// Exporter

OtlpHttpExporter::OtlpHttpExporter(std::string endpoint, std::string auth_header_value,
                                   std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)), auth_(std::move(auth_header_value)), timeout_(timeout) {}

Result<void> OtlpHttpExporter::post(std::string body, std::stop_token stop) const {
  auto request = http_client::Request::post(endpoint_, std::move(body), "application/x-protobuf");
  request.headers.add("x-sentry-auth", auth_);
  request.timeout = timeout_;
  request.stop = std::move(stop);
  auto response = TRY(http_client::logged().send(std::move(request)));
  if (!response.is_success()) return fail("collector answered {}", http_client::status_text(response.status));
  return {};
}

// ---------------------------------------------------------------------------
// Providers

Result<std::shared_ptr<TracerProvider>> TracerProvider::start(const platform::AppHandle& app, Resource resource,
                                                              OtlpHttpExporter exporter, batch::Settings settings) {
  auto provider = std::make_shared<TracerProvider>();
  provider->clock_ = &app.clock();
  provider->processor_ = TRY(
      batch::Processor<trace::SpanData>::start(app, "OpenTelemetry.Traces.BatchProcessor", settings,
                                               [resource = std::move(resource), exporter = std::move(exporter)](
                                                   std::vector<trace::SpanData> spans, std::stop_token stop) {
                                                 return exporter.post(encode_traces(resource, spans), std::move(stop));
                                               }));
  return provider;
}

void TracerProvider::on_end(trace::SpanData span) { processor_->push(std::move(span)); }
Result<void> TracerProvider::force_flush() { return processor_->force_flush(); }
Result<void> TracerProvider::shutdown() { return processor_->shutdown(); }

Result<std::shared_ptr<LoggerProvider>> LoggerProvider::start(const platform::AppHandle& app, Resource resource,
                                                              OtlpHttpExporter exporter, batch::Settings settings) {
  auto provider = std::make_shared<LoggerProvider>();
  provider->processor_ = TRY(
      batch::Processor<LogRecordData>::start(app, "OpenTelemetry.Logs.BatchProcessor", settings,
                                             [resource = std::move(resource), exporter = std::move(exporter)](
                                                 std::vector<LogRecordData> records, std::stop_token stop) {
                                               return exporter.post(encode_logs(resource, records), std::move(stop));
                                             }));
  return provider;
}

void LoggerProvider::emit(LogRecordData record) { processor_->push(std::move(record)); }
Result<void> LoggerProvider::force_flush() { return processor_->force_flush(); }
Result<void> LoggerProvider::shutdown() { return processor_->shutdown(); }

// ---------------------------------------------------------------------------
// The application's slot

void install(const platform::AppHandle& app, const std::shared_ptr<TracerProvider>& provider) {
  auto slot = app.state_or_emplace<Installed>();
  std::lock_guard lock(slot->mu);
  slot->provider = provider;
}

void uninstall(const platform::AppHandle& app, const TracerProvider* provider) {
  auto slot = app.try_state<Installed>();
  if (!slot) return;
  std::lock_guard lock(slot->mu);
  if (slot->provider.lock().get() == provider) slot->provider.reset();
}

std::shared_ptr<TracerProvider> installed_tracer_provider(const platform::AppHandle& app) {
  auto slot = app.try_state<Installed>();
  if (!slot) return nullptr;
  std::lock_guard lock(slot->mu);
  return slot->provider.lock();
}

}  // namespace ravlin::telemetry
