/*
 * Checks a group that runs named tasks on threads and hands each a stop token. Promises and waits
 * for a stop hold tasks at known points, so the checks of what is running do not depend on timing.
 * Tasks are ended through the whole group, by waiting for a name or for all, or through a single
 * handle. Locals captured by reference are declared after the group and destroyed before it, so
 * the tasks using them must end before the test returns.
 */
#include "utils/task_group.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ravlin::utils {
namespace {

// Blocks until its stop token is stopped.
void wait_for_stop(std::stop_token stop) {
  std::mutex mu;
  // The _any variant is needed because the plain condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so only a stop request ends this wait.
  cv.wait(lock, stop, [] { return false; });
}

TEST(TaskGroup, TasksRunOnNamedThreadsAndShutdownStopsAndJoinsThemAll) {
  TaskGroup group;
  std::atomic<int> stopped{0};
  std::promise<std::string> name;
  ASSERT_TRUE(group.spawn("a-name-longer-than-fifteen", [&](std::stop_token stop) {
    char shown[32] = {};
    ::pthread_getname_np(::pthread_self(), shown, sizeof shown);
    name.set_value(shown);
    wait_for_stop(stop);
    ++stopped;
  }));
  ASSERT_TRUE(group.spawn("second", [&](std::stop_token stop) {
    wait_for_stop(stop);
    ++stopped;
  }));
  EXPECT_EQ(name.get_future().get(), "a-name-longer-t");
  // The group reports the full name, although the thread's own name is cut to 15 characters.
  EXPECT_EQ(group.running(), (std::vector<std::string>{"a-name-longer-than-fifteen", "second"}));
  group.shutdown();
  // Shutdown has joined both tasks, so the count is final.
  EXPECT_EQ(stopped, 2);
  EXPECT_TRUE(group.running().empty());

  auto late = group.spawn("late", [](std::stop_token) {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "shutting down: task late not started");
  // Callers that go quietly when the group ends tell the refusal by its kind.
  EXPECT_NE(late.error().payload<ShuttingDown>(), nullptr);
  group.shutdown();  // again: nothing left to do
}

TEST(TaskGroup, WaitIdleWaitsForTasksStartedMeanwhile) {
  TaskGroup group;
  std::atomic<int> done{0};
  ASSERT_TRUE(group.spawn("parent", [&](std::stop_token) {
    for (int i = 0; i < 20; ++i) {
      // Spawned while the parent still runs, so the group is never idle before the last child has
      // been added. Twenty children and the parent make 21.
      ASSERT_TRUE(group.spawn("child", [&](std::stop_token) { ++done; }));
    }
    ++done;
  }));
  group.wait_idle();
  EXPECT_EQ(done, 21);
  EXPECT_TRUE(group.running().empty());
}

// Waiting for the tasks of one name returns once they ended, while a task
// of another name still runs.
TEST(TaskGroup, WaitIdleForANameLeavesTheOthersRunning) {
  TaskGroup group;
  std::atomic<int> done{0};
  std::promise<void> hold_other;
  auto other_held = hold_other.get_future().share();
  ASSERT_TRUE(group.spawn("other", [other_held](std::stop_token) { other_held.wait(); }));
  std::promise<void> release_work;
  auto work_held = release_work.get_future().share();
  for (int i = 0; i < 3; ++i) {
    // Each task holds its own copy of the shared future, and setting the one promise releases all
    // three.
    ASSERT_TRUE(group.spawn("work", [&, work_held](std::stop_token) {
      work_held.wait();
      ++done;
    }));
  }
  // Released from another thread, so that wait_idle can already be waiting while the tasks are
  // held.
  std::thread releaser([&] { release_work.set_value(); });
  group.wait_idle("work");
  releaser.join();
  EXPECT_EQ(done, 3);
  EXPECT_EQ(group.running(), std::vector<std::string>{"other"});
  group.wait_idle("nothing of that name");  // returns at once
  hold_other.set_value();
  group.wait_idle();
}

TEST(TaskGroup, OneTaskIsStoppedAndJoinedThroughItsHandle) {
  TaskGroup group;
  std::atomic<bool> other_ran{false};
  auto stopped_one = group.spawn("stopped", [](std::stop_token stop) { wait_for_stop(stop); });
  ASSERT_TRUE(stopped_one);
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(group.spawn("other", [&, released](std::stop_token stop) {
    released.wait();
    // Stays false if stopping the first task also reached this one's token.
    other_ran = !stop.stop_requested();
  }));
  // Certain at this point, because the task cannot end before its stop is requested.
  EXPECT_FALSE(stopped_one->done());
  stopped_one->request_stop();
  stopped_one->join();
  EXPECT_TRUE(stopped_one->done());
  EXPECT_EQ(group.running(), std::vector<std::string>{"other"});  // only the one asked stopped
  release.set_value();
  group.wait_idle();
  EXPECT_TRUE(other_ran);
  TaskHandle{}.join();  // an empty handle has nothing to wait for
}

TEST(TaskGroup, FinishedTasksAreJoinedAsNewOnesStart) {
  TaskGroup group;
  for (int i = 0; i < 200; ++i) {
    auto task = group.spawn("short", [](std::stop_token) {});
    ASSERT_TRUE(task);
    // Joined before the next one starts, so the group must be empty after the loop without a call
    // to wait_idle.
    task->join();
  }
  EXPECT_TRUE(group.running().empty());
}

TEST(TaskGroup, ConcurrentJoinersOfOneTaskAllReturnAfterItEnds) {
  TaskGroup group;
  std::atomic<bool> finished{false};
  auto task = group.spawn("slow", [&](std::stop_token stop) {
    wait_for_stop(stop);
    finished = true;
  });
  ASSERT_TRUE(task);
  std::vector<std::thread> joiners;
  std::atomic<int> saw_finished{0};
  for (int i = 0; i < 4; ++i) {
    joiners.emplace_back([&] {
      // Four threads join one task through the same handle. Each must return only after the task
      // has set finished, whether it began waiting before or after the stop request.
      task->join();
      if (finished) ++saw_finished;
    });
  }
  task->request_stop();
  for (auto& j : joiners) j.join();
  group.shutdown();
  EXPECT_EQ(saw_finished, 4);
}

}  // namespace
}  // namespace ravlin::utils
