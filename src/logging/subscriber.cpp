/*
 * Routes each log line to the live captures and to the one installed subscriber. install and
 * install_record_sink build a Subscriber and publish it through an atomic pointer that is set once
 * and not cleared, so write and flush read it without a lock. write gives the line to the captures
 * first, then applies the filter and passes it to whichever of console, file queue and record sink
 * are set. While a capture lives, enabled answers true for everything, which is why write asks the
 * filter again for the subscriber's outputs.
 */
#include "logging/subscriber.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "logging/capture.hpp"
#include "logging/file_writer.hpp"
#include "logging/log.hpp"
#include "utils/panic.hpp"

namespace ravlin::logging {

FileGuard::FileGuard(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {}
FileGuard::~FileGuard() {
  // Stopping is explicit because the installed subscriber shares the writer and would otherwise
  // keep its thread running.
  if (writer_) writer_->stop();
}

void GuardSlot::put(std::unique_ptr<FileGuard> guard) {
  // The old guard's destructor may block until the file queue is written, so it must not run under
  // mu_, where take and holds would have to wait for it.
  std::unique_ptr<FileGuard> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(guard_);
    guard_ = std::move(guard);
  }
  // `old` is released here, outside the lock.
}

std::unique_ptr<FileGuard> GuardSlot::take() {
  std::lock_guard lock(mu_);
  // Moving out leaves guard_ null, so a second take gets null.
  return std::move(guard_);
}

bool GuardSlot::holds() const {
  std::lock_guard lock(mu_);
  return guard_ != nullptr;
}

// ---------------------------------------------------------------------------
// Subscriber

namespace {

// Level rendered as the full default format does: upper case, right-aligned
// to five columns.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::trace:
        text = "TRACE";
        break;
      case spdlog::level::debug:
        text = "DEBUG";
        break;
      case spdlog::level::info:
        text = " INFO";
        break;
      case spdlog::level::warn:
        text = " WARN";
        break;
      default:
        text = "ERROR";
        break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  // UTC, because the pattern below puts a literal Z after the time.
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, std::string("\n"));
  // The flag has to be added before set_pattern, which compiles the pattern with the flags known
  // at that point. %* then gives the level, %n the target and %v the message.
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return f;
}

// Formats lines and hands them to the file writer's queue.
class QueueSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit QueueSink(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {}

 protected:
  // base_sink holds its mutex during this call, so one thread at a time uses the formatter. The
  // formatted text already ends in a newline, which the writer relies on, as it joins queued lines
  // without a separator.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    writer_->push(std::string(buf.data(), buf.size()));
  }
  void flush_() override { writer_->flush(); }

 private:
  std::shared_ptr<FileWriter> writer_;
};

struct Subscriber {
  Filter filter;
  std::shared_ptr<spdlog::sinks::sink> console;
  std::shared_ptr<spdlog::sinks::sink> file;
  // The same writer the file sink uses, kept here so that flush reaches it without taking the
  // sink's mutex.
  std::shared_ptr<FileWriter> writer;
  RecordSink records;
};

std::atomic<Subscriber*> g_subscriber{nullptr};
// The live captures, and how many there are (read without the lock on the
// path of every log call).
std::mutex g_capture_mu;
std::vector<LogCapture*> g_captures;
std::atomic<std::size_t> g_capture_count{0};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    default:
      return spdlog::level::err;
  }
}

Result<void> install_subscriber(std::unique_ptr<Subscriber> sub) {
  Subscriber* expected = nullptr;
  Subscriber* raw = sub.get();
  // Of several concurrent installs only one finds the null pointer; a loser's Subscriber is freed
  // with sub on return.
  if (!g_subscriber.compare_exchange_strong(expected, raw)) {
    return fail("a global log subscriber is already installed");
  }
  sub.release();  // lives for the rest of the process
  set_panic_flush([] { flush(); });
  return {};
}

}  // namespace

Result<void> install(Filter filter, bool console_color, std::shared_ptr<FileWriter> file) {
  auto sub = std::make_unique<Subscriber>();
  sub->filter = std::move(filter);
  auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(console_color ? spdlog::color_mode::always
                                                                                     : spdlog::color_mode::never);
  console->set_formatter(make_formatter());
  sub->console = std::move(console);
  if (file) {
    auto sink = std::make_shared<QueueSink>(file);
    sink->set_formatter(make_formatter());
    sub->file = std::move(sink);
    sub->writer = std::move(file);
  }
  return install_subscriber(std::move(sub));
}

Result<void> install_record_sink(RecordSink sink) {
  auto sub = std::make_unique<Subscriber>();
  sub->filter = Filter::at(Level::Trace);
  sub->records = std::move(sink);
  return install_subscriber(std::move(sub));
}

bool enabled(Level level, std::string_view target) {
  if (g_capture_count.load(std::memory_order_acquire) != 0) return true;
  const Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  return sub != nullptr && sub->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (g_capture_count.load(std::memory_order_acquire) != 0) {
    // The lock keeps each capture alive during record, since its destructor needs the same lock to
    // leave the list. record must therefore not log anything itself.
    std::lock_guard lock(g_capture_mu);
    for (LogCapture* capture : g_captures) capture->record(level, target, message);
  }
  const Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  if (sub == nullptr || !sub->filter.enabled(level, target)) return;
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
  if (sub->console) sub->console->log(msg);
  if (sub->file) sub->file->log(msg);
  if (sub->records) sub->records(level, target, message);
}

void flush() {
  const Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  if (sub != nullptr && sub->writer) sub->writer->flush();
}

// ---------------------------------------------------------------------------
// Capture

LogCapture::LogCapture() {
  std::lock_guard lock(g_capture_mu);
  g_captures.push_back(this);
  g_capture_count.store(g_captures.size(), std::memory_order_release);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(g_capture_mu);
  std::erase(g_captures, this);
  g_capture_count.store(g_captures.size(), std::memory_order_release);
}

void LogCapture::record(Level level, std::string_view target, std::string_view message) {
  {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(target), std::string(message)});
  }
  // mu_ is free again here, so a woken wait_for can take it at once.
  recorded_.notify_all();
}

std::vector<CapturedLine> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (target.empty() || l.target == target) out.push_back(l.message);
  }
  return out;
}

// Recounts all lines after each wake-up, so lines recorded before the call count too. A line
// counts once however often it contains the part, and a count of 0 succeeds at once.
bool LogCapture::wait_for(std::string_view part, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return recorded_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::ranges::count_if(
               lines_, [&](const CapturedLine& l) { return l.message.find(part) != std::string::npos; })) >= count;
  });
}

bool LogCapture::contains(std::string_view part) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.message.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ravlin::logging
