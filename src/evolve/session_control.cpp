/*
 * Passes a cancel request, the run lock, the backup branch marker and the user's answers between
 * threads, with a separate mutex for each of these concerns except cancel and run lock, which
 * share one. A question is a Channel owned jointly by the Sender in the slot and the
 * PendingQuestion of the waiter; each end marks its own departure there, so the other end learns
 * of it instead of blocking or answering nobody. Callbacks are accepted only between at_stake and
 * settled, which runs them.
 */
#include "evolve/session_control.hpp"

namespace ravlin::evolve::session_control {

namespace detail {

// A one-shot channel for one text.
struct Channel {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::string> answer;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

// The sending end; dropping it unsent closes the channel.
class SessionControl::Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
  // Dropping the sender after a successful send also sets this flag, which is harmless because
  // wait looks at the answer first.
  ~Sender() {
    {
      std::lock_guard lock(channel_->mu);
      channel_->sender_gone = true;
    }
    channel_->cv.notify_all();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // False when the receiving end is gone; the answer is then not delivered.
  bool send(std::string answer) {
    {
      std::lock_guard lock(channel_->mu);
      // Checked under the same lock under which the waiter gives up, so an answer is either stored
      // before that or refused, never lost unnoticed.
      if (channel_->receiver_gone) return false;
      channel_->answer = std::move(answer);
    }
    channel_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<detail::Channel> channel_;
};

PendingQuestion& PendingQuestion::operator=(PendingQuestion&& other) noexcept {
  if (this != &other) {
    // The question held so far loses its waiter here, so it has to be marked before its channel
    // pointer is overwritten.
    abandon();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

PendingQuestion::~PendingQuestion() { abandon(); }

void PendingQuestion::abandon() {
  // A moved-from object holds no channel and has nothing to give up.
  if (!channel_) return;
  std::lock_guard lock(channel_->mu);
  channel_->receiver_gone = true;
}

QuestionResponse PendingQuestion::wait(std::stop_token stop) {
  if (!channel_) return {QuestionResponse::End::Closed, {}};
  std::unique_lock lock(channel_->mu);
  // The predicate covers an answer or closing that came before the wait began, so an early
  // notification is not missed.
  channel_->cv.wait(lock, stop, [&] { return channel_->answer.has_value() || channel_->sender_gone; });
  if (channel_->answer) return {QuestionResponse::End::Answered, std::move(*channel_->answer)};
  if (channel_->sender_gone) return {QuestionResponse::End::Closed, {}};
  // The run stops waiting: an answer from now on finds nobody.
  channel_->receiver_gone = true;
  return {QuestionResponse::End::Cancelled, {}};
}

SessionControl::SessionControl() = default;
SessionControl::~SessionControl() = default;

void SessionControl::begin_run() {
  std::lock_guard lock(cancel_mu_);
  cancel_source_ = std::stop_source();
}

Result<RunLease> SessionControl::start_run() {
  std::lock_guard lock(cancel_mu_);
  if (run_active_) return fail(std::string(kRunActive));
  run_active_ = true;
  // Done here directly instead of through begin_run, which would lock the non-recursive cancel_mu_
  // a second time.
  cancel_source_ = std::stop_source();
  return RunLease(this);
}

bool SessionControl::run_active() const {
  std::lock_guard lock(cancel_mu_);
  return run_active_;
}

RunLease::~RunLease() {
  // Moving a lease nulls its source, so only the last holder releases the run.
  if (!control_) return;
  std::lock_guard lock(control_->cancel_mu_);
  control_->run_active_ = false;
}

void SessionControl::cancel() {
  std::lock_guard lock(cancel_mu_);
  cancel_source_.request_stop();
}

bool SessionControl::is_cancelled() const {
  std::lock_guard lock(cancel_mu_);
  return cancel_source_.stop_requested();
}

std::stop_token SessionControl::cancel_token() const {
  std::lock_guard lock(cancel_mu_);
  return cancel_source_.get_token();
}

void SessionControl::at_stake(std::string branch) {
  std::lock_guard lock(stake_mu_);
  at_stake_ = std::move(branch);
}

void SessionControl::settled() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(stake_mu_);
    at_stake_.reset();
    // Taking the list in the same locked step that clears the branch means each callback runs
    // once, and the calls below happen without the lock, so a callback may use this object again.
    waiting = std::exchange(settled_, {});
  }
  for (auto& then : waiting) then();
}

std::optional<std::string> SessionControl::branch_at_stake() const {
  std::lock_guard lock(stake_mu_);
  return at_stake_;
}

bool SessionControl::when_settled(std::function<void()> then) {
  std::lock_guard lock(stake_mu_);
  // Test and registration share one lock with settled, so a callback is either in the list it
  // takes or refused here.
  if (!at_stake_) return false;
  settled_.push_back(std::move(then));
  return true;
}

PendingQuestion SessionControl::open_question() {
  auto channel = std::make_shared<detail::Channel>();
  std::unique_ptr<Sender> replaced;
  {
    std::lock_guard lock(slot_mu_);
    replaced = std::exchange(slot_, std::make_unique<Sender>(channel));
  }
  // Closing the replaced channel (its waiter sees it closed) happens outside
  // the slot's lock.
  replaced.reset();
  return PendingQuestion(std::move(channel));
}

QuestionResponse SessionControl::wait_for_question_response(std::stop_token stop) {
  return open_question().wait(std::move(stop));
}

Result<void> SessionControl::send_question_response(std::string answer) {
  std::unique_ptr<Sender> sender;
  {
    std::lock_guard lock(slot_mu_);
    // Emptying the slot first makes a second answer fail with kNoPendingQuestion, and sending
    // happens outside the slot's lock.
    sender = std::move(slot_);
  }
  if (!sender) return fail(std::string(kNoPendingQuestion));
  if (!sender->send(std::move(answer))) return fail(std::string(kSendFailed));
  return {};
}

std::shared_ptr<SessionControl> of(const platform::AppHandle& app) {
  if (auto existing = app.try_state<SessionControl>()) return existing;
  // Two first callers may race: the one registered first is everyone's.
  app.manage(std::make_shared<SessionControl>());
  return app.try_state<SessionControl>();
}

}  // namespace ravlin::evolve::session_control
