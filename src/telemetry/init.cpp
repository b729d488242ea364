/*
 * Derives two OTLP endpoints from a DSN, starts a trace and a log provider on them, and hands both
 * to a guard whose tear-down ends them. Consent is checked before the DSN, and the providers start
 * before anything is installed, so an early return leaves neither a trace provider nor a log
 * bridge behind. Log lines reach the log provider through a sink that holds it weakly, which
 * leaves its lifetime to the guard.
 */
#include "telemetry/init.hpp"

#include "env/env.hpp"
#include "http_client/url.hpp"
#include "logging/log.hpp"
#include "logging/subscriber.hpp"
#include "telemetry/batch.hpp"
#include "telemetry/providers.hpp"
#include "utils/text.hpp"

namespace ravlin::telemetry::init {

std::optional<SentryOtlpConfig> parse_dsn(std::string_view dsn) {
  const auto url = http_client::url::parts(utils::trim_unicode(dsn));
  // Leading slashes go and inner ones stay: host "h", port "8443" and path "//a/42" give authority
  // "h:8443" and project "a/42", so the trace path is "/api/a/42/integration/otlp/v1/traces/". A
  // path of "/" alone leaves an empty project and is refused.
  if (!url) return std::nullopt;
  std::string project = url->path;
  while (project.starts_with('/')) project.erase(0, 1);
  if (url->user.empty() || url->host.empty() || project.empty()) return std::nullopt;
  std::string authority = url->host;
  if (url->port) authority += ":" + *url->port;
  const std::string base = fmt::format("{}://{}/api/{}/integration/otlp/v1/", url->scheme, authority, project);
  return SentryOtlpConfig{base + "traces/", base + "logs/", "sentry sentry_key=" + url->user};
}

TelemetryGuard::TelemetryGuard(const platform::AppHandle& app, std::shared_ptr<TracerProvider> traces,
                               std::shared_ptr<LoggerProvider> logs)
    : app_(app.weak()), traces_(std::move(traces)), logs_(std::move(logs)) {}

// Moving empties the other guard's pointers, so its destructor finds nothing to tear down and the
// providers are shut down once.
TelemetryGuard::TelemetryGuard(TelemetryGuard&& other) noexcept
    : app_(std::move(other.app_)), traces_(std::move(other.traces_)), logs_(std::move(other.logs_)) {}

TelemetryGuard& TelemetryGuard::operator=(TelemetryGuard&& other) noexcept {
  // Without this test, self-assignment would shut down the guard's own providers. The old ones are
  // torn down before the pointers are overwritten, since overwriting alone would skip the flush.
  if (this != &other) {
    tear_down();
    app_ = std::move(other.app_);
    traces_ = std::move(other.traces_);
    logs_ = std::move(other.logs_);
  }
  return *this;
}

TelemetryGuard::~TelemetryGuard() { tear_down(); }

// A failed flush does not keep the shutdown from running, and each pointer is reset at the end, so
// a second call does nothing. The log provider goes last: with the bridge attached, warnings about
// the traces can still reach it.
void TelemetryGuard::tear_down() {
  if (traces_) {
    if (auto flushed = traces_->force_flush(); !flushed) {
      logging::warn(kLogTarget, "Failed to flush OTEL tracer provider: {}", flushed.error());
    }
    if (auto down = traces_->shutdown(); !down) {
      logging::warn(kLogTarget, "Failed to shut down OTEL tracer provider: {}", down.error());
    }
    // The application is held weakly and may be gone by now; then there is nothing to uninstall
    // from. The raw pointer is passed before the reset.
    if (auto app = app_.lock()) uninstall(*app, traces_.get());
    traces_.reset();
  }
  if (logs_) {
    if (auto flushed = logs_->force_flush(); !flushed) {
      logging::warn(kLogTarget, "Failed to flush OTEL logger provider: {}", flushed.error());
    }
    if (auto down = logs_->shutdown(); !down) {
      logging::warn(kLogTarget, "Failed to shut down OTEL logger provider: {}", down.error());
    }
    logs_.reset();
  }
}

TelemetryGuard init_telemetry(const platform::AppHandle& app, bool diagnostics_allowed) {
  const std::optional<std::string> dsn = env::sentry_dsn();
  const std::string environment = env::ravlin_env();
  const std::string version = env::ravlin_version();
  if (!diagnostics_allowed) {
    logging::info(kLogTarget, "OTEL telemetry disabled by user preference; using inert providers");
    return {};
  }
  if (!dsn) {
    logging::info(kLogTarget, "OTEL telemetry: no SENTRY_DSN configured; using inert providers");
    return {};
  }
  const auto config = parse_dsn(*dsn);
  if (!config) {
    logging::warn(kLogTarget, "OTEL telemetry: failed to parse SENTRY_DSN; using inert providers");
    return {};
  }

  const Resource resource{
      {"service.name", std::string("ravlin")},
      {"service.version", version},
      {"deployment.environment", environment},
  };
  // The lambda gives TRY a Result to return into: a failed start lands in `providers` and becomes
  // a warning below, as the enclosing function has no error to return.
  auto providers = [&]() -> Result<std::pair<std::shared_ptr<TracerProvider>, std::shared_ptr<LoggerProvider>>> {
    auto traces = TRY(TracerProvider::start(
        app, resource,
        OtlpHttpExporter(config->traces_endpoint, config->auth_header, batch::kSpanDefaults.export_timeout),
        batch::kSpanDefaults));
    auto logs = LoggerProvider::start(
        app, resource, OtlpHttpExporter(config->logs_endpoint, config->auth_header, batch::kLogDefaults.export_timeout),
        batch::kLogDefaults);
    // The trace export task is already running here and holds its processor until it ends, so
    // dropping the pointer would not stop it.
    if (!logs) {
      // The logs' failure is the one reported; the tracer only stops.
      (void)traces->shutdown();
      return std::unexpected(logs.error());
    }
    return std::pair{std::move(traces), std::move(*logs)};
  }();
  if (!providers) {
    logging::warn(kLogTarget, "OTEL telemetry: failed to build providers: {}; using inert providers",
                  providers.error());
    return {};
  }
  auto [traces, logs] = std::move(*providers);
  install(app, traces);

  // Every log line becomes a log record, except what the export tasks
  // themselves log (their requests would feed the export forever).
  const utils::Clock* clock = &app.clock();
  std::weak_ptr<LoggerProvider> weak_logs = logs;
  auto bridged = logging::install_record_sink(
      [weak_logs, clock](logging::Level level, std::string_view target, std::string_view message) {
        if (batch::on_export_thread()) return;
        if (auto provider = weak_logs.lock()) {
          provider->emit({unix_nanos(*clock), level, std::string(target), std::string(message)});
        }
      });
  // A refused bridge is not fatal: traces are still exported, and the guard still owns the log
  // provider.
  if (!bridged) {
    logging::debug(kLogTarget, "OTEL log bridge not attached: a log subscriber is already installed");
  }

  // The endpoint is built without the DSN's user part, so this line does not show the key.
  logging::info(kLogTarget, "OTEL telemetry initialized (env: {}, version: {}, traces: {})", environment, version,
                config->traces_endpoint);
  return TelemetryGuard(app, std::move(traces), std::move(logs));
}

}  // namespace ravlin::telemetry::init
