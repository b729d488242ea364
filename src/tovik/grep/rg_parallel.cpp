#include "tovik/grep/rg_parallel.hpp"

#include <algorithm>
#include <atomic>

#include "utils/parallel.hpp"

namespace ravlin::tovik::grep::rg {

struct OrderedFileSearch::Job {
  std::string path;
  std::string shown;
  std::optional<std::string> error_line;  // an error-only job
  bool error_only = false;
  // Set to Running under mu_; Finished (after the results) and Dropped are
  // published with a release store.
  std::atomic<State> state = State::Queued;

  // Results, written by the search thread before it marks the job finished.
  std::string output;
  std::vector<std::string> diagnostics;
  SearchStats stats;
  FileOutcome outcome;
};

namespace {
// How many files may wait to be written per search thread.
constexpr std::size_t kWindowPerThread = 16;
// Files handed to the search threads at a time.
constexpr std::size_t kBatch = 16;
// Another search thread is woken (or started) only while more files than this
// wait for each one awake: when the walk is slower than the searches, a few
// busy threads do better than many that keep falling asleep.
constexpr std::size_t kBacklogPerThread = 16;
}  // namespace

OrderedFileSearch::OrderedFileSearch(RunContext& run, const Searcher& searcher)
    : run_(run),
      searcher_(searcher),
      max_workers_(std::max<std::size_t>(1, run.threads)),
      window_(std::max<std::size_t>(64, kWindowPerThread * run.threads)),
      matchers_(max_workers_) {}

OrderedFileSearch::~OrderedFileSearch() {
  // A destructor has no one left to tell.
  if (!finished_) (void)finish(true);
}

void OrderedFileSearch::submit(std::string path, std::string shown) {
  if (max_workers_ == 1) {
    const FileOutcome o = process_file(run_, searcher_, path, shown);
    merged_.matched = merged_.matched || o.matched;
    merged_.error = merged_.error || o.error;
    if (run_.options.quiet && o.matched) done_ = true;
    return;
  }
  auto job = std::make_unique<Job>();
  job->path = std::move(path);
  job->shown = std::move(shown);
  batch_.push_back(job.get());
  order_.push_back(std::move(job));
  if (batch_.size() >= kBatch) flush_batch();
  drain(false);
}

void OrderedFileSearch::submit_error(std::optional<std::string> line) {
  if (max_workers_ == 1) {
    if (line) emit_diagnostic(run_, std::move(*line));
    merged_.error = true;
    return;
  }
  auto job = std::make_unique<Job>();
  job->error_only = true;
  job->error_line = std::move(line);
  job->state = State::Finished;
  order_.push_back(std::move(job));
  drain(false);
}

void OrderedFileSearch::flush_batch() {
  if (batch_.empty()) return;
  if (!pool_started_) start_pool();
  if (inline_) {
    for (Job* job : batch_) {
      search(*job, run_.matcher);
      job->state.store(State::Finished);
    }
    batch_.clear();
    return;
  }
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    queued_.insert(queued_.end(), batch_.begin(), batch_.end());
    wake = idle_ > 0 && queued_.size() > kBacklogPerThread * (threads_ - idle_);
  }
  batch_.clear();
  if (wake) work_cv_.notify_one();
}

void OrderedFileSearch::start_pool() {
  pool_started_ = true;
  {
    std::lock_guard lock(mu_);
    threads_ = 1;
  }
  auto pool = tasks_.spawn("rg-search", [this](std::stop_token) {
    const utils::ParallelFor how{.name = "rg-search",
                                 .max_threads = static_cast<unsigned>(max_workers_),
                                 .want_thread = [this](unsigned running) { return want_thread(running); }};
    utils::parallel_for(
        how, [this] { return take(); }, [this](Job* job, unsigned thread) { search_on(*job, thread); });
  });
  if (pool) {
    pool_ = std::move(*pool);
  } else {
    inline_ = true;
  }
}

std::optional<OrderedFileSearch::Job*> OrderedFileSearch::take() {
  std::unique_lock lock(mu_);
  if (queued_.empty() && !stopping_) {
    ++idle_;
    work_cv_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
    --idle_;
  }
  if (queued_.empty()) return std::nullopt;
  Job* job = queued_.front();
  queued_.pop_front();
  job->state = State::Running;
  const bool wake_next = idle_ > 0 && queued_.size() > kBacklogPerThread * (threads_ - idle_);
  lock.unlock();
  if (wake_next) work_cv_.notify_one();
  return job;
}

bool OrderedFileSearch::want_thread(unsigned running) {
  std::lock_guard lock(mu_);
  if (idle_ > 0 || queued_.size() <= kBacklogPerThread * (running - idle_)) return false;
  threads_ = running + 1;
  return true;
}

void OrderedFileSearch::search_on(Job& job, unsigned thread) {
  std::unique_ptr<Matcher>& own = matchers_[thread];
  if (!own && run_.same_matcher) {
    if (auto m = (*run_.same_matcher)()) own = std::move(*m);
  }
  search(job, own ? *own : run_.matcher);
  job.state.store(State::Finished);
  // The calling thread sets its flag before it looks at the state, this
  // thread sets the state before it looks at the flag: one of them sees
  // the other. Taking the lock puts the notification after the caller's
  // wait has begun.
  if (caller_waiting_.load()) {
    { std::lock_guard lock(mu_); }
    finished_cv_.notify_one();
  }
}

void OrderedFileSearch::search(Job& job, const Matcher& matcher) {
  ctx::StringOutput target;
  {
    RgOutput out(target, false);
    RunContext local{run_.cli,
                     run_.options,
                     matcher,
                     run_.walk_searcher,
                     run_.explicit_searcher,
                     out,
                     job.stats,
                     run_.clock,
                     run_.show_names,
                     1,
                     &job.diagnostics,
                     nullptr,
                     run_.git_folders};
    job.outcome = process_file(local, searcher_, job.path, job.shown);
  }  // the writer flushes into the target when it goes
  job.output = target.take();
}

void OrderedFileSearch::drain(bool all) {
  while (!order_.empty() && !done_ && !cut_) {
    Job* front = order_.front().get();
    const auto ready = [&] {
      const State st = front->state.load();
      return st == State::Finished || st == State::Dropped;
    };
    if (!ready()) {
      if (!all && order_.size() <= window_) return;
      flush_batch();
      std::unique_lock lock(mu_);
      caller_waiting_.store(true);
      finished_cv_.wait(lock, ready);
      caller_waiting_.store(false);
    }
    if (front->state == State::Dropped) {
      cut_ = true;
      break;
    }
    write(*front);
    order_.pop_front();
  }
  if (done_ || cut_) {
    // Nothing more is written: files not started are not searched at all.
    std::lock_guard lock(mu_);
    for (Job* j : batch_) j->state = State::Dropped;
    batch_.clear();
    for (Job* j : queued_) j->state = State::Dropped;
    queued_.clear();
  }
}

void OrderedFileSearch::write(Job& job) {
  if (job.error_only) {
    if (job.error_line) emit_diagnostic(run_, std::move(*job.error_line));
    merged_.error = true;
    return;
  }
  run_.stats.add(job.stats);
  for (auto& line : job.diagnostics) emit_diagnostic(run_, std::move(line));
  FileOutcome o = job.outcome;
  if (!job.output.empty()) {
    if (auto w = run_.out.write(job.output); !w) {
      report_path_error(run_, job.shown, w.error().message());
      o = {false, true};
    }
  }
  merged_.matched = merged_.matched || o.matched;
  merged_.error = merged_.error || o.error;
  if (run_.options.quiet && o.matched) done_ = true;
}

void OrderedFileSearch::stop_workers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  pool_.join();
}

FileOutcome OrderedFileSearch::finish(bool cancelled) {
  if (finished_) return merged_;
  finished_ = true;
  if (max_workers_ == 1) return merged_;
  if (cancelled) {
    std::lock_guard lock(mu_);
    for (Job* j : batch_) j->state = State::Dropped;
    batch_.clear();
    for (Job* j : queued_) j->state = State::Dropped;
    queued_.clear();
  }
  flush_batch();
  drain(true);
  // Jobs still running after an early end are waited for, their results dropped.
  stop_workers();
  order_.clear();
  return merged_;
}

}  // namespace ravlin::tovik::grep::rg
