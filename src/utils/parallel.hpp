#pragma once
// Work of one call spread over a few threads of its own, joined before the
// call returns (a status read's files, a scanner's rules).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace ravlin::utils {

inline constexpr unsigned kMaxWorkers = 8;

// Threads for `items` pieces of work: one below `threshold`, otherwise one
// per hardware thread up to kMaxWorkers.
inline unsigned worker_count(std::size_t items, std::size_t threshold) {
  if (items < threshold) return 1;
  return std::clamp(std::thread::hardware_concurrency(), 1U, kMaxWorkers);
}

// Calls `fn(i)` for every i below `n`, spread over `workers` threads (the
// calling thread among them); returns when all calls are done.
template <typename Fn>
void for_each_index(std::size_t n, unsigned workers, const Fn& fn) {
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  std::vector<std::jthread> threads;
  for (unsigned w = 1; w < workers && w < n; ++w) threads.emplace_back(run);
  run();
}

}  // namespace ravlin::utils
