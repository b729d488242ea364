#pragma once
// Set-up of telemetry export. With the user's consent and a usable
// error-report DSN, traces and log records go over OTLP/HTTP (protobuf
// bodies) to endpoints derived from the DSN, each through a batch processor
// on a task of its own; otherwise everything stays inert and nothing is ever
// sent. The guard flushes and shuts the exporters down when it goes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace ravlin::telemetry {
class TracerProvider;
class LoggerProvider;
}  // namespace ravlin::telemetry

namespace ravlin::telemetry::init {

inline constexpr std::string_view kLogTarget = "ravlin::telemetry::init";

// What the DSN gives. The authentication value holds the DSN's public key:
// it goes only into the "x-sentry-auth" header, never into a log line.
struct SentryOtlpConfig {
  std::string traces_endpoint;  // "{scheme}://{host}/api/{project}/integration/otlp/v1/traces/"
  std::string logs_endpoint;    // the same with "/logs/"
  std::string auth_header;      // "sentry sentry_key={public key}"
  bool operator==(const SentryOtlpConfig&) const = default;
};

// The configuration of a DSN "scheme://key@host[:port]/project"; nothing
// when the trimmed text does not parse as a URL, has no user part (the
// key), no host, or a path that is empty once its leading "/" are gone. A
// port the DSN names stays in the endpoints.
std::optional<SentryOtlpConfig> parse_dsn(std::string_view dsn);

// Holds the providers of active telemetry (none when inert). Dropping it
// flushes and shuts down the trace provider, then the log provider, logging
// a warning for each step that fails; the inert guard does nothing.
class TelemetryGuard {
 public:
  TelemetryGuard() = default;
  TelemetryGuard(const platform::AppHandle& app, std::shared_ptr<TracerProvider> traces,
                 std::shared_ptr<LoggerProvider> logs);
  TelemetryGuard(TelemetryGuard&& other) noexcept;
  TelemetryGuard& operator=(TelemetryGuard&& other) noexcept;
  TelemetryGuard(const TelemetryGuard&) = delete;
  TelemetryGuard& operator=(const TelemetryGuard&) = delete;
  ~TelemetryGuard();

  bool active() const { return traces_ != nullptr || logs_ != nullptr; }

 private:
  void tear_down();

  platform::WeakAppHandle app_;
  std::shared_ptr<TracerProvider> traces_;
  std::shared_ptr<LoggerProvider> logs_;
};

// Never fails: every problem ends in the inert guard and one log line. With
// consent and a usable DSN it starts the two export tasks
// "OpenTelemetry.Traces.BatchProcessor" and "OpenTelemetry.Logs.BatchProcessor"
// in the application's task group, installs the trace provider and the W3C
// trace-context propagator for the application (trace::tracer, trace::inject)
// and, when no log subscriber is installed yet, a bridge that hands every log
// line to the log exporter.
TelemetryGuard init_telemetry(const platform::AppHandle& app, bool diagnostics_allowed);

}  // namespace ravlin::telemetry::init
