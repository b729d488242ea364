#pragma once
// What connects a running evolution with the user while it runs: the cancel
// request, the one pending question and whether the repository is at stake
// (its files as they were before the run on the backup branch only, until
// the run's outcome is settled). They live on the application handle
// (one `SessionControl`, created on first use), since the application serves
// one evolution at a time.
//
// Cancellation is a stop token. The evolve command clears the request when
// it starts a run (`begin_run`), the cancel command sets it (`cancel`), and
// every wait of the run (model call, question, limit decision) and the build
// check take `cancel_token()`, so a cancel ends them at once. The request
// stays set after the run until the next `begin_run`; a cancel while no run
// is active is erased by that start.
//
// The question slot holds at most one answer channel. A question registers
// a channel (`open_question`) before it is shown to the user, so that a fast
// answer is not refused; a newer question replaces the channel and its
// waiter sees the channel closed. `send_question_response` takes the channel
// out of the slot and delivers the answer to the waiter.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::session_control {

inline constexpr std::string_view kNoPendingQuestion = "No pending question to answer";
inline constexpr std::string_view kSendFailed = "Failed to send question response";
inline constexpr std::string_view kRunActive =
    "An evolution is already running. Wait for it to finish or cancel it before starting another.";

// How a wait for the user's answer ended.
struct QuestionResponse {
  enum class End {
    Answered,   // `answer` holds the text
    Closed,     // the channel was closed without an answer (a newer question replaced it)
    Cancelled,  // the stop token fired first
  };
  End end = End::Closed;
  std::string answer;
  bool operator==(const QuestionResponse&) const = default;
};

namespace detail {
struct Channel;
}

// The receiving end of one question's answer channel. Dropping it (or a wait
// that ends cancelled) makes a later answer fail with "Failed to send
// question response".
class PendingQuestion {
 public:
  explicit PendingQuestion(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
  PendingQuestion(PendingQuestion&&) noexcept = default;
  PendingQuestion& operator=(PendingQuestion&&) noexcept;
  PendingQuestion(const PendingQuestion&) = delete;
  PendingQuestion& operator=(const PendingQuestion&) = delete;
  ~PendingQuestion();

  // Blocks until the answer arrives, the channel closes or `stop` is
  // requested. When an answer and a stop are both there, the answer wins.
  // Call it once.
  QuestionResponse wait(std::stop_token stop = {});

 private:
  void abandon();
  std::shared_ptr<detail::Channel> channel_;
};

class SessionControl;

// The one evolution that may run: held for the whole run, released when it
// goes. It must not outlive its SessionControl.
class RunLease {
 public:
  explicit RunLease(SessionControl* control) : control_(control) {}
  RunLease(RunLease&& other) noexcept : control_(std::exchange(other.control_, nullptr)) {}
  RunLease& operator=(RunLease&&) = delete;
  RunLease(const RunLease&) = delete;
  RunLease& operator=(const RunLease&) = delete;
  ~RunLease();

 private:
  SessionControl* control_;
};

class SessionControl {
 public:
  SessionControl();
  ~SessionControl();
  SessionControl(const SessionControl&) = delete;
  SessionControl& operator=(const SessionControl&) = delete;

  // Cancel request ----------------------------------------------------------
  // Clears the request: called when a run starts.
  void begin_run();
  // Marks a run as active and clears the cancel request (begin_run); while
  // a lease is held another start fails with kRunActive and changes nothing,
  // so a second run can neither clear the first one's cancel request nor
  // take its transcript.
  Result<RunLease> start_run();
  bool run_active() const;
  // Requests the running evolution to stop.
  void cancel();
  bool is_cancelled() const;
  // Fires when `cancel` is called, until the next `begin_run` (which leaves
  // earlier tokens fired or not as they were).
  std::stop_token cancel_token() const;

  // Repository at stake -------------------------------------------------------
  // From the backup of a run until its outcome is known and, after a
  // failure, the repository was given back, the run's files as they were
  // before it are on `branch` only: an interrupt must not end the program
  // then. `at_stake` arms it, `settled` ends it.
  void at_stake(std::string branch);
  void settled();
  // The backup branch while the repository is at stake.
  std::optional<std::string> branch_at_stake() const;
  // Runs `then` once the repository is settled (on the thread that settles
  // it), and answers true; false, running nothing, when it is not at stake.
  bool when_settled(std::function<void()> then);

  // Question slot -----------------------------------------------------------
  // Puts a new answer channel into the slot, closing the one there.
  PendingQuestion open_question();
  // `open_question()` and its wait.
  QuestionResponse wait_for_question_response(std::stop_token stop = {});
  // Hands the answer to the waiting question. Errors: "No pending question
  // to answer" (the slot is empty: no question, or answered already), "Failed
  // to send question response" (its waiter is gone: cancelled or ended; the
  // stale channel leaves the slot).
  Result<void> send_question_response(std::string answer);

 private:
  friend class RunLease;
  mutable std::mutex cancel_mu_;
  std::stop_source cancel_source_;
  bool run_active_ = false;  // guarded by cancel_mu_

  mutable std::mutex stake_mu_;
  std::optional<std::string> at_stake_;         // guarded by stake_mu_
  std::vector<std::function<void()>> settled_;  // guarded by stake_mu_

  class Sender;
  std::mutex slot_mu_;
  std::unique_ptr<Sender> slot_;
};

// The application's session control, created on first use.
std::shared_ptr<SessionControl> of(const platform::AppHandle& app);

}  // namespace ravlin::evolve::session_control
