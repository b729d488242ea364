/*
 * Checks parallel_for in two forms: over a range of indices, and over a source that hands out
 * items until it returns nullopt. The bodies may run on several threads at once, so they record
 * what they see in atomics or under a mutex, and the totals are checked after the loop has
 * returned.
 */
#include "utils/parallel.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravlin::utils {
namespace {

std::string thread_name() {
  char shown[32] = {};
  ::pthread_getname_np(::pthread_self(), shown, sizeof shown);
  return shown;
}

TEST(ParallelFor, EveryIndexOnceWithThreadsNumberedBelowTheCountAndNamed) {
  struct Case {
    std::size_t n;
    ParallelFor how;
    unsigned threads;  // thread_count
  };
  // Five items under a min_items of 6 stay on one thread, and three items bring a limit of eight
  // threads down to three.
  const Case cases[] = {
      {0, {.name = "p-none"}, 1},
      {5, {.name = "p-few", .min_items = 6}, 1},
      {3, {.name = "p-small", .max_threads = 8}, 3},
      {10'000, {.name = "p-many", .max_threads = 4}, 4},
      {10'000, {.name = "p-one", .max_threads = 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.how.name));
    ASSERT_EQ(thread_count(c.n, c.how), c.threads);
    // Sized at once because atomics can be neither copied nor moved, so this vector could not grow
    // later.
    std::vector<std::atomic<int>> calls(c.n);
    std::mutex mu;
    std::set<unsigned> threads;
    std::set<std::string> names;
    const std::string caller = thread_name();
    parallel_for(c.n, c.how, [&](std::size_t i, unsigned thread) {
      ++calls[i];
      std::lock_guard lock(mu);
      threads.insert(thread);
      // Thread 0 is the calling thread and must keep its own name; the others carry the name given
      // in how.
      names.insert(thread == 0 ? caller : thread_name());
      if (thread == 0) {
        EXPECT_EQ(thread_name(), caller);
      }
    });
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
    // Only the upper limit is checked, since quick threads may take every item before another gets
    // one.
    for (unsigned t : threads) EXPECT_LT(t, c.threads);
    for (const std::string& name : names) {
      if (name != caller) {
        // Linux keeps at most 15 characters of a thread name; the names in this table are shorter
        // and stay whole.
        EXPECT_EQ(name, std::string(c.how.name).substr(0, 15));
      }
    }
  }
}

TEST(ParallelFor, StopEndsTheLoopAfterTheCallsBegun) {
  std::stop_source stop;
  std::atomic<std::size_t> calls{0};
  std::atomic<std::size_t> begun_at_stop{0};
  parallel_for(1'000'000, {.name = "p-stop", .max_threads = 4, .stop = stop.get_token()}, [&](std::size_t) {
    // The atomic increment gives each call its own number, so exactly one call sees 100.
    if (++calls == 100) {
      stop.request_stop();
      // Read after the request, so that calls begun by other threads in between are counted. A
      // count taken earlier could make the limit below too low.
      begun_at_stop = calls.load();
    }
  });
  EXPECT_GE(calls.load(), 100U);
  // Once the stop is requested, each of the other three threads begins at
  // most the one call it had already taken.
  EXPECT_LE(calls.load(), begun_at_stop.load() + 3U);
}

// Items handed out by a queue that a producer fills while the loop runs;
// threads start only when asked for, and the loop ends once the queue is
// closed and empty.
TEST(ParallelFor, SourceThatWaitsForWorkStartsThreadsAsAskedAndEndsWhenClosed) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> queue;
  bool closed = false;
  std::atomic<long> sum{0};
  std::atomic<unsigned> most_running{0};
  std::set<unsigned> threads;
  std::thread producer([&] {
    for (int i = 1; i <= 2000; ++i) {
      {
        std::lock_guard lock(mu);
        queue.push_back(i);
      }
      cv.notify_one();
    }
    {
      std::lock_guard lock(mu);
      // Set under the mutex, so a consumer cannot miss it between testing its condition and going
      // to sleep.
      closed = true;
    }
    // Several threads may be waiting, and each must wake to see that the queue is closed.
    cv.notify_all();
  });
  const ParallelFor how{.name = "p-source", .max_threads = 3, .want_thread = [&](unsigned running) {
                          unsigned seen = most_running.load();
                          // Keeps the highest count seen. A failed exchange reloads seen, and the
                          // loop ends once the value is stored or another thread has recorded one
                          // at least as high.
                          while (running > seen && !most_running.compare_exchange_weak(seen, running)) {
                          }
                          return true;
                        }};
  parallel_for(
      how,
      [&]() -> std::optional<int> {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closed || !queue.empty(); });
        // Closing alone does not end the loop: items still queued are handed out first, so the sum
        // comes to 2001000.
        if (queue.empty()) return std::nullopt;
        const int item = queue.front();
        queue.pop_front();
        return item;
      },
      [&](int item, unsigned thread) {
        sum += item;
        std::lock_guard lock(mu);
        threads.insert(thread);
      });
  producer.join();
  EXPECT_EQ(sum.load(), 2000L * 2001 / 2);
  EXPECT_LE(most_running.load(), 2U);  // never asked once the third runs
  for (unsigned t : threads) EXPECT_LT(t, 3U);
}

}  // namespace
}  // namespace ravlin::utils
