/*
 * Exercises the exit request kept for each application handle. ExitRequests::of gives one shared
 * object per handle, the first request fixes the exit code, and a thread blocked in wait receives
 * that code. Later requests change neither the code nor the at-once flag.
 */
#include "platform/exit.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testing/temp_dir.hpp"

namespace ravlin::platform {
namespace {

TEST(ExitRequests, TheFirstCodeCountsAndWakesTheWaiter) {
  testing::TempDir tmp;
  auto app = AppHandle::create({.folders = UserFolders::under(tmp.path())});
  auto exits = ExitRequests::of(app);
  EXPECT_EQ(exits, ExitRequests::of(app));
  EXPECT_EQ(exits->requested(), std::nullopt);

  std::optional<int> seen;
  std::jthread waiter([&](std::stop_token stop) { seen = exits->wait(stop); });
  // The waiter may not have started yet, so wait must also return a code recorded before it. With
  // 0 and then 3 the result stays 0.
  exits->request(0);
  exits->request(3);
  // Joining first makes the read of seen below free of a race with the waiter thread.
  waiter.join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(exits->requested(), 0);
  EXPECT_FALSE(exits->at_once());

  // The tray's quit asks to end at once; a later orderly request changes
  // nothing.
  auto quitting = AppHandle::create({.folders = UserFolders::under(tmp.path())});
  ExitRequests::of(quitting)->request_at_once(0);
  ExitRequests::of(quitting)->request(3);
  EXPECT_EQ(ExitRequests::of(quitting)->requested(), 0);
  EXPECT_TRUE(ExitRequests::of(quitting)->at_once());
  quitting.shutdown();

  // A stopped wait gives nothing.
  auto other = AppHandle::create({.folders = UserFolders::under(tmp.path())});
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(ExitRequests::of(other)->wait(stop.get_token()), std::nullopt);
  app.shutdown();
  other.shutdown();
}

}  // namespace
}  // namespace ravlin::platform
