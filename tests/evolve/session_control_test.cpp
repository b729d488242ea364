/*
 * Checks the state that a run shares with the threads steering it: the question waiting for an
 * answer, the cancel request, the branch at stake and the lease of the single run. A question
 * passes from open_question() through send_question_response() to the wait, and ends as answered,
 * closed or cancelled. Starting a run renews the cancel request, so a token for that run must be
 * taken after the start. Threads are ordered by futures, promises and joins rather than by sleeps.
 */
#include "evolve/session_control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "testing/temp_dir.hpp"

namespace ravlin::evolve::session_control {
namespace {

using End = QuestionResponse::End;
using namespace std::chrono_literals;

std::string error_of(const Result<void>& r) { return r ? std::string("(ok)") : r.error().message(); }

TEST(QuestionSlot, AnswerReachesAWaiterOnAnotherThread) {
  SessionControl control;
  PendingQuestion pending = control.open_question();
  // The question is opened on this thread, so the answer finds it whether or not the waiter has
  // reached wait() yet.
  auto waiter = std::async(std::launch::async, [&] { return pending.wait(); });
  ASSERT_EQ(error_of(control.send_question_response("yes, keep going")), "(ok)");
  EXPECT_EQ(waiter.get(), (QuestionResponse{End::Answered, "yes, keep going"}));
}

TEST(QuestionSlot, WaiterBlockedBeforeTheAnswerIsWoken) {
  SessionControl control;
  std::promise<void> opened;
  auto waiter = std::async(std::launch::async, [&] {
    PendingQuestion pending = control.open_question();
    // Signals only after the question is open; an answer sent earlier would be refused.
    opened.set_value();
    return pending.wait();
  });
  opened.get_future().wait();
  ASSERT_EQ(error_of(control.send_question_response("nix-darwin")), "(ok)");
  EXPECT_EQ(waiter.get(), (QuestionResponse{End::Answered, "nix-darwin"}));
}

TEST(QuestionSlot, SecondAnswerAndAnswerWithoutQuestionAreRefused) {
  SessionControl control;
  EXPECT_EQ(error_of(control.send_question_response("early")), "No pending question to answer");
  PendingQuestion pending = control.open_question();
  EXPECT_EQ(error_of(control.send_question_response("first")), "(ok)");
  // The first answer empties the slot though nobody has waited yet; its text is kept for the wait
  // below.
  EXPECT_EQ(error_of(control.send_question_response("second")), "No pending question to answer");
  EXPECT_EQ(pending.wait(), (QuestionResponse{End::Answered, "first"}));
}

TEST(QuestionSlot, NewQuestionClosesTheOlderWaiter) {
  SessionControl control;
  PendingQuestion older = control.open_question();
  auto older_waiter = std::async(std::launch::async, [&] { return older.wait(); });
  PendingQuestion newer = control.open_question();
  // Opening the newer question is what ends this wait, so get() returns before any answer is sent.
  EXPECT_EQ(older_waiter.get().end, End::Closed);
  ASSERT_EQ(error_of(control.send_question_response("for the newer one")), "(ok)");
  EXPECT_EQ(newer.wait(), (QuestionResponse{End::Answered, "for the newer one"}));
}

TEST(QuestionSlot, AnswerAfterTheWaitWasCancelledFailsAndClearsTheSlot) {
  SessionControl control;
  control.begin_run();
  std::promise<void> opened;
  auto waiter = std::async(std::launch::async, [&] {
    PendingQuestion pending = control.open_question();
    opened.set_value();
    return pending.wait(control.cancel_token());
  });
  opened.get_future().wait();
  const auto cancelled_at = std::chrono::steady_clock::now();
  control.cancel();
  EXPECT_EQ(waiter.get().end, End::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
  // The waiter is gone but its question still fills the slot. This send fails on it and clears it,
  // so the next one finds no question and gets the other message.
  EXPECT_EQ(error_of(control.send_question_response("too late")), "Failed to send question response");
  EXPECT_EQ(error_of(control.send_question_response("again")), "No pending question to answer");
}

TEST(QuestionSlot, AnswerToAWaiterThatIsGoneFails) {
  SessionControl control;
  { PendingQuestion pending = control.open_question(); }
  EXPECT_EQ(error_of(control.send_question_response("nobody listens")), "Failed to send question response");
}

TEST(QuestionSlot, AnswerWinsOverAStopThatIsAlsoThere) {
  SessionControl control;
  PendingQuestion pending = control.open_question();
  ASSERT_EQ(error_of(control.send_question_response("y")), "(ok)");
  std::stop_source stop;
  stop.request_stop();
  // With both present, wait() has to prefer the answer to the stop, or a reply already given would
  // be lost.
  EXPECT_EQ(pending.wait(stop.get_token()), (QuestionResponse{End::Answered, "y"}));
}

TEST(CancelRequest, LastsUntilTheNextRunStarts) {
  SessionControl control;
  control.cancel();  // between runs
  control.begin_run();
  EXPECT_FALSE(control.is_cancelled()) << "a cancel between runs is erased by the next start";
  const std::stop_token run = control.cancel_token();
  EXPECT_FALSE(run.stop_requested());

  control.cancel();
  EXPECT_TRUE(control.is_cancelled());
  EXPECT_TRUE(run.stop_requested());
  EXPECT_TRUE(control.cancel_token().stop_requested()) << "still set after the run";

  // A stop request cannot be taken back, so the new run gets a new stop state and the old token
  // keeps its own.
  control.begin_run();
  EXPECT_FALSE(control.is_cancelled());
  EXPECT_FALSE(control.cancel_token().stop_requested());
  EXPECT_TRUE(run.stop_requested()) << "the cancelled run stays cancelled";
}

TEST(CancelRequest, WakesAWaitAtOnce) {
  SessionControl control;
  // The waiter may ask for its token after the cancel; it is stopped even then, because no new run
  // begins in between.
  control.begin_run();
  auto waiter = std::async(std::launch::async,
                           [&] { return control.wait_for_question_response(control.cancel_token()); });
  // Waiting for the slot to hold the channel would need a hook; the outcome
  // is the same whether the cancel comes before or during the wait.
  control.cancel();
  EXPECT_EQ(waiter.get().end, End::Cancelled);
}

// What waits for the repository to be settled runs once, on the thread
// that settles it; nothing waits while nothing is at stake.
TEST(RepositoryAtStake, WaitersRunWhenItIsSettled) {
  SessionControl control;
  EXPECT_EQ(control.branch_at_stake(), std::nullopt);
  // False means the callback was not kept and will not run, even after a later settled().
  EXPECT_FALSE(control.when_settled([] { ADD_FAILURE() << "ran although nothing was at stake"; }));

  control.at_stake("ravlin-evolve/evolution0-changeset0");
  EXPECT_EQ(control.branch_at_stake(), "ravlin-evolve/evolution0-changeset0");
  std::thread::id ran_on;
  int runs = 0;
  EXPECT_TRUE(control.when_settled([&] {
    ran_on = std::this_thread::get_id();
    ++runs;
  }));
  std::thread::id settler;
  std::jthread([&] {
    settler = std::this_thread::get_id();
    control.settled();
  }).join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, settler);
  EXPECT_EQ(control.branch_at_stake(), std::nullopt);
  // The callback was dropped after its run, so settling again does not repeat it.
  control.settled();
  EXPECT_EQ(runs, 1);
}

TEST(SessionControlOfApp, OnePerApplication) {
  ravlin::testing::TempDir tmp;
  const auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  // Same folders, another application: the control belongs to the application and not to the path.
  const auto other = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  const auto first = of(app);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(of(app), first);
  EXPECT_NE(of(other), first);

  std::vector<std::shared_ptr<SessionControl>> seen(8);
  const auto fresh = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  {
    // The joins at the end of this block make seen complete before it is read; each thread writes
    // only its own element, so no lock is needed.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = of(fresh); });
  }
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
}

// One run at a time: a second start is refused and leaves the running one's
// cancel request alone; the lease's end lets the next run start afresh.
TEST(RunLease, OneRunAtATime) {
  SessionControl control;
  {
    auto first = control.start_run();
    ASSERT_TRUE(first);
    EXPECT_TRUE(control.run_active());
    control.cancel();
    // The refused start must not begin a run, since that would erase the cancel request of the
    // active one.
    auto second = control.start_run();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), kRunActive);
    EXPECT_TRUE(control.is_cancelled());
    // The duty to end the run moves with the lease: the run stays active after the move and ends
    // when moved is destroyed at the end of the block.
    RunLease moved = std::move(*first);
    EXPECT_TRUE(control.run_active());
  }
  EXPECT_FALSE(control.run_active());
  auto next = control.start_run();
  ASSERT_TRUE(next);
  EXPECT_FALSE(control.is_cancelled());
}

}  // namespace
}  // namespace ravlin::evolve::session_control
