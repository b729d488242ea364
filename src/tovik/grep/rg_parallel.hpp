#pragma once
// The files found below one directory root, searched on a pool of threads
// while the walk goes on, with their results written in the order the walk
// found them: the output is the same as a search of one file after the other.
//
// The calling thread walks and writes; search threads only search, each file
// into a buffer of its own (output, diagnostics, JSON statistics), since the
// command context belongs to the calling thread; each builds a matcher of its
// own, since an engine's match cache is shared by the users of one matcher. A
// window bounds how far the
// searches may run ahead of the writing. With one thread every file is
// searched on the calling thread as it is handed in.
//
// Waking a sleeping thread costs about as much as searching a small file, so
// files are handed over in batches, the calling thread wakes at most one
// search thread per batch, and a search thread that finds more work waiting
// wakes the next. The search threads are those of one utils::parallel_for
// run on a task of its own, which takes files from the queue and starts
// another thread only while the files waiting outnumber the threads awake.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovik/grep/rg.hpp"
#include "utils/task_group.hpp"

namespace ravlin::tovik::grep::rg {

class OrderedFileSearch {
 public:
  // Searches with `searcher` on at most run.threads threads.
  OrderedFileSearch(RunContext& run, const Searcher& searcher);
  // Drops what was not searched yet and waits for the search threads.
  ~OrderedFileSearch();
  OrderedFileSearch(const OrderedFileSearch&) = delete;
  OrderedFileSearch& operator=(const OrderedFileSearch&) = delete;

  // Searches a file (`path` opened, `shown` printed) and writes the results
  // of every file that is next in order and finished.
  void submit(std::string path, std::string shown);
  // An error at this point of the order; its diagnostic line, or none when
  // messages are suppressed.
  void submit_error(std::optional<std::string> line);

  // True once a quiet run has written a match: no further file is needed.
  bool done() const { return done_; }

  // Waits for the files handed in and writes their results. When the run
  // was cancelled, files not started yet are dropped, and with them the
  // results of every file after the first dropped one. Returns the merged
  // flags of the files written.
  FileOutcome finish(bool cancelled);

 private:
  struct Job;
  enum class State { Queued, Running, Finished, Dropped };

  // Starts the search threads' task; on failure the calling thread searches.
  void start_pool();
  // The next queued job for a search thread (waits for one), or none once
  // the search threads are stopping and nothing waits.
  std::optional<Job*> take();
  // Whether a search thread besides the `running` ones should start.
  bool want_thread(unsigned running);
  void search_on(Job& job, unsigned thread);
  void search(Job& job, const Matcher& matcher);
  // Hands the jobs collected since the last call to the search threads.
  void flush_batch();
  // Writes finished jobs from the front; with `all`, waits for each.
  void drain(bool all);
  void write(Job& job);
  void stop_workers();

  RunContext& run_;
  const Searcher& searcher_;
  const std::size_t max_workers_;
  const std::size_t window_;

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable finished_cv_;
  std::deque<std::unique_ptr<Job>> order_;    // every job not yet written, in order (calling thread only)
  std::vector<Job*> batch_;                   // jobs not yet handed over (calling thread only)
  std::deque<Job*> queued_;                   // jobs no search thread has taken
  std::size_t idle_ = 0;                      // search threads waiting for work
  std::size_t threads_ = 0;                   // search threads started
  std::atomic<bool> caller_waiting_ = false;  // the calling thread waits for a finished job
  bool stopping_ = false;
  // Each search thread's own matcher (by thread number), made on its first file.
  std::vector<std::unique_ptr<Matcher>> matchers_;
  bool pool_started_ = false;  // calling thread only
  bool inline_ = false;        // no search thread could start: the calling thread searches

  FileOutcome merged_;
  bool done_ = false;
  bool cut_ = false;  // a dropped job was met: nothing after it is written
  bool finished_ = false;
  // Last: joined before anything its task uses goes.
  utils::TaskGroup tasks_;
  utils::TaskHandle pool_;
};

}  // namespace ravlin::tovik::grep::rg
