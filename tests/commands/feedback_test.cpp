/*
 * Runs the feedback commands through the dispatcher and compares a call's answer with what reached
 * the loopback server, the queue file and the log. A submitted report is either delivered or kept
 * in the queue, and a later submit tries the queued ones again after its own. Steps within a
 * submit test build on the queue and the server replies set before them, so their order matters.
 * Metadata gathering and span forwarding are checked by their answers and by how they refuse
 * incomplete arguments.
 */
#include "commands/feedback.hpp"

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "feedback/feedback_fixture.hpp"
#include "logging/capture.hpp"
#include "storage/secrets.hpp"
#include "testing/run.hpp"
#include "wire/json.hpp"

namespace ravlin::commands::feedback {
namespace {

using ravlin::feedback::testing::FakeFeedbackServer;
using ravlin::feedback::testing::kDeviceKey;
using test::CommandHarness;
namespace fs = std::filesystem;

// The feedback dialog's commands against a loopback feedback endpoint that
// checks the device key.
struct FeedbackCommands : ::testing::Test {
  CommandHarness h;
  FakeFeedbackServer server;
  logging::LogCapture logs;

  void SetUp() override {
    h.env.set("VITE_SERVER_URL", server.origin());
    // Keeps the dsn field of the reports compared below independent of the machine's environment.
    h.env.unset("SUBMITTED_FEEDBACK_DSN");
    // The server checks this same key, and without a stored one a submit is refused before
    // anything is sent.
    ASSERT_TRUE(storage::secrets::set_secret_pref(h.app, storage::secrets::kRavlinDeviceApiKey, kDeviceKey));
  }

  fs::path queue() const { return h.data("report.json"); }
  // Parses the file anew on each call, so the tests see what was stored on disk and not a state
  // held in memory.
  wire::Value queued() const { return wire::Value::parse(testing::read_file(queue())); }
  // The payload is a string that may itself hold JSON, so it is encoded twice: {} becomes
  // {"payload":"{}"}.
  static std::string payload_arg(std::string_view text) {
    wire::Value args = wire::Value::object();
    args["payload"] = std::string(text);
    return args.dump();
  }
};

TEST_F(FeedbackCommands, SubmitDeliversOrQueues) {
  EXPECT_EQ(h.call("feedback_is_available"), Answer("true"));
  EXPECT_EQ(h.call("feedback_submit", payload_arg(R"({"type":"bug","text":"hi"})")), Answer("true"));
  // A payload that is a JSON object is sent with its own fields and nothing added; only the key
  // order changes.
  EXPECT_EQ(server.bodies(), std::vector<std::string>{R"({"text":"hi","type":"bug"})"});
  EXPECT_FALSE(fs::exists(queue()));

  // Rejected: queued, then tried once more within the same call.
  server.answer({500});
  EXPECT_EQ(h.call("feedback_submit", payload_arg("plain words")), Answer("false"));
  // One delivery from before, plus the failed attempt and its retry, make three.
  ASSERT_EQ(server.bodies().size(), 3u);
  // Text that is not JSON is wrapped in a report of type "general".
  EXPECT_EQ(server.bodies()[1], R"({"dsn":"","text":"plain words","type":"general"})");
  EXPECT_EQ(server.bodies()[2], server.bodies()[1]);
  // The failed retry leaves the one entry in place and does not add a second.
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0]["failureReason"], "server error");

  // Nobody listens: "network error", and the earlier report stays too.
  const testing::RefusedPort refused;
  h.env.set("VITE_SERVER_URL", refused.url());
  EXPECT_EQ(h.call("feedback_submit", payload_arg("\"quoted\"")), Answer("false"));
  ASSERT_EQ(queued().size(), 2u);
  EXPECT_EQ(queued()[1]["failureReason"], "network error");
  // The argument was a JSON string, so the queue keeps its content without the quotes.
  EXPECT_EQ(queued()[1]["payload"], "quoted");

  // Back online: the new report goes, the first queued one is refused and
  // stays unchanged, the second goes.
  h.env.set("VITE_SERVER_URL", server.origin());
  // Copied before the next submit rewrites the queue, to show that a refused retry leaves the
  // entry as it was.
  const wire::Value first = queued()[0];
  // One status per request, in sending order: 201 for the new report, 500 for the first queued
  // one, 201 for the second.
  server.answer({201, 500, 201});
  // The answer speaks for the new report alone: it is true although one older report stays queued.
  EXPECT_EQ(h.call("feedback_submit", payload_arg("{}")), Answer("true"));
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0], first);

  server.answer({201});
  EXPECT_EQ(h.call("feedback_submit", payload_arg("{}")), Answer("true"));
  // An emptied queue is removed from disk, not left as an empty list.
  EXPECT_FALSE(fs::exists(queue()));
  // Covers the deliveries, refusals and network failure above: the device key must not appear in
  // any of their log lines.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find(kDeviceKey), std::string::npos) << line.message;
}

TEST_F(FeedbackCommands, WithoutKeyOrWebServer) {
  // Not a real report, just a marker: if it is unchanged at the end, no call below flushed or
  // rewrote the queue.
  testing::write_file(queue(), "[1]");
  ASSERT_TRUE(storage::secrets::delete_secret_pref(h.app, storage::secrets::kRavlinDeviceApiKey));
  EXPECT_EQ(h.call("feedback_is_available"), Answer("false"));
  EXPECT_EQ(h.call("feedback_submit", payload_arg("{}")),
            std::unexpected(std::string("Sign in before sending feedback")));
  EXPECT_TRUE(logs.contains(R"(command error command="feedback_submit" error="Sign in before sending feedback")"));

  // A URL of blanks counts as no server at all.
  h.env.set("VITE_SERVER_URL", "  ");
  EXPECT_EQ(h.call("feedback_is_available"), Answer("false"));
  // The key is still missing, yet the answer is false and not the sign-in error, so the server
  // setting is checked before the key.
  EXPECT_EQ(h.call("feedback_submit", payload_arg("{}")), Answer("false"));
  EXPECT_TRUE(logs.contains("[feedback] Feedback system is not configured"));
  EXPECT_EQ(testing::read_file(queue()), "[1]");
  EXPECT_TRUE(server.bodies().empty());

  // With both key and server missing the argument error still wins: arguments are checked before
  // the command looks at its setup.
  EXPECT_EQ(
      h.call("feedback_submit", "{}"),
      std::unexpected(std::string("invalid args `payload` for command `feedback_submit`: missing field `payload`")));
}

TEST_F(FeedbackCommands, GatherMetadataWithNothingShared) {
  const std::string request = R"({"request":{"feedbackType":"bug","share":{"currentAppState":false,"systemInfo":false,)"
                              R"("usageStats":false,"evolutionLog":false,"changedNixFiles":false,)"
                              R"("aiProviderModelInfo":false,"buildErrorOutput":false,"flakeInputsSnapshot":false,)"
                              R"("appLogs":false}}})";
  // Sections that are not shared stay in the answer as null and are not left out, so the set of
  // keys is fixed. The panicDetails key is there too, though the request has no switch for it.
  EXPECT_EQ(h.call("feedback_gather_metadata", request),
            Answer(R"({"currentAppStateSnapshot":null,"systemInfo":null,"usageStats":null,"evolutionLogContent":null,)"
                   R"("changedNixFilesDiff":null,"aiProviderModelInfo":null,"buildErrorOutput":null,)"
                   R"("flakeInputsSnapshot":null,"appLogsContent":null,"panicDetails":null})"));
  // The share object is missing as a whole; it is required and does not default to sharing
  // nothing.
  const auto bad = h.call("feedback_gather_metadata", R"({"request":{"feedbackType":"bug"}})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `request` for command `feedback_gather_metadata`: "))
      << bad.error();
}

// A forwarded span reaches the debug log (the scrubbing itself is the
// telemetry module's); the command answers null, a malformed span is an
// argument error.
TEST_F(FeedbackCommands, ForwardedSpanIsScrubbedIntoTheLog) {
  const std::string span =
      R"({"span":{"name":"ui.click","traceId":"0af7651916cd43dd8448eb211c80319c","spanId":"b7ad6b7169203331",)"
      R"("parentSpanId":null,"startTimeUnixNano":1,"endTimeUnixNano":2,)"
      R"("attributes":{"http.url":"https://example.com/p?token=abc","authorization":"Bearer xyz"},)"
      R"("statusCode":1,"statusMessage":null}})";
  EXPECT_EQ(h.call("otel_forward_span", span), Answer("null"));
  // Attributes show up only as a count, attrs=2, so neither the token in the URL nor the
  // authorization value is part of this line. Optional fields read Some(1) when present and None
  // when null.
  EXPECT_TRUE(
      logs.contains("Received forwarded span from WebView: name=ui.click "
                    "trace_id=0af7651916cd43dd8448eb211c80319c span_id=b7ad6b7169203331 parent=None "
                    "start_ns=1 end_ns=2 attrs=2 status_code=Some(1) status_message=None"));
  // A name alone is not enough; the check does not depend on which missing field is reported
  // first.
  const auto bad = h.call("otel_forward_span", R"({"span":{"name":"x"}})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `span` for command `otel_forward_span`: missing field"))
      << bad.error();
}

}  // namespace
}  // namespace ravlin::commands::feedback
