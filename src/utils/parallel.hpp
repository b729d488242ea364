#pragma once
// Work of one call shared among a few threads, joined before the call
// returns (a status read's files, a scanner's rules, a search's files).
//
// The threads besides the calling one are tasks of a group of the call's own
// (utils/task_group.hpp): they are named, get the stop token of the work and
// are joined before parallel_for returns. A thread the system refuses to
// start leaves its share to the threads that run: the work is done all the
// same, on fewer threads.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "utils/task_group.hpp"

namespace ravlin::utils {

inline constexpr unsigned kMaxWorkers = 8;

// One thread per hardware thread, at least one: for work made mostly of
// file-system calls, which run side by side on every core.
inline unsigned hardware_threads() { return std::max(1U, std::thread::hardware_concurrency()); }

// How one parallel_for spreads its work.
struct ParallelFor {
  // Names the threads it starts.
  std::string_view name = "parallel";
  // With fewer items than this the calling thread does them all.
  std::size_t min_items = 1;
  // At most this many threads, the calling one included; 0 means one per
  // hardware thread, up to kMaxWorkers.
  unsigned max_threads = 0;
  // Once stop is requested no further item is started.
  std::stop_token stop = {};
  // For work handed out by a source: asked after each item a thread takes,
  // with the number of threads running, whether one more should start. Left
  // empty, every thread starts at once.
  std::function<bool(unsigned running)> want_thread = {};
};

namespace detail {

inline unsigned thread_limit(const ParallelFor& how) {
  const unsigned limit = how.max_threads != 0 ? how.max_threads : std::thread::hardware_concurrency();
  return std::clamp(limit, 1U, how.max_threads != 0 ? how.max_threads : kMaxWorkers);
}

// The one work-sharing loop: every thread (numbered from 0, the calling
// thread) takes items with `take` until it returns none and calls `fn(item,
// thread)` on each.
template <typename Take, typename Fn>
void share_work(const ParallelFor& how, unsigned threads, Take& take, Fn& fn) {
  TaskGroup group;
  std::mutex mu;                    // guards `started` and `closed`
  std::vector<TaskHandle> started;  // every thread but the calling one
  bool closed = false;              // no thread starts any more
  std::atomic<unsigned> running{1};
  std::function<void(unsigned)> loop;
  // Starts thread `running` unless the limit is reached, starting was
  // closed, `want_thread` (when `ask`) says no or the system refuses (then
  // no further one is tried).
  auto start_one = [&](bool ask) {
    std::lock_guard lock(mu);
    const unsigned self = running.load();
    if (closed || self >= threads || (ask && !how.want_thread(self))) return;
    auto task = group.spawn(std::string(how.name), [&loop, self](std::stop_token) { loop(self); });
    if (!task) {
      closed = true;
      return;
    }
    started.push_back(std::move(*task));
    running = self + 1;
  };
  loop = [&](unsigned self) {
    while (!how.stop.stop_requested()) {
      auto item = take();
      if (!item) return;
      if (how.want_thread && running.load() < threads) start_one(true);
      fn(std::move(*item), self);
    }
  };
  if (!how.want_thread) {
    for (unsigned t = 1; t < threads; ++t) start_one(false);
  }
  loop(0);
  // The calling thread found no more work: the others end with their
  // current items. Threads started meanwhile are joined too.
  for (std::size_t k = 0;; ++k) {
    TaskHandle next;
    {
      std::lock_guard lock(mu);
      if (k >= started.size()) {
        closed = true;
        break;
      }
      next = started[k];
    }
    next.join();
  }
}

}  // namespace detail

// The most threads parallel_for(n, how, ...) runs (numbered from 0): for
// state kept per thread.
inline unsigned thread_count(std::size_t n, const ParallelFor& how) {
  if (n < how.min_items || n == 0) return 1;
  return static_cast<unsigned>(std::min<std::size_t>(detail::thread_limit(how), n));
}

// Calls `fn(i)` (or `fn(i, thread)`, thread 0 being the calling one) for
// every i below `n`, spread over threads as `how` says; returns when all
// calls are done, or once stop was requested and the calls begun are done.
template <typename Fn>
void parallel_for(std::size_t n, const ParallelFor& how, Fn&& fn) {
  const unsigned threads = thread_count(n, how);
  std::atomic<std::size_t> next{0};
  auto take = [&]() -> std::optional<std::size_t> {
    const std::size_t i = next.fetch_add(1);
    if (i >= n) return std::nullopt;
    return i;
  };
  auto call = [&](std::size_t i, unsigned thread) {
    if constexpr (std::is_invocable_v<Fn&, std::size_t, unsigned>) {
      fn(i, thread);
    } else {
      fn(i);
    }
  };
  if (threads == 1) {
    for (auto i = take(); i && !how.stop.stop_requested(); i = take()) call(*i, 0);
    return;
  }
  detail::share_work(how, threads, take, call);
}

// Calls `fn(item, thread)` for every item `take()` hands out (it returns
// std::optional; it may wait for more work, and returns none once there is
// no more for the thread asking), spread over threads as `how` says, the
// calling thread being thread 0; returns when every thread found no more.
template <typename Take, typename Fn>
void parallel_for(const ParallelFor& how, Take&& take, Fn&& fn) {
  detail::share_work(how, detail::thread_limit(how), take, fn);
}

}  // namespace ravlin::utils
