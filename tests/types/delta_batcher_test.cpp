/*
 * Checks how the batcher joins streamed fragments into fewer events. A push sends the collected
 * text once 120 ms have passed since creation, the last push that sent, or the last reset; an
 * explicit flush sends it earlier without restarting that interval. Time comes from a manual clock
 * moved by the tests, so 119 and 120 ms can be told apart exactly.
 */
#include "types/delta_batcher.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "wire/codec.hpp"

namespace ravlin::types {
namespace {

using namespace std::chrono_literals;
using shared_types::EvolveEvent;
using shared_types::EvolveEventDetail;

class DeltaBatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.create_window("main"));
    app.listen(front_end);
  }

  // The streamed texts the front end received, and their details' kinds.
  std::vector<std::string> deltas() const {
    // Reading the texts also checks the type and iteration of the events, so a batcher in these
    // tests must be built with iteration 4.
    std::vector<std::string> out;
    for (const auto& payload : front_end->payloads("darwin:evolve:event")) {
      const auto event = wire::parse(payload).value();
      EXPECT_EQ(event["eventType"], "streamDelta");
      EXPECT_EQ(event["iteration"], 4);
      const auto& detail = event["detail"];
      out.push_back(detail["type"] == "streamReset" ? std::string("<reset>") : detail["text"].get<std::string>());
    }
    return out;
  }

  ravlin::testing::TempDir tmp;
  // The clock is declared before app and run because both take its address.
  utils::ManualClock clock{std::chrono::system_clock::time_point{} + 1'700'000'000s};
  platform::AppHandle app = platform::AppHandle::create(
      {.folders = platform::UserFolders::under(tmp.path()), .clock = &clock});
  std::shared_ptr<platform::RecordingListener> front_end = std::make_shared<platform::RecordingListener>();
  utils::RunStart run{1'700'000'000, &clock};
};

TEST_F(DeltaBatcherTest, PushesWithinTheWindowWaitForAFlush) {
  DeltaBatcher batcher(app, run, 4);
  EXPECT_FALSE(batcher.received_text());
  batcher.flush();
  EXPECT_TRUE(deltas().empty()) << "an empty flush sends nothing";

  clock.advance(10ms);
  batcher.push("Let ");
  clock.advance(50ms);
  batcher.push("me ");
  // 10 + 50 + 59 = 119 ms, one short of the interval, so the third push is still held.
  clock.advance(59ms);  // 119 ms since creation
  batcher.push("look");
  EXPECT_TRUE(batcher.received_text());
  EXPECT_TRUE(deltas().empty());

  batcher.flush();
  EXPECT_EQ(deltas(), (std::vector<std::string>{"Let me look"}));
  batcher.flush();
  EXPECT_EQ(deltas().size(), 1u);

  // The flush did not restart the interval: 120 ms after creation a push
  // goes out at once.
  clock.advance(1ms);
  batcher.push(" at it");
  EXPECT_EQ(deltas(), (std::vector<std::string>{"Let me look", " at it"}));

  // Now the interval runs from that push.
  clock.advance(119ms);
  batcher.push("a");
  clock.advance(1ms);
  batcher.push("b");
  // "a" was held at 119 ms and goes out together with "b" at 120, as one event.
  EXPECT_EQ(deltas(), (std::vector<std::string>{"Let me look", " at it", "ab"}));
}

TEST_F(DeltaBatcherTest, ResetDropsTheBufferAndAnnouncesTheRetry) {
  DeltaBatcher batcher(app, run, 4);
  batcher.push("half a sen");
  clock.advance(100ms);
  batcher.reset();
  // A reset sends two events, the marker and a notice for the reader; the buffered "half a sen"
  // appears in neither.
  EXPECT_EQ(deltas(), (std::vector<std::string>{"<reset>", "→ Response interrupted; retrying...\n"}));
  const auto payloads = front_end->payloads("darwin:evolve:event");
  EXPECT_EQ(wire::parse(payloads[0]).value()["summary"], "Retrying...");

  // The reset restarted the interval.
  clock.advance(119ms);
  batcher.push("again");
  EXPECT_EQ(deltas().size(), 2u);
  clock.advance(1ms);
  batcher.push("!");
  EXPECT_EQ(deltas().back(), "again!");
}

TEST_F(DeltaBatcherTest, EventsAreStampedWithTheRunsClock) {
  clock.advance(2500ms);
  DeltaBatcher batcher(app, run, 4);
  batcher.push("x");
  batcher.flush();
  const auto event = wire::parse(front_end->payloads("darwin:evolve:event").at(0)).value();
  // The run starts at the clock's initial time, so the stamp is the 2500 ms advanced since then,
  // not the time of day.
  EXPECT_EQ(event["timestampMs"], 2500);
  EXPECT_EQ(event["summary"], "Thinking...");
}

}  // namespace
}  // namespace ravlin::types
