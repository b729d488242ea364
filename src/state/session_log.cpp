/*
 * Turns session events into redacted JSON lines appended to transcript files.
 * append_event_ordered() hands an item to the application's one Writer, created on first use,
 * whose task takes items off the queue, cleans the payload, stamps the time and appends the line.
 * flush_ordered() sends a marker through the same queue and waits for its promise. The active path
 * is kept beside the writer but does not steer it: each append names its own file. Redaction
 * happens as a line is written, so a queued payload is still raw.
 */
#include "state/session_log.hpp"

#include <array>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <variant>

#include "logging/log.hpp"
#include "os/files.hpp"
#include "secrets/secret_scanner.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace ravlin::state::session_log {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ravlin::state::session_log";

// The writer ------------------------------------------------------------------

struct Append {
  fs::path path;
  std::string event;
  wire::Value payload;
};

struct Flush {
  std::promise<void> done;
};

using QueueItem = std::variant<Append, Flush>;

using secrets::secret_scanner::builtin_scanner;
using secrets::secret_scanner::SecretScanner;

// Works on a copy, leaving the caller's payload intact. Whole sensitive members go first, by key;
// the scanner then looks for secrets in what remains. Its redacted flag is not needed here.
wire::Value sanitize_with(const SecretScanner& scanner, const wire::Value& payload) {
  wire::Value copy = payload;
  omit_sensitive_session_fields(copy);
  bool redacted = false;
  scanner.recursive_redact(copy, redacted);
  return copy;
}

// The application's transcript writer: the task "session-log", started by
// the first append. It handles one item at a time, so lines land in queue
// order and a flush is answered only after every earlier line. Asked to stop
// (the application shuts down), it writes everything queued first. Once it
// has ended, items are handled by the caller, in the same way.
class Writer {
 public:
  Writer() : scanner_(builtin_scanner()) {}

  void start(const platform::AppHandle& app, const std::shared_ptr<Writer>& self) {
    // The task's lambda holds a shared pointer to the writer, which keeps it alive for as long as
    // the task can run.
    auto task = app.tasks().spawn("session-log", [self](std::stop_token stop) { self->run(stop); });
    std::lock_guard lock(mu_);
    running_ = task.has_value();
    if (!task) logging::warn(kTarget, "Session log writer not started: {}", task.error());
  }

  void push(QueueItem item) {
    {
      // The running_ check and the queueing share one lock, so an item cannot land between the
      // writer's last look at the queue and its exit.
      std::unique_lock lock(mu_);
      if (running_) {
        queue_.push_back(std::move(item));
        cv_.notify_one();
        return;
      }
    }
    // No task is there to take the item, so the calling thread does the file work itself;
    // write_mu_ keeps several such callers from writing at once.
    std::lock_guard write_lock(write_mu_);
    handle(item);
  }

 private:
  void run(std::stop_token stop) {
    while (true) {
      QueueItem item;
      {
        std::unique_lock lock(mu_);
        // A stop request also ends this wait, but the loop leaves only on an empty queue, so
        // remaining items are still taken one by one.
        cv_.wait(lock, stop, [&] { return !queue_.empty(); });
        if (queue_.empty()) {
          // Stopped with nothing left: later items are the callers' to write.
          running_ = false;
          return;
        }
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      // Taken after mu_ is released, so a slow disk write does not hold up callers that are
      // queueing.
      std::lock_guard write_lock(write_mu_);
      handle(item);
    }
  }

  // Both callers hold write_mu_. The item is consumed: its event text is moved out and a flush
  // promise can be fulfilled only once.
  void handle(QueueItem& item) {
    if (auto* flush = std::get_if<Flush>(&item)) {
      flush->done.set_value();
      return;
    }
    write(std::get<Append>(item));
  }

  void write(Append& item) const {
    wire::Value line = wire::Value::object();
    line["data"] = sanitize_with(*scanner_, item.payload);
    line["event"] = std::move(item.event);
    line["ts"] = utils::rfc3339_utc(std::chrono::system_clock::now());
    std::string text = wire::dump(line);
    text += '\n';
    // A failed append is only logged. The item still counts as handled, so a later flush does not
    // hang on it.
    if (auto written = ai::log_files::append_line(item.path, text, false); !written) {
      logging::warn(kTarget, "Failed to append session log event: {}", written.error());
    }
  }

  const std::shared_ptr<const SecretScanner> scanner_;
  std::mutex mu_;
  // The _any variant is needed for the wait that takes a stop token.
  std::condition_variable_any cv_;
  std::deque<QueueItem> queue_;
  // Guarded by mu_. While false, push() handles items on the calling thread.
  bool running_ = false;
  std::mutex write_mu_;  // one line written at a time
};

// What the application keeps of its transcripts.
struct SessionLog {
  std::mutex mu;
  std::optional<fs::path> path;  // the active transcript
  std::shared_ptr<Writer> writer;
};

// With start false this returns null if nothing was ever appended. The lock covers both the test
// and the creation, so concurrent first appends share one writer.
std::shared_ptr<Writer> writer_of(const platform::AppHandle& app, bool start) {
  auto log = app.state_or_emplace<SessionLog>();
  std::lock_guard lock(log->mu);
  if (!log->writer && start) {
    log->writer = std::make_shared<Writer>();
    log->writer->start(app, log->writer);
  }
  return log->writer;
}

// Redaction -------------------------------------------------------------------

constexpr std::array<std::string_view, 8> kExactKeys = {
    "raw", "diff", "content", "original", "modified", "applogscontent", "builderroroutput", "changednixfilesdiff",
};
// Matched anywhere in the normalized key, unlike the exact keys: "user_password_hash" is caught by
// "password", whereas "diffCount" does not match "diff".
constexpr std::array<std::string_view, 6> kKeyWords = {
    "apikey", "accesstoken", "authtoken", "password", "credential", "secret",
};

// Brings spellings of a key together: "API_Key", "api-key" and "apiKey" all become "apikey". Only
// ASCII letters and the Kelvin sign are lowercased; other bytes pass through unchanged.
std::string normalize_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '-' || c == '_') continue;
    // KELVIN SIGN lowercases to a plain "k".
    if (key.substr(i, 3) == "\xE2\x84\xAA") {
      // The sign takes three bytes: two are skipped here and the third by the loop's own
      // increment.
      out += 'k';
      i += 2;
      continue;
    }
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool is_sensitive_key(std::string_view key) {
  const std::string normalized = normalize_key(key);
  for (const auto exact : kExactKeys) {
    if (normalized == exact) return true;
  }
  for (const auto word : kKeyWords) {
    if (normalized.find(word) != std::string::npos) return true;
  }
  return false;
}

// Eight lowercase hexadecimal digits: the start of a random version-4 UUID.
std::string random_id() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return fmt::format("{:08x}", static_cast<std::uint32_t>(rng()));
}

// Runs from year down to second, so file names sort by local time; the random part tells apart
// transcripts created within the same second.
std::string local_stamp(std::chrono::system_clock::time_point now) {
  return utils::local_time_text(now, "%Y%m%d%H%M%S");
}

}  // namespace

Result<fs::path> create_session_log(const LogContext& context) {
  const fs::path dir = ai::log_files::ravlin_support_dir(context) / "sessions";
  if (auto made = ai::log_files::create_log_dir(dir); !made) {
    return fail(restated(made.error(), "Failed to create sessions dir: {}", made.error()));
  }
  const fs::path path = dir / fmt::format("{}_{}.jsonl", local_stamp(context.clock->system_now()), random_id());
  // Mode 0600 lets only the owner read or write the transcript.
  if (auto made = os::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); !made)
    return fail("Failed to create session log: {}", os_error_text(made.error()));
  return path;
}

void set_session_path(const platform::AppHandle& app, std::optional<fs::path> path) {
  auto log = app.state_or_emplace<SessionLog>();
  std::lock_guard lock(log->mu);
  log->path = std::move(path);
}

std::optional<fs::path> active_session_path(const platform::AppHandle& app) {
  auto log = app.state_or_emplace<SessionLog>();
  std::lock_guard lock(log->mu);
  return log->path;
}

void append_event_ordered(const platform::AppHandle& app, const fs::path& path, std::string_view event,
                          wire::Value payload) {
  writer_of(app, true)->push(Append{path, std::string(event), std::move(payload)});
}

void flush_ordered(const platform::AppHandle& app) {
  auto writer = writer_of(app, false);
  // No writer means nothing was queued, so there is nothing to wait for.
  if (!writer) return;
  std::promise<void> done;
  // The future must be taken before the promise is moved into the queue.
  auto finished = done.get_future();
  writer->push(Flush{std::move(done)});
  finished.wait();
}

void omit_sensitive_session_fields(wire::Value& value) {
  if (value.is_array()) {
    for (auto& element : value) omit_sensitive_session_fields(element);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_sensitive_key(it.key())) {
        // The whole value is replaced, even an object or array, and is not descended into. Keys
        // stay, so the iteration remains valid.
        it.value() = std::string(kRedacted);
      } else {
        omit_sensitive_session_fields(it.value());
      }
    }
  }
}

wire::Value sanitize_payload_for_session_log(const wire::Value& payload) {
  return sanitize_with(*builtin_scanner(), payload);
}

}  // namespace ravlin::state::session_log
