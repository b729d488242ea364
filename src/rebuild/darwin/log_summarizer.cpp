/*
 * Turns the output lines of a rebuild into short progress messages for the front end. start spawns
 * a task and returns a handle whose send_line and complete push messages into a shared Channel;
 * run takes them off in order, gives the lines to a Summarizer and calls its step at intervals. A
 * step looks for an error in the recent lines, then picks the phase of the new batch and asks the
 * AI provider for one sentence, with fallback_summary as the substitute when that fails. After a
 * detected error no more progress texts are sent. A message from complete ends the task with an
 * outcome event; a stop request or the loss of the last sender ends it without one.
 */
#include "rebuild/darwin/log_summarizer.hpp"

// pcre2.h needs the code unit width defined before it is included; 8 selects the functions for
// byte strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "ai/providers/provider.hpp"
#include "logging/log.hpp"
#include "os/paths.hpp"
#include "provider_choice/provider_choice.hpp"
#include "utils/panic.hpp"
#include "utils/random.hpp"
#include "utils/task_group.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::rebuild::darwin::log_summarizer {

namespace {

constexpr std::string_view kTarget = "ravlin::ai::log_summarizer";
constexpr std::size_t kRecentLimit = 1000;
// Half the window goes at once, so the erase at the front of the deque runs once in several
// hundred lines and not for each line.
constexpr std::size_t kRecentDrop = 500;
constexpr std::size_t kErrorScanLines = 50;
constexpr std::size_t kPhaseScanLines = 10;
constexpr std::size_t kPromptLines = 50;
// Bounds each wait for a message, so run still reaches its step check while Nix prints nothing.
constexpr auto kReceiveWait = std::chrono::milliseconds(100);
constexpr auto kStepInterval = std::chrono::milliseconds(500);
constexpr std::string_view kProcessing = "Processing...";

// The text lower-cased as far as a search for ASCII words can tell: ASCII
// letters, the KELVIN SIGN (k) and the capital I with a dot above (i and a
// combining dot); no other character lower-cases to anything ASCII.
std::string lowercase_for_search(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte));
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t len = utils::decode_utf8(text, i, c);
    // A byte that does not decode is copied unchanged and skipped alone, so the loop always
    // advances and the text after it is still searched.
    if (len == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (c == 0x212A) {
      out.push_back('k');
    } else if (c == 0x0130) {
      out += "i\xCC\x87";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != haystack.npos; }

// Whether the character at the start of the text is a number (general
// category Nd, Nl or No).
bool starts_with_number(std::string_view text) {
  // Compiled once, on the first call, and kept for the life of the process; each call makes its
  // own match data, so the shared pattern is only read.
  static pcre2_code* const code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"(\A\p{N})"), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  }();
  // If the pattern could not be compiled, no text counts as starting with a number.
  if (text.empty() || code == nullptr) return false;
  const auto byte = static_cast<unsigned char>(text.front());
  // ASCII is settled without the regular expression, which is needed only for digits and numerals
  // of other scripts.
  if (byte < 0x80) return byte >= '0' && byte <= '9';
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  // A match returns a positive count; no match and errors are negative.
  return rc > 0;
}

std::string payload(const wire::Value& value) { return wire::dump(value); }

}  // namespace

// The text is set in front of " currently." in the system prompt, so it must carry no full stop of
// its own.
std::string_view prompt_description(RebuildPhase phase) {
  switch (phase) {
    case RebuildPhase::Starting:
      return "The rebuild is starting";
    case RebuildPhase::Evaluating:
      return "Nix is evaluating the configuration";
    case RebuildPhase::Downloading:
      return "Downloading packages from cache";
    case RebuildPhase::Building:
      return "Building derivations locally";
    case RebuildPhase::Activating:
      return "Activating the new system configuration";
    case RebuildPhase::Complete:
      return "Rebuild complete";
    case RebuildPhase::Error:
      return "An error has occurred";
  }
  return "";
}

// Shown when no summary could be generated and the batch names no usable store path.
std::string_view fallback_text(RebuildPhase phase) {
  switch (phase) {
    case RebuildPhase::Starting:
      return "Starting rebuild...";
    case RebuildPhase::Evaluating:
      return "Evaluating configuration...";
    case RebuildPhase::Downloading:
      return "Downloading packages...";
    case RebuildPhase::Building:
      return "Building components...";
    case RebuildPhase::Activating:
      return "Activating system...";
    case RebuildPhase::Complete:
      return "Rebuild complete";
    case RebuildPhase::Error:
      return "Error occurred during rebuild";
  }
  return "";
}

std::string_view sign(RebuildPhase phase) {
  switch (phase) {
    case RebuildPhase::Starting:
      return "\U0001F680";
    case RebuildPhase::Evaluating:
      return "\U0001F50D";
    case RebuildPhase::Downloading:
      return "\U0001F4E6";
    case RebuildPhase::Building:
      return "\U0001F528";
    case RebuildPhase::Activating:
      return "\u26A1";
    case RebuildPhase::Complete:
      return "\u2705";
    case RebuildPhase::Error:
      return "\u274C";
  }
  return "";
}

std::string_view message(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InfiniteRecursion:
      return "Infinite recursion detected in Nix configuration";
    case ErrorKind::Evaluation:
      return "Error evaluating Nix configuration";
    case ErrorKind::Build:
      return "Build failed";
    case ErrorKind::Generic:
      return "An error occurred during rebuild";
  }
  return "";
}

// These identifiers go out as "error_type" in both the error event and the end event, so a change
// here changes both.
std::string_view error_type(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InfiniteRecursion:
      return "infinite_recursion";
    case ErrorKind::Evaluation:
      return "evaluation_error";
    case ErrorKind::Build:
      return "build_error";
    case ErrorKind::Generic:
      return "generic_error";
  }
  return "";
}

// Each line is stored twice: pending holds what the next step will summarize and is emptied by it,
// while recent outlives the steps so that scan_error can look further back.
void record_line(SummarizerState& state, std::string line) {
  state.pending.push_back(line);
  // Fullness is measured before the new line goes in: with 1000 lines held, the push makes 1001
  // and dropping the oldest 500 leaves 501.
  const bool full = state.recent.size() >= kRecentLimit;
  state.recent.push_back(std::move(line));
  if (full) state.recent.erase(state.recent.begin(), state.recent.begin() + kRecentDrop);
}

// Searches the last 50 lines from the newest back, so the latest line that matches decides the
// kind. With 120 lines it looks at indices 119 down to 70.
std::optional<ErrorKind> scan_error(const std::deque<std::string>& recent) {
  const std::size_t first = recent.size() > kErrorScanLines ? recent.size() - kErrorScanLines : 0;
  for (std::size_t i = recent.size(); i-- > first;) {
    const std::string line = lowercase_for_search(recent[i]);
    if (contains(line, "infinite recursion") || contains(line, "maximum call depth exceeded") ||
        contains(line, "stack overflow")) {
      return ErrorKind::InfiniteRecursion;
    }
    // Must come before the bare "error:" test below, which would otherwise claim the line: "error:
    // evaluation aborted" is an Evaluation error, not a Generic one.
    if (contains(line, "error:") && contains(line, "evaluation")) return ErrorKind::Evaluation;
    if (contains(line, "build failed") || contains(line, "builder failed")) return ErrorKind::Build;
    if (contains(line, "error:")) return ErrorKind::Generic;
  }
  return std::nullopt;
}

// The newest matching line among the last 10 decides. A bare "error:" does not count as the Error
// phase here, although scan_error reports it as Generic. A batch without a known word gives
// Starting, however far the rebuild has come.
RebuildPhase scan_phase(std::span<const std::string> batch) {
  const std::size_t first = batch.size() > kPhaseScanLines ? batch.size() - kPhaseScanLines : 0;
  for (std::size_t i = batch.size(); i-- > first;) {
    const std::string line = lowercase_for_search(batch[i]);
    // Failures are tested first because their lines often hold phase words too: "error: evaluation
    // aborted" would otherwise pass for Evaluating.
    if (contains(line, "infinite recursion") || contains(line, "maximum call depth exceeded") ||
        (contains(line, "error:") && contains(line, "evaluation")) || contains(line, "build failed") ||
        contains(line, "builder failed")) {
      return RebuildPhase::Error;
    }
    if (contains(line, "activating") || contains(line, "setting up")) return RebuildPhase::Activating;
    if (contains(line, "building") || contains(line, "compiling")) return RebuildPhase::Building;
    if (contains(line, "copying") || contains(line, "downloading") || contains(line, "fetching")) {
      return RebuildPhase::Downloading;
    }
    if (contains(line, "evaluating") || contains(line, "evaluation")) return RebuildPhase::Evaluating;
  }
  return RebuildPhase::Starting;
}

// Names the package of the newest usable store path in the batch. For a line with
// "/nix/store/<hash>-python3-requests-2.31" in the Building phase, the hash and dash are cut off,
// the parts "python3" and "requests" are kept, "2.31" ends the name, and the result is "Building
// python3-requests".
std::string fallback_summary(std::span<const std::string> batch, RebuildPhase phase) {
  const std::string store = std::string(os::paths::kNixStore) + '/';
  // A store entry starts with a 32-character hash and a dash.
  constexpr std::size_t kHashAndDash = 33;
  for (std::size_t i = batch.size(); i-- > 0;) {
    const std::string_view line = batch[i];
    const std::size_t at = line.find(store);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + store.size());
    // A cut inside a character would not be text; such a line names nothing.
    if (rest.size() <= kHashAndDash || utils::floor_char_boundary(rest, kHashAndDash) != kHashAndDash) continue;
    rest.remove_prefix(kHashAndDash);
    const std::string_view name = rest.substr(0, rest.find('/'));
    if (name.empty()) continue;
    std::string kept;
    // The bound is inclusive so that a name ending in a dash yields one last empty part; after the
    // final part start is size + 1, which ends the loop.
    for (std::size_t start = 0; start <= name.size();) {
      const std::size_t dash = std::min(name.find('-', start), name.size());
      const std::string_view part = name.substr(start, dash - start);
      // A part that begins with a number is taken for the version, and it and everything after it
      // are left out.
      if (starts_with_number(part)) break;
      if (start > 0) kept += '-';
      kept += part;
      start = dash + 1;
    }
    // What is left can be empty ("7zip") or very short ("jq" from "jq-1.7"); the search then goes
    // on with older lines.
    if (kept.size() <= 2) continue;
    switch (phase) {
      case RebuildPhase::Downloading:
        return "Downloading " + kept;
      case RebuildPhase::Building:
        return "Building " + kept;
      case RebuildPhase::Activating:
        return "Activating " + kept;
      default:
        return "Processing " + kept;
    }
  }
  return std::string(fallback_text(phase));
}

std::string system_prompt(RebuildPhase phase) {
  return fmt::format(
      "You are a log summarizer for a Nix system rebuild process. {} currently.\n"
      "\n"
      "Your task is to produce a SINGLE SHORT sentence (max 10 words) that describes what's happening right now.\n"
      "\n"
      "Guidelines:\n"
      "- Be specific about what package/component is being processed if visible\n"
      "- Use friendly, non-technical language when possible\n"
      "- Examples: \"Installing neovim text editor\", \"Fetching Firefox browser\", \"Configuring shell "
      "environment\"\n"
      "- Keep it under 10 words\n"
      "- Don't include technical hashes or paths\n"
      "- Output ONLY the summary sentence, nothing else",
      prompt_description(phase));
}

// Sends the newest 50 lines at most to the provider and returns its trimmed reply. Failures to
// create the provider or to complete the request are returned to step, which then uses
// fallback_summary.
Result<std::string> generate_log_summary(std::span<const std::string> lines, RebuildPhase phase,
                                         const platform::AppHandle& app, std::stop_token stop) {
  // Answered before a provider is created, so an empty batch costs no request.
  if (lines.empty()) return std::string(kProcessing);
  const auto client = TRY(provider_choice::create_provider(&app));
  std::string log;
  const std::size_t first = lines.size() > kPromptLines ? lines.size() - kPromptLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) log += '\n';
    log += lines[i];
  }
  ai::providers::CompletionRequest request{
      system_prompt(phase), "Summarize this rebuild output:\n\n" + log, 1024, std::nullopt, 0.2f, utils::uuid_v4()};
  logging::debug(kTarget, "[log_summarizer] Requesting summary from {} [id: {}]", client->model(), request.request_id);
  const auto reply = TRY(client->completion(request, stop));
  std::string summary(utils::trim_unicode(reply.content));
  // A reply of nothing but white space would show the user a bare sign.
  if (summary.empty()) summary = kProcessing;
  logging::debug(kTarget, "[log_summarizer] Generated summary from {}: {} [id: {}]", client->model(), summary,
                 request.request_id);
  return summary;
}

std::string start_payload() { return payload({{"text", "\U0001F680 Starting system rebuild..."}}); }

std::string progress_payload(RebuildPhase phase, std::string_view text) {
  return payload({{"text", fmt::format("{} {}", sign(phase), text)}});
}

std::string error_payload(ErrorKind kind) {
  return payload(
      {{"error", true}, {"error_type", error_type(kind)}, {"text", fmt::format("\u274C {}", message(kind))}});
}

// The "error_type" key is present in each end event; it stays null after a success, even if an
// error line was detected on the way, and after a failure without a detected kind.
std::string end_payload(bool success, std::optional<ErrorKind> detected) {
  wire::Value value{{"complete", true},
                    {"error_type", nullptr},
                    {"success", success},
                    {"text", fmt::format("{} System rebuild {}", success ? "\u2705" : "\u274C",
                                         success ? "completed successfully" : "failed")}};
  if (!success && detected) value["error_type"] = error_type(*detected);
  return payload(value);
}

void Summarizer::emit(const std::string& payload) const {
  // Only an invalid event name is refused, and this one is constant.
  if (auto app = app_.lock()) (void)app->emit(kSummaryEvent, payload);
}

void Summarizer::begin() { emit(start_payload()); }

// Handles the lines gathered since the last step and sends at most one event. It blocks during the
// provider call; lines that arrive meanwhile wait in the channel.
void Summarizer::step(std::stop_token stop) {
  if (state_.pending.empty()) return;
  std::vector<std::string> batch = std::move(state_.pending);
  state_.pending.clear();

  // The scan covers recent and not just the batch, so the same error line can be found again in
  // later steps; error_detected keeps it from being reported twice, and the first kind found
  // stays.
  if (const auto kind = scan_error(state_.recent); kind && !state_.error_detected) {
    state_.error_detected = true;
    state_.error_kind = kind;
    logging::warn(kTarget, "[log_summarizer] Detected error: {}", message(*kind));
    emit(error_payload(*kind));
    state_.last_phase = RebuildPhase::Error;
    return;
  }
  const RebuildPhase phase = scan_phase(batch);
  // Once an error was reported, progress texts would cover it up, so later batches are discarded
  // before the provider is asked.
  if (state_.error_kind) return;

  auto app = app_.lock();
  if (!app) return;
  std::string text;
  if (auto summary = generate_log_summary(batch, phase, *app, stop)) {
    text = std::move(*summary);
  } else {
    logging::warn(kTarget, "[log_summarizer] Summarization failed: {}", summary.error());
    text = fallback_summary(batch, phase);
  }
  // An unchanged text in an unchanged phase is not sent again. The same text in a new phase is
  // sent, since its leading sign differs.
  if (!state_.last_summary || text != *state_.last_summary || phase != state_.last_phase) {
    state_.last_summary = text;
    state_.last_phase = phase;
    emit(progress_payload(phase, text));
  }
}

// Reports the kind that an earlier step stored; it does not scan lines itself.
void Summarizer::finish(bool success) {
  emit(end_payload(success, state_.error_kind));
  logging::info(kTarget, "[log_summarizer] Thread completed");
}

// ---------------------------------------------------------------------------
// The channel between the handles and the task.

namespace detail {

// With end false only line has meaning; with end true only success does.
struct Message {
  bool end = false;
  bool success = false;
  std::string line;
};

// An unbounded queue from the handles to the one task. mu guards the queue and both flags.
// senders_gone tells the task that no message can follow; receiver_gone makes push drop messages
// nobody would read.
struct Channel {
  std::mutex mu;
  // The _any variant is needed because only it has waits that take a stop token.
  std::condition_variable_any cv;
  std::deque<Message> queue;
  bool senders_gone = false;
  bool receiver_gone = false;

  void push(Message message) {
    {
      std::lock_guard lock(mu);
      if (receiver_gone) return;
      queue.push_back(std::move(message));
    }
    // Notified after the lock is released, so the woken task does not run straight into a held
    // mutex.
    cv.notify_all();
  }
};

// Shared by every copy of a handle; the last copy going closes the channel.
struct Sender {
  std::shared_ptr<Channel> channel;
  explicit Sender(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
  // Messages already queued stay there; receive hands them out before it reports Closed.
  ~Sender() {
    {
      std::lock_guard lock(channel->mu);
      channel->senders_gone = true;
    }
    channel->cv.notify_all();
  }
};

}  // namespace detail

void LogSummarizerHandle::send_line(std::string_view line) const {
  if (sender_) sender_->channel->push(detail::Message{false, false, std::string(line)});
}

// The end message joins the same queue, so lines sent before it are received first.
void LogSummarizerHandle::complete(bool success) const {
  if (sender_) sender_->channel->push(detail::Message{true, success, {}});
}

namespace {

enum class Received { Message, Nothing, Closed, Stopped };

// Waits up to 100 ms for a message. Nothing means the time ran out, which is normal while Nix is
// silent.
Received receive(detail::Channel& channel, detail::Message& out, std::stop_token stop) {
  std::unique_lock lock(channel.mu);
  const bool ready = channel.cv.wait_for(lock, stop, kReceiveWait,
                                         [&] { return !channel.queue.empty() || channel.senders_gone; });
  // The queue is looked at before the stop request and the closed flag, so messages that were
  // already sent are delivered first.
  if (!channel.queue.empty()) {
    out = std::move(channel.queue.front());
    channel.queue.pop_front();
    return Received::Message;
  }
  if (stop.stop_requested()) return Received::Stopped;
  if (ready && channel.senders_gone) return Received::Closed;
  return Received::Nothing;
}

// The task's loop. The summarizer lives on this thread alone, so its state needs no lock.
void run(const platform::WeakAppHandle& weak, const std::shared_ptr<detail::Channel>& channel,
         const utils::Clock& clock, std::stop_token stop) {
  Summarizer summarizer(weak);
  summarizer.begin();
  auto step_clock = clock.steady_now();
  while (true) {
    detail::Message message;
    switch (receive(*channel, message, stop)) {
      case Received::Message:
        if (message.end) {
          summarizer.finish(message.success);
          return;
        }
        summarizer.receive(std::move(message.line));
        break;
      case Received::Closed:
        logging::info(kTarget, "[log_summarizer] Channel disconnected, exiting");
        return;
      case Received::Stopped:
        return;
      case Received::Nothing:
        break;
    }
    // Checked after received lines as well as after empty waits; during a steady stream of output
    // the queue might never run empty, and no step would come.
    if (clock.steady_now() - step_clock < kStepInterval) continue;
    summarizer.step(stop);
    // The clock is read again because a step may take long: the 500 ms count from its end, so a
    // slow provider call is not followed at once by the next.
    step_clock = clock.steady_now();
  }
}

}  // namespace

LogSummarizerHandle start(const platform::AppHandle& app) {
  auto channel = std::make_shared<detail::Channel>();
  auto sender = std::make_shared<detail::Sender>(channel);
  const utils::Clock* clock = &app.clock();
  // Captures a weak handle so that a running summarizer does not keep the application alive.
  auto task = app.tasks().spawn("log-summarizer", [weak = app.weak(), channel, clock](std::stop_token stop) {
    run(weak, channel, *clock, stop);
    // The handles may outlive the task. Setting the flag and clearing the queue under one lock
    // makes later sends vanish instead of piling up.
    std::lock_guard lock(channel->mu);
    channel->receiver_gone = true;
    channel->queue.clear();
  });
  if (!task) {
    // During shutdown the caller still gets a usable handle, whose messages are dropped; any other
    // failure to spawn panics.
    if (task.error().payload<utils::ShuttingDown>() != nullptr) {
      std::lock_guard lock(channel->mu);
      channel->receiver_gone = true;
      return LogSummarizerHandle(std::move(sender));
    }
    ravlin::panic("failed to spawn thread");
  }
  return LogSummarizerHandle(std::move(sender));
}

}  // namespace ravlin::rebuild::darwin::log_summarizer
