/*
 * Drives feedback submission against a scripted local server and checks what is posted, what stays
 * in the queue file and what is logged. A report the server does not take is written to the queue,
 * and the same submission then resends the queue; a separate resend and a start-up task go through
 * the same file. Each test builds its own fixture, so queue, clock, settings and server script
 * start fresh. The server's script has to be set before the call it is meant for.
 */
#include "feedback/feedback.hpp"

#include <gtest/gtest.h>

#include "feedback/feedback_fixture.hpp"
#include "testing/run.hpp"

namespace ravlin::feedback {
namespace {

using namespace std::chrono_literals;
using ravlin::testing::read_file;
using ravlin::testing::write_file;
using testing::FeedbackFixture;
namespace fs = std::filesystem;

// A refused report is no error: the call succeeds with false, meaning queued rather than
// delivered.
TEST(FeedbackQueue, RejectedReportsAreQueuedInTheGoldenForm) {
  FeedbackFixture f;
  f.server.answer({500});
  auto sent = submit(f.app, R"({"zeta":1,"alpha":{"b":2,"a":1},"text":"é"})");
  ASSERT_TRUE(sent) << sent.error().full_message();
  EXPECT_FALSE(*sent);
  // Posted compactly with sorted keys; tried once more by the resend of the same submission.
  const auto bodies = f.server.bodies();
  // Fatal, because the next lines index into the list.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"({"alpha":{"a":1,"b":2},"text":"é","zeta":1})");
  EXPECT_EQ(bodies[1], bodies[0]);

  // The clock moves only here and below, which gives the three entries distinct times: a whole
  // second without a fraction, then .250, then .250000001.
  f.clock.advance(250ms);
  f.server.answer({404});
  ASSERT_EQ(submit(f.app, "[1,2]").value(), false);
  f.clock.advance(1ns);
  // Text that does not parse is not refused; it is wrapped as the text of a general report.
  ASSERT_EQ(submit(f.app, "not json").value(), false);

  // Compared byte for byte: keys sorted, two spaces of indent, "é" unescaped and no newline at the
  // end. The entries stand in the order of submission, and a 404 is recorded with the same reason
  // as a 500.
  EXPECT_EQ(read_file(f.queue()), R"([
  {
    "failureReason": "server error",
    "payload": {
      "alpha": {
        "a": 1,
        "b": 2
      },
      "text": "é",
      "zeta": 1
    },
    "timestamp": "2024-05-01T12:00:00+00:00"
  },
  {
    "failureReason": "server error",
    "payload": [
      1,
      2
    ],
    "timestamp": "2024-05-01T12:00:00.250+00:00"
  },
  {
    "failureReason": "server error",
    "payload": {
      "dsn": "",
      "text": "not json",
      "type": "general"
    },
    "timestamp": "2024-05-01T12:00:00.250000001+00:00"
  }
])");
  // Only the owner may read or write the file, since it holds what users wrote.
  EXPECT_EQ(ravlin::testing::file_mode(f.queue()), 0600);
  EXPECT_TRUE(f.logs.contains("[feedback] Server rejected submission: 500 Internal Server Error"));
  EXPECT_TRUE(f.logs.contains("[feedback] Server rejected submission: 404 Not Found"));
  EXPECT_TRUE(f.logs.contains("[feedback] Payload preview is invalid JSON; falling back to general/text payload: "));
  // The device key is sent with each request but must not reach the log.
  for (const auto& line : f.logs.lines()) EXPECT_EQ(line.message.find(testing::kDeviceKey), std::string::npos);

  // The server takes reports again: the next submission empties the queue.
  f.server.answer({201});
  ASSERT_EQ(submit(f.app, "{}").value(), true);
  EXPECT_FALSE(fs::exists(f.queue()));
  // Each submission posts its own report and then the whole queue: 1+1, 1+2 and 1+3 while the
  // server refuses, then 1+3 when it accepts, so 2+3+4+4 = 13.
  EXPECT_EQ(f.server.bodies().size(), 13u);
}

// Each case gets a new fixture, so a queue of one entry proves that the failed resend did not add
// the report a second time.
TEST(FeedbackQueue, OutcomesOfOneSubmission) {
  struct Case {
    std::optional<int> status;  // nothing: no server listens
    bool delivered;
    std::string reason;
  } cases[] = {
      {201, true, ""},
      {404, false, "server error"},
      {500, false, "server error"},
      {std::nullopt, false, "network error"},
  };
  const ravlin::testing::RefusedPort refused;
  for (const auto& c : cases) {
    FeedbackFixture f;
    if (c.status) {
      f.server.answer({*c.status});
    } else {
      f.env.set("VITE_SERVER_URL", refused.url());
    }
    // A bare JSON string is valid JSON, so it is queued as it stands and not wrapped like
    // unparsable text.
    auto sent = submit(f.app, "\"hello\"");
    ASSERT_TRUE(sent) << sent.error().full_message();
    EXPECT_EQ(*sent, c.delivered);
    if (c.delivered) {
      // After a delivery there is no queue file left to parse.
      EXPECT_FALSE(fs::exists(f.queue()));
      continue;
    }
    const auto queued = wire::Value::parse(read_file(f.queue()));
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["failureReason"], c.reason);
    EXPECT_EQ(queued[0]["payload"], "hello");
    if (!c.status) {
      EXPECT_TRUE(f.logs.contains("[feedback] Failed to submit: "));
    }
  }
}

// The first, second and last entries can be sent; the object without a payload and the plain
// string are dropped without a request.
TEST(FeedbackQueue, ResendKeepsOnlyWhatTheServerRefused) {
  FeedbackFixture f;
  const std::string second = R"({
    "failureReason": "network error",
    "payload": {"n": 2},
    "timestamp": "2024-01-01T00:00:00+00:00"
  })";
  write_file(f.queue(), R"([{"failureReason":"server error","payload":{"n":1},"timestamp":"t1"},)" + second +
                            R"(,{"timestamp":"no payload"},"not an object",)"
                            R"({"failureReason":"server error","payload":{"n":3},"timestamp":"t3"}])");
  // Replies are used up in queue order: 1 is accepted, 2 refused, 3 accepted, so the result is 2.
  f.server.answer({201, 500, 201});
  auto resent = retry_pending(f.app);
  ASSERT_TRUE(resent) << resent.error().full_message();
  EXPECT_EQ(*resent, 2u);
  EXPECT_EQ(f.server.bodies(), (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
  // The refused entry keeps its first reason and time, although this attempt failed for another
  // reason.
  EXPECT_EQ(wire::Value::parse(read_file(f.queue())), wire::Value::parse("[" + second + "]"));
  // The count covers all five entries, including the two that cannot be sent. The configured
  // address ends in a slash, yet the target has just one before "api".
  EXPECT_TRUE(
      f.logs.contains("[feedback] Found 5 pending report(s), sending to " + f.server.origin() + "/api/feedback"));
  EXPECT_TRUE(f.logs.contains("[feedback] Server rejected pending report: 500 Internal Server Error"));

  f.server.answer({201});
  EXPECT_EQ(retry_pending(f.app).value(), 1u);
  EXPECT_FALSE(fs::exists(f.queue()));

  // A file holding no array: the resend deletes it, a queueing replaces it.
  write_file(f.queue(), R"({"not":"a list"})");
  EXPECT_EQ(retry_pending(f.app).value(), 0u);
  EXPECT_FALSE(fs::exists(f.queue()));
  write_file(f.queue(), "garbage");
  ASSERT_TRUE(save_to_queue(f.app, wire::Value(1), "network error"));
  EXPECT_EQ(wire::Value::parse(read_file(f.queue())).size(), 1u);
}

// A missing server address and a missing key are handled differently: the first gives false, the
// second an error. In neither case is the report queued or the existing queue touched.
TEST(FeedbackQueue, WithoutWebServerOrKey) {
  FeedbackFixture f;
  write_file(f.queue(), "[1]");
  f.env.unset("VITE_SERVER_URL");
  EXPECT_FALSE(is_available(f.app));
  EXPECT_EQ(submit(f.app, "{}").value(), false);
  EXPECT_TRUE(f.logs.contains("[feedback] Feedback system is not configured"));
  EXPECT_EQ(retry_pending(f.app).value(), 0u);
  EXPECT_EQ(read_file(f.queue()), "[1]");

  f.env.set("VITE_SERVER_URL", f.server.origin());
  EXPECT_TRUE(is_available(f.app));
  ASSERT_TRUE(storage::secrets::delete_secret_pref(f.app, storage::secrets::kRavlinDeviceApiKey));
  EXPECT_FALSE(is_available(f.app));
  auto sent = submit(f.app, "{}");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "Sign in before sending feedback");
  EXPECT_EQ(read_file(f.queue()), "[1]");
  EXPECT_TRUE(f.server.bodies().empty());

  // The key never goes over plain http to another machine.
  ASSERT_TRUE(storage::secrets::set_secret_pref(f.app, storage::secrets::kRavlinDeviceApiKey, testing::kDeviceKey));
  // The key is stored again just above, so the address alone makes this call fail.
  f.env.set("VITE_SERVER_URL", "http://feedback.example.com");
  EXPECT_FALSE(submit(f.app, "{}"));
}

// A payload is enough for an entry to be sent; reason and time may be absent.
TEST(FeedbackQueue, TheStartUpTaskResendsAndLogsTheCount) {
  FeedbackFixture f;
  write_file(f.queue(), R"([{"payload":1},{"payload":2}])");
  auto task = start_resend_task(f.app);
  ASSERT_TRUE(task);
  // The task works in the background, so the file and the log may be read only after it has ended.
  task->join();
  EXPECT_FALSE(fs::exists(f.queue()));
  EXPECT_EQ(f.logs.messages("ravlin"), std::vector<std::string>{"Retried and sent 2 pending feedback report(s)"});

  ASSERT_TRUE(storage::secrets::delete_secret_pref(f.app, storage::secrets::kRavlinDeviceApiKey));
  write_file(f.queue(), R"([{"payload":3}])");
  start_resend_task(f.app)->join();
  // With no caller to return an error to, the task logs it and leaves the queue for a later try.
  EXPECT_EQ(f.logs.messages("ravlin").back(), "Failed to retry pending feedback: Sign in before sending feedback");
  EXPECT_EQ(read_file(f.queue()), R"([{"payload":3}])");
}

// Adding an entry means reading the file and writing it back, so overlapping calls could overwrite
// one another. The clock stands still, so all entries carry the same time and must still be kept
// apart.
TEST(FeedbackQueue, ConcurrentQueueingLosesNothing) {
  FeedbackFixture f;
  for (int t = 0; t < 4; ++t) {
    ASSERT_TRUE(f.app.tasks().spawn("queue-" + std::to_string(t), [&f, t](std::stop_token) {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(save_to_queue(f.app, wire::Value(t * 100 + i), "network error"));
    }));
  }
  // The tasks hold a reference to the fixture, so they must finish before the count is taken: 4
  // tasks times 25 entries make 100.
  f.app.tasks().wait_idle();
  EXPECT_EQ(wire::Value::parse(read_file(f.queue())).size(), 100u);
}

}  // namespace
}  // namespace ravlin::feedback
