#pragma once
// A batch processor: producers hand finished items (spans, log records) to
// a bounded queue and never wait for the network; one task of the
// application exports them in batches, when a batch is full, when the
// schedule delay has passed, on a flush and at shutdown. A full queue drops
// new items.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "utils/error.hpp"
#include "utils/task_group.hpp"

namespace ravlin::telemetry::batch {

struct Settings {
  std::chrono::milliseconds schedule_delay;
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds export_timeout{30'000};
};

// The usual OpenTelemetry batch defaults: spans wait up to 5 s, log records up to 1 s.
inline constexpr Settings kSpanDefaults{std::chrono::milliseconds{5'000}};
inline constexpr Settings kLogDefaults{std::chrono::milliseconds{1'000}};

// Whether the calling thread is one of the processors' export threads: what
// an export itself logs must not be fed back into the export.
bool on_export_thread();

namespace detail {
void mark_export_thread();
}

template <typename T>
class Processor {
 public:
  // Exports one batch; the stop token ends a request at shutdown.
  using Exporter = std::function<Result<void>(std::vector<T> batch, std::stop_token stop)>;

  // Starts the export task `thread_name` in the application's task group.
  static Result<std::shared_ptr<Processor>> start(const platform::AppHandle& app, std::string thread_name,
                                                  Settings settings, Exporter exporter) {
    auto processor = std::shared_ptr<Processor>(new Processor(settings, std::move(exporter)));
    processor->task_ = TRY(app.tasks().spawn(std::move(thread_name), [processor](std::stop_token stop) {
      detail::mark_export_thread();
      processor->run(stop);
    }));
    return processor;
  }

  // Queues the item; dropped when the queue is full or the processor is shut down.
  void push(T item) {
    {
      std::lock_guard lock(mu_);
      if (stopped_ || queue_.size() >= settings_.max_queue_size) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(item));
      if (queue_.size() < settings_.max_export_batch_size) return;
    }
    wake_.notify_all();
  }

  // Returns once everything queued before the call has been exported (or
  // the export time-out passed: then an error).
  Result<void> force_flush() {
    std::unique_lock lock(mu_);
    if (stopped_) return {};
    const std::uint64_t ticket = ++flush_requested_;
    wake_.notify_all();
    const bool done = flushed_.wait_for(lock, settings_.export_timeout,
                                        [&] { return flush_done_ >= ticket || task_ended_; });
    if (!done) return fail("flush timed out after {}ms", settings_.export_timeout.count());
    if (last_error_) return fail(*last_error_);
    return {};
  }

  // Exports what is queued, then ends the task and waits for it. Later calls
  // do nothing. The owner calls it before letting the processor go (the task
  // holds the processor until it ends); never from the export task.
  Result<void> shutdown() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return {};
    }
    auto flushed = force_flush();
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    task_.request_stop();
    wake_.notify_all();
    task_.join();
    return flushed;
  }

  std::size_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  Processor(Settings settings, Exporter exporter) : settings_(settings), exporter_(std::move(exporter)) {}

  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait_for(lock, stop, settings_.schedule_delay, [&] {
        return queue_.size() >= settings_.max_export_batch_size || flush_requested_ > flush_done_;
      });
      const std::uint64_t flush_ticket = flush_requested_;
      // Everything queued now goes out, batch by batch.
      while (!queue_.empty()) {
        std::vector<T> batch;
        while (!queue_.empty() && batch.size() < settings_.max_export_batch_size) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        lock.unlock();
        auto exported = exporter_(std::move(batch), stop);
        lock.lock();
        if (!exported) {
          last_error_ = exported.error().full_message();
        } else {
          last_error_.reset();
        }
      }
      flush_done_ = flush_ticket;
      flushed_.notify_all();
      if (stop.stop_requested()) break;
    }
    task_ended_ = true;
    flushed_.notify_all();
  }

  const Settings settings_;
  const Exporter exporter_;
  utils::TaskHandle task_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable flushed_;
  std::deque<T> queue_;
  std::uint64_t flush_requested_ = 0;
  std::uint64_t flush_done_ = 0;
  std::optional<std::string> last_error_;
  std::size_t dropped_ = 0;
  bool stopped_ = false;
  bool task_ended_ = false;
};

}  // namespace ravlin::telemetry::batch
