/*
 * Checks telemetry from parsing a DSN up to the protobuf bodies that reach a loopback HTTP
 * collector. The fixture tests set environment values first, call init_telemetry inside an inner
 * block and inspect the collector once that block has closed, because the guard flushes queued
 * spans when it is destroyed. Captured log lines show which path the initialization took. The log
 * bridge needs the single subscriber slot of a process, so its cases run in child processes and
 * report through exit codes.
 */
#include "telemetry/init.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "logging/subscriber.hpp"
#include "otlp/logs.pb.h"
#include "otlp/trace.pb.h"
#include "state/state_fixture.hpp"
#include "telemetry/trace.hpp"
#include "testing/loopback_server.hpp"

namespace ravlin::telemetry::init {
namespace {

namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_logs = opentelemetry::proto::logs::v1;
namespace common = opentelemetry::proto::common::v1;

constexpr const char* kTracesPath = "/api/42/integration/otlp/v1/traces/";
constexpr const char* kLogsPath = "/api/42/integration/otlp/v1/logs/";

// An OTLP/HTTP collector on loopback that accepts protobuf bodies.
struct FakeCollector {
  ravlin::testing::LoopbackServer server;
  FakeCollector() {
    for (const char* path : {kTracesPath, kLogsPath}) {
      // Any other content type is answered with 415, so an export in the wrong format counts as
      // failed on the sender's side too, not just in the assertions.
      server.post(path, [](const httplib::Request& req, httplib::Response& res) {
        res.status = req.get_header_value("Content-Type") == "application/x-protobuf" ? 200 : 415;
      });
    }
    server.start();
  }
  // The port comes from the running server, so each collector has its own DSN. The final 42 must
  // agree with the 42 in kTracesPath and kLogsPath, since the endpoint paths are built from it and
  // an export for another project would miss both handlers.
  std::string dsn(std::string_view key = "0123456789abcdef0123456789abcdef") const {
    return "http://" + std::string(key) + "@127.0.0.1:" + std::to_string(server.port()) + "/42";
  }
  // Keeps the recorded order and matches the whole path, so trace and log exports can be counted
  // separately.
  std::vector<ravlin::testing::RecordedRequest> requests(std::string_view path) const {
    std::vector<ravlin::testing::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

// Takes the first entry with the key. A value that is not a string comes back as its debug text
// and an absent key as "<missing>", so a failed comparison shows which of the two happened.
std::string attribute(const google::protobuf::RepeatedPtrField<common::KeyValue>& attributes, std::string_view key) {
  for (const auto& kv : attributes)
    if (kv.key() == key) return kv.value().has_string_value() ? kv.value().string_value() : kv.value().DebugString();
  return "<missing>";
}

bool running(const platform::AppHandle& app, std::string_view name) {
  for (const auto& t : app.tasks().running())
    if (t == name) return true;
  return false;
}

TEST(Dsn, EndpointsFromTheDsn) {
  // Accepted rows show how the path becomes part of the endpoint: surrounding whitespace is
  // dropped, "/org/42" keeps its prefix and gives "/api/org/42/", and the doubled slash in "//7"
  // collapses to give "/api/7/". The key moves out of the URL and into the auth value.
  struct Case {
    std::string dsn;
    std::optional<SentryOtlpConfig> expected;
  } cases[] = {
      {"https://abc123@o1.ingest.example.io/42",
       SentryOtlpConfig{"https://o1.ingest.example.io/api/42/integration/otlp/v1/traces/",
                        "https://o1.ingest.example.io/api/42/integration/otlp/v1/logs/", "sentry sentry_key=abc123"}},
      {"  https://abc123@o1.ingest.example.io/org/42 \n",
       SentryOtlpConfig{"https://o1.ingest.example.io/api/org/42/integration/otlp/v1/traces/",
                        "https://o1.ingest.example.io/api/org/42/integration/otlp/v1/logs/",
                        "sentry sentry_key=abc123"}},
      {"http://k@127.0.0.1:9000//7",
       SentryOtlpConfig{"http://127.0.0.1:9000/api/7/integration/otlp/v1/traces/",
                        "http://127.0.0.1:9000/api/7/integration/otlp/v1/logs/", "sentry sentry_key=k"}},
      {"https://o1.ingest.example.io/42", std::nullopt},      // no key
      {"https://@o1.ingest.example.io/42", std::nullopt},     // empty key
      {"https://abc@o1.ingest.example.io", std::nullopt},     // no path
      {"https://abc@o1.ingest.example.io/", std::nullopt},    // only "/"
      {"https://abc@o1.ingest.example.io///", std::nullopt},  // only "/"
      {"not a dsn", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dsn(c.dsn), c.expected) << c.dsn;
}

// Gives each test a usable DSN and known environment and version values, so a test changes only
// the setting it is about. The capture is a member and therefore already open when the test body
// calls init_telemetry.
struct TelemetryTest : ::testing::Test {
  ravlin::testing::StateFixture fx;
  FakeCollector collector;
  logging::LogCapture logs;
  void SetUp() override {
    // The collector is constructed before SetUp runs, so its server has started and the port in
    // the DSN is real.
    fx.env.set("SENTRY_DSN", collector.dsn());
    fx.env.set("RAVLIN_ENV", "test-env");
    fx.env.set("RAVLIN_VERSION", "1.2.3");
  }
};

TEST_F(TelemetryTest, WithoutConsentNoExportTaskRunsAndNothingIsSent) {
  {
    // The DSN is still valid here, so the refusal of consent alone must keep the guard inactive.
    TelemetryGuard guard = init_telemetry(fx.app, false);
    EXPECT_FALSE(guard.active());
    EXPECT_EQ(fx.app.tasks().running(), std::vector<std::string>{});
    // Callers need no check for disabled telemetry: the tracer still hands out spans, but they do
    // not record, and injecting their context leaves the headers without a traceparent.
    auto span = trace::tracer(fx.app, "ravlin::test").start_span("ignored");
    EXPECT_FALSE(span.recording());
    http_client::Headers headers;
    trace::inject(fx.app, span.context(), headers);
    EXPECT_EQ(headers.get("traceparent"), std::nullopt);
  }
  // Checked after the guard is gone, so that a flush during teardown would be noticed as well.
  EXPECT_TRUE(collector.server.requests().empty());
  EXPECT_EQ(logs.messages(kLogTarget),
            std::vector<std::string>{"OTEL telemetry disabled by user preference; using inert providers"});
}

// An unset and a blank DSN both count as not configured and log at Info, while a DSN that is
// present but has no key logs a warning. All three leave the guard inactive and start no task.
TEST_F(TelemetryTest, InertWithoutAUsableDsn) {
  struct Case {
    std::optional<std::string> dsn;
    logging::Level level;
    std::string line;
  } cases[] = {
      {std::nullopt, logging::Level::Info, "OTEL telemetry: no SENTRY_DSN configured; using inert providers"},
      {"   ", logging::Level::Info, "OTEL telemetry: no SENTRY_DSN configured; using inert providers"},
      {"https://o1.example.io/42", logging::Level::Warn,
       "OTEL telemetry: failed to parse SENTRY_DSN; using inert providers"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row makes the count of one line below apply to that row alone.
    logging::LogCapture capture;
    if (c.dsn) {
      fx.env.set("SENTRY_DSN", *c.dsn);
    } else {
      fx.env.unset("SENTRY_DSN");
    }
    {
      TelemetryGuard guard = init_telemetry(fx.app, true);
      EXPECT_FALSE(guard.active());
      EXPECT_TRUE(fx.app.tasks().running().empty());
    }
    ASSERT_EQ(capture.lines().size(), 1u) << c.line;
    EXPECT_EQ(capture.lines()[0].message, c.line);
    EXPECT_EQ(capture.lines()[0].level, c.level);
  }
  EXPECT_TRUE(collector.server.requests().empty());
}

TEST_F(TelemetryTest, ASpanOfTheApplicationsTracerArrivesAsProtobufWithTheAuthHeader) {
  // Declared outside the block because the id is read from the live span but compared with the
  // export after the guard has closed.
  std::string trace_hex;
  {
    TelemetryGuard guard = init_telemetry(fx.app, true);
    ASSERT_TRUE(guard.active());
    EXPECT_TRUE(running(fx.app, "OpenTelemetry.Traces.BatchProcessor"));
    EXPECT_TRUE(running(fx.app, "OpenTelemetry.Logs.BatchProcessor"));
    // Only the start of the line is compared, since the port after it differs from run to run.
    EXPECT_TRUE(logs.contains("OTEL telemetry initialized (env: test-env, version: 1.2.3, traces: http://127.0.0.1:"));

    auto tracer = trace::tracer(fx.app, "ravlin::sync");
    auto root = tracer.start_span("sync push", trace::SpanKind::Client);
    ASSERT_TRUE(root.recording());
    root.set_attribute("files", std::int64_t{3});
    root.set_attribute("branch", std::string("main"));
    root.set_status(trace::StatusCode::Error, "server returned 500");
    http_client::Headers headers;
    trace::inject(fx.app, root.context(), headers);
    const auto traceparent = headers.get("traceparent");
    ASSERT_TRUE(traceparent);
    // A traceparent starts with "00-", so skipping 3 characters and taking 32 yields the trace id
    // in hex.
    trace_hex = traceparent->substr(3, 32);
    // The parent is passed through headers rather than taken from the root object, which exercises
    // inject and extract the way a call between processes would.
    auto child = tracer.start_span("encode", trace::SpanKind::Internal, trace::extract(fx.app, headers));
    // The child ends before the root. Spans are exported in the order they end, so the decoding
    // below finds the child at index 0 and the root at index 1.
    child.end();
    root.end();
  }
  EXPECT_TRUE(fx.app.tasks().running().empty());

  const auto requests = collector.requests(kTracesPath);
  // Both spans must arrive in a single batch; the indexing that follows depends on it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-sentry-auth"), "sentry sentry_key=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-protobuf");
  otlp_trace::ExportTraceServiceRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(requests[0].body));
  ASSERT_EQ(decoded.resource_spans_size(), 1);
  const auto& resource = decoded.resource_spans(0).resource();
  EXPECT_EQ(attribute(resource.attributes(), "service.name"), "ravlin");
  EXPECT_EQ(attribute(resource.attributes(), "service.version"), "1.2.3");
  EXPECT_EQ(attribute(resource.attributes(), "deployment.environment"), "test-env");
  ASSERT_EQ(decoded.resource_spans(0).scope_spans_size(), 1);
  const auto& scope = decoded.resource_spans(0).scope_spans(0);
  EXPECT_EQ(scope.scope().name(), "ravlin::sync");
  ASSERT_EQ(scope.spans_size(), 2);
  const auto& child = scope.spans(0);
  const auto& root = scope.spans(1);
  EXPECT_EQ(root.name(), "sync push");
  EXPECT_EQ(root.kind(), otlp_trace::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(root.status().code(), otlp_trace::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(root.status().message(), "server returned 500");
  // In protobuf the ids are raw bytes, 16 and 8 of them, not the 32 and 16 hex digits seen in the
  // header.
  EXPECT_EQ(root.trace_id().size(), 16u);
  EXPECT_EQ(root.span_id().size(), 8u);
  EXPECT_TRUE(root.parent_span_id().empty());
  EXPECT_LE(root.start_time_unix_nano(), root.end_time_unix_nano());
  // The bound lies in September 2020 when read as nanoseconds. A time sent in milliseconds would
  // be about a million times smaller and fail here.
  EXPECT_GT(root.start_time_unix_nano(), 1'600'000'000'000'000'000ull);
  ASSERT_EQ(root.attributes_size(), 2);
  EXPECT_EQ(root.attributes(0).key(), "files");
  EXPECT_EQ(root.attributes(0).value().int_value(), 3);
  EXPECT_EQ(child.name(), "encode");
  EXPECT_EQ(child.trace_id(), root.trace_id());
  EXPECT_EQ(child.parent_span_id(), root.span_id());
  std::string hex;
  // Reading each byte as unsigned char keeps values from 0x80 up positive on platforms where char
  // is signed.
  for (unsigned char c : root.trace_id()) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(hex, trace_hex);

  // The public key reaches the header only, never a log line.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("0123456789abcdef0123"), std::string::npos);
  // After the guard, spans record nothing again.
  EXPECT_FALSE(trace::tracer(fx.app, "ravlin::sync").start_span("late").recording());
}

TEST_F(TelemetryTest, AnUnreachableCollectorIsOnlyAWarningAtTearDown) {
  const ravlin::testing::RefusedPort refused;
  fx.env.set("SENTRY_DSN", "http://k@127.0.0.1:" + std::to_string(refused.port()) + "/42");
  {
    TelemetryGuard guard = init_telemetry(fx.app, true);
    ASSERT_TRUE(guard.active());
    // Ending the span queues it, so the flush at the end of the block has something to send and
    // can fail.
    trace::tracer(fx.app, "t").start_span("lost").end();
  }
  EXPECT_TRUE(logs.contains("Failed to flush OTEL tracer provider: "));
  EXPECT_TRUE(fx.app.tasks().running().empty());
}

TEST(TraceContext, TraceparentRoundTrip) {
  trace::SpanContext context;
  context.trace_id = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6, 0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
  context.span_id = {0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
  // Each byte becomes two lowercase digits with leading zeros kept, so a span id beginning 0x00,
  // 0xf0 is written "00f0".
  EXPECT_EQ(trace::traceparent(context), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  EXPECT_EQ(trace::parse_traceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"), context);
  // One rule is broken per row: an unsupported version 01, an all-zero trace id, uppercase hex
  // digits, and a missing flags field.
  for (std::string_view bad : {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                               "00-00000000000000000000000000000000-00f067aa0ba902b7-01",
                               "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",
                               "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7"}) {
    EXPECT_EQ(trace::parse_traceparent(bad), std::nullopt) << bad;
  }
}

// Log lines reach the log exporter only when telemetry could install its
// bridge as the process's log subscriber; each case runs in a process of
// its own, since a subscriber stays for the life of the process.
class LogBridge : public ::testing::Test {
 protected:
  // In this style the child process starts the test binary afresh instead of continuing from a
  // fork, which matters when threads may already be running.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LogBridge, LinesBecomeLogRecordsWhenNoSubscriberIsInstalled) {
  // The child exits with 0 if the expected record was found, 2 if it was not, 3 for an undecodable
  // body and 4 if the exporter's own request line was exported. Since _Exit runs no destructors,
  // the guard sits in an inner block that closes, and so flushes, before the requests are read.
  EXPECT_EXIT(
      {
        ravlin::testing::StateFixture fx;
        FakeCollector collector;
        fx.env.set("SENTRY_DSN", collector.dsn());
        {
          TelemetryGuard guard = init_telemetry(fx.app, true);
          logging::warn("ravlin::sync", "push failed for device {}", "studio");
        }
        bool found = false;
        for (const auto& request : collector.requests(kLogsPath)) {
          otlp_logs::ExportLogsServiceRequest decoded;
          if (!decoded.ParseFromString(request.body)) std::_Exit(3);
          for (const auto& record : decoded.resource_logs(0).scope_logs(0).log_records()) {
            // The export's own request lines never come back as records.
            if (record.body().string_value().find("→ POST") != std::string::npos) std::_Exit(4);
            if (record.body().string_value() == "push failed for device studio" &&
                record.severity_number() == otlp_logs::SEVERITY_NUMBER_WARN &&
                attribute(record.attributes(), "target") == "ravlin::sync" &&
                request.header("x-sentry-auth") == "sentry sentry_key=0123456789abcdef0123456789abcdef") {
              // The search goes on after a match, so later records are still checked for the
              // exporter's own request lines.
              found = true;
            }
          }
        }
        std::_Exit(found ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LogBridge, AnInstalledSubscriberKeepsTheBridgeOut) {
  // The subscriber is installed before init_telemetry, so the bridge finds the slot taken.
  // Telemetry must stay active regardless (exit 6 otherwise), the notice must be logged (7), and
  // no log request may reach the collector (2).
  EXPECT_EXIT(
      {
        if (!logging::install(logging::Filter::at(logging::Level::Off), false)) std::_Exit(5);
        ravlin::testing::StateFixture fx;
        FakeCollector collector;
        fx.env.set("SENTRY_DSN", collector.dsn());
        logging::LogCapture capture;
        {
          TelemetryGuard guard = init_telemetry(fx.app, true);
          if (!guard.active()) std::_Exit(6);
          logging::warn("ravlin::sync", "not exported");
        }
        if (!capture.contains("OTEL log bridge not attached: a log subscriber is already installed")) std::_Exit(7);
        std::_Exit(collector.requests(kLogsPath).empty() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ravlin::telemetry::init
