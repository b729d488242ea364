#pragma once
// The export side of telemetry: the trace and log providers, each a batch
// processor in front of an OTLP/HTTP exporter, and the application's slot
// that holds the installed trace provider and propagator.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "platform/app.hpp"
#include "telemetry/batch.hpp"
#include "telemetry/trace.hpp"
#include "utils/error.hpp"

namespace ravlin::telemetry {

// Nanoseconds since the Unix epoch; 0 before it.
std::uint64_t unix_nanos(const utils::Clock& clock);

// Attributes of everything exported.
using Resource = std::vector<trace::Attribute>;

// One POST of protobuf bytes to an OTLP/HTTP endpoint with the
// authentication header.
class OtlpHttpExporter {
 public:
  OtlpHttpExporter(std::string endpoint, std::string auth_header_value, std::chrono::milliseconds timeout);
  Result<void> post(std::string body, std::stop_token stop) const;
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  std::string auth_;
  std::chrono::milliseconds timeout_;
};

struct LogRecordData {
  std::uint64_t time_unix_nano = 0;
  logging::Level level = logging::Level::Info;
  std::string target;
  std::string message;
};

// Protobuf bodies of the two export requests.
std::string encode_traces(const Resource& resource, const std::vector<trace::SpanData>& spans);
std::string encode_logs(const Resource& resource, const std::vector<LogRecordData>& records);

class TracerProvider {
 public:
  static Result<std::shared_ptr<TracerProvider>> start(const platform::AppHandle& app, Resource resource,
                                                       OtlpHttpExporter exporter, batch::Settings settings);
  void on_end(trace::SpanData span);
  Result<void> force_flush();
  Result<void> shutdown();
  const utils::Clock& clock() const { return *clock_; }

 private:
  std::shared_ptr<batch::Processor<trace::SpanData>> processor_;
  const utils::Clock* clock_ = &utils::real_clock();
};

class LoggerProvider {
 public:
  static Result<std::shared_ptr<LoggerProvider>> start(const platform::AppHandle& app, Resource resource,
                                                       OtlpHttpExporter exporter, batch::Settings settings);
  void emit(LogRecordData record);
  Result<void> force_flush();
  Result<void> shutdown();

 private:
  std::shared_ptr<batch::Processor<LogRecordData>> processor_;
};

// The application's installed trace provider and whether the W3C Trace
// Context propagator is installed; both cleared again by uninstall.
void install(const platform::AppHandle& app, const std::shared_ptr<TracerProvider>& provider);
void uninstall(const platform::AppHandle& app, const TracerProvider* provider);
std::shared_ptr<TracerProvider> installed_tracer_provider(const platform::AppHandle& app);

}  // namespace ravlin::telemetry
