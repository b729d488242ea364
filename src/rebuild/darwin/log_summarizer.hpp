#pragma once
// Friendly progress texts for a streaming system rebuild. The apply pipeline
// starts one summarizer per build, hands it every output line and finally
// the outcome; the summarizer's task turns the stream into the event
// "darwin:apply:summary" (payload keys sorted):
//   start     {"text": "🚀 Starting system rebuild..."}
//   progress  {"text": "<phase sign> <summary>"}
//   error     {"error": true, "error_type": "<kind>", "text": "❌ <message>"}   (once)
//   end       {"complete": true, "error_type": <kind or null>, "success": <bool>,
//              "text": "✅ System rebuild completed successfully" | "❌ System rebuild failed"}
// At most every 500 ms, and only when new lines came, the lines received
// since the last step are summarised by the summary model (or, when it
// fails, named after the package of a store path in them). After an error
// is detected no progress follows. Dropping every handle without
// `complete` ends the task without an end event.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::rebuild::darwin::log_summarizer {

inline constexpr std::string_view kSummaryEvent = "darwin:apply:summary";

enum class RebuildPhase { Starting, Evaluating, Downloading, Building, Activating, Complete, Error };

// The phase as the model prompt describes it ("Nix is evaluating the
// configuration"), the text used when the model fails ("Evaluating
// configuration...") and the sign before every progress text ("🔍").
std::string_view prompt_description(RebuildPhase phase);
std::string_view fallback_text(RebuildPhase phase);
std::string_view sign(RebuildPhase phase);

enum class ErrorKind { InfiniteRecursion, Evaluation, Build, Generic };

// "Infinite recursion detected in Nix configuration", "Error evaluating Nix
// configuration", "Build failed", "An error occurred during rebuild".
std::string_view message(ErrorKind kind);
// "infinite_recursion", "evaluation_error", "build_error", "generic_error".
std::string_view error_type(ErrorKind kind);

// What the summarizer's task owns.
struct SummarizerState {
  std::vector<std::string> pending;  // received since the last step
  std::deque<std::string> recent;    // the most recent lines, at most 1000 after trimming
  std::optional<std::string> last_summary;
  bool error_detected = false;
  std::optional<ErrorKind> error_kind;
  RebuildPhase last_phase = RebuildPhase::Starting;
};

// Keeps a received line: pending, and among the recent lines, of which the
// oldest 500 go when there were 1000 or more before it.
void record_line(SummarizerState& state, std::string line);

// The error the newest of the last 50 recent lines shows, if any.
std::optional<ErrorKind> scan_error(const std::deque<std::string>& recent);

// The phase the newest of the last 10 lines of a batch shows (Starting when
// none does).
RebuildPhase scan_phase(std::span<const std::string> batch);

// The text used when the model fails: "Building hello" and the like, after
// the first store path of the newest line that names a package of more than
// two bytes (its name up to the first part that begins with a number), else
// the phase's fallback text.
std::string fallback_summary(std::span<const std::string> batch, RebuildPhase phase);

// Asks the summary model (built afresh from the settings) for one short
// sentence about the last 50 lines; "Processing..." for no lines or a blank
// reply. Errors are the factory's and the client's.
Result<std::string> generate_log_summary(std::span<const std::string> lines, RebuildPhase phase,
                                         const platform::AppHandle& app, std::stop_token stop = {});

// The system prompt of the summary request for a phase.
std::string system_prompt(RebuildPhase phase);

// The event payloads.
std::string start_payload();
std::string progress_payload(RebuildPhase phase, std::string_view text);
std::string error_payload(ErrorKind kind);
std::string end_payload(bool success, std::optional<ErrorKind> detected);

// The summarizer's work, driven by its task: every event goes to the
// application's windows (a failure to send one is ignored).
class Summarizer {
 public:
  explicit Summarizer(platform::WeakAppHandle app) : app_(std::move(app)) {}
  // The start event.
  void begin();
  void receive(std::string line) { record_line(state_, std::move(line)); }
  // The periodic step: nothing without new lines; the error event the first
  // time an error shows (then no progress ever); else a progress event when
  // the summary or the phase changed. Holds up the caller for the model.
  void step(std::stop_token stop = {});
  // The end event; lines still pending are not summarised.
  void finish(bool success);
  const SummarizerState& state() const { return state_; }

 private:
  void emit(const std::string& payload) const;
  platform::WeakAppHandle app_;
  SummarizerState state_;
};

namespace detail {
struct Channel;
struct Sender;
}  // namespace detail

// The sending end; copies share it. Never blocks; after the task has ended
// sends are ignored.
class LogSummarizerHandle {
 public:
  LogSummarizerHandle() = default;
  void send_line(std::string_view line) const;
  void complete(bool success) const;

 private:
  friend LogSummarizerHandle start(const platform::AppHandle& app);
  explicit LogSummarizerHandle(std::shared_ptr<detail::Sender> sender) : sender_(std::move(sender)) {}
  std::shared_ptr<detail::Sender> sender_;
};

// Starts the summarizer as a task of the application ("log-summarizer"),
// which sends the start event at once. A thread the system refuses stops
// the program ("failed to spawn thread"); while the application shuts down
// the handle is inert.
LogSummarizerHandle start(const platform::AppHandle& app);

}  // namespace ravlin::rebuild::darwin::log_summarizer
