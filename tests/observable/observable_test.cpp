/*
 * Exercises a value behind a lock whose changes are passed on to subscribers, among them one that
 * sends an event and one that writes a JSON file. A write goes through update_if_changed, which
 * notifies only if the value differs afterwards, or through a write_sync guard, which notifies
 * when it is released, changed or not. The tests judge both from outside, by the recorded events,
 * the state file and the captured log. The threaded ones check that no write is lost or announced
 * out of order and that subscribers can use other observables. The death tests pin the misuses
 * that end the program with exit code 101.
 */
#include "observable/observable.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "observable/persistence.hpp"
#include "shared_types/git_status.hpp"
#include "state/state_fixture.hpp"

namespace ravlin::observable {
namespace {

namespace fs = std::filesystem;
using shared_types::GitState;
using shared_types::GitStatus;

// Sees each event together with what the state file held at that moment.
class FileAtEventListener final : public platform::EventListener {
 public:
  explicit FileAtEventListener(fs::path file) : file_(std::move(file)) {}
  // Reading the file inside the callback samples the disk in the middle of a notification, which a
  // check after the write could not do. The placeholder keeps a missing file apart from an empty
  // one.
  void on_event(const platform::Event& event) override {
    seen.push_back({event.payload, fs::exists(file_) ? testing::read_file(file_) : std::string("<none>")});
  }
  // Payload first, file content second. There is no lock around it, so this listener suits only
  // tests that write from one thread.
  std::vector<std::pair<std::string, std::string>> seen;

 private:
  fs::path file_;
};

struct ObservableTest : ::testing::Test {
  testing::StateFixture fx;
  // Has to stay below the fixture member, since its initializer calls it and members are
  // initialized in declaration order.
  fs::path file = fx.data("git-state.json");

  // The emitter is attached before the persister, so an event goes out before the file is written.
  std::shared_ptr<Observable<GitState>> make() {
    auto backend = std::make_shared<persistence::JsonFile>(file);
    return std::make_shared<Observable<GitState>>(
        Observable<GitState>(GitState{}).emit_to(fx.app, "git_state_changed").persist_to(backend));
  }
};

TEST_F(ObservableTest, WriteSyncAlwaysNotifiesAndPersists) {
  auto obs = make();
  { auto guard = obs->write_sync(); }  // no change at all
  EXPECT_EQ(
      fx.events->payloads("git_state_changed"),
      std::vector<std::string>{
          R"({"gitStatus":null,"externalBuildDetected":false,"upstreamUpdateAvailable":false,"rebuildNeeded":false})"});
  // Keys sorted, two-space indentation, no final line break.
  EXPECT_EQ(testing::read_file(file),
            "{\n  \"externalBuildDetected\": false,\n  \"gitStatus\": null,\n  \"rebuildNeeded\": false,\n"
            "  \"upstreamUpdateAvailable\": false\n}");

  {
    // The inner scope matters: notification happens when the guard is destroyed, so the checks
    // have to come after the closing brace.
    auto guard = obs->write_sync();
    guard->rebuild_needed = true;
  }
  EXPECT_EQ(fx.events->payloads("git_state_changed").size(), 2u);
  EXPECT_NE(testing::read_file(file).find("\"rebuildNeeded\": true"), std::string::npos);
  EXPECT_TRUE(obs->get().rebuild_needed);
}

TEST_F(ObservableTest, UpdateIfChangedNotifiesOnlyOnARealChange) {
  auto obs = make();
  // The edit assigns the value already there, so the comparison finds no difference: the call
  // returns false, and neither an event nor a file appears.
  EXPECT_FALSE(obs->update_if_changed([](GitState& s) { s.rebuild_needed = false; }));
  EXPECT_EQ(fx.events->size(), 0u);
  EXPECT_FALSE(fs::exists(file));

  EXPECT_TRUE(obs->update_if_changed([](GitState& s) { s.upstream_update_available = true; }));
  EXPECT_EQ(fx.events->size(), 1u);
  EXPECT_TRUE(fs::exists(file));

  // The status takes part in the comparison too.
  EXPECT_TRUE(obs->update_if_changed([](GitState& s) { s.git_status = GitStatus{}; }));
  // Equality is by content: a second default status equals the stored one, so the event count
  // stays at 2.
  EXPECT_FALSE(obs->update_if_changed([](GitState& s) { s.git_status = GitStatus{}; }));
  EXPECT_EQ(fx.events->size(), 2u);
}

TEST_F(ObservableTest, SubscribersRunInAttachOrderEventBeforeFile) {
  auto at_event = std::make_shared<FileAtEventListener>(file);
  fx.app.listen(at_event);
  std::vector<std::string> order;
  auto backend = std::make_shared<persistence::JsonFile>(file);
  auto obs = Observable<std::uint64_t>(0)
                 .subscribe([&](const std::uint64_t&) { order.push_back("first"); })
                 .emit_to(fx.app, "counter_changed")
                 .persist_to(backend)
                 .subscribe([&](const std::uint64_t&) { order.push_back("last"); });
  // Emitting and persisting are subscribers like the two callbacks, which makes 2 + 2 = 4.
  EXPECT_EQ(obs.subscriber_count(), 4u);
  obs.update_if_changed([](std::uint64_t& v) { v = 7; });
  obs.update_if_changed([](std::uint64_t& v) { v = 8; });
  EXPECT_EQ(order, (std::vector<std::string>{"first", "last", "first", "last"}));
  // Each event went out while the file still held the previous value.
  ASSERT_EQ(at_event->seen.size(), 2u);
  // At the first write, 0 to 7, no file exists yet when the event is sent; at the second, 7 to 8,
  // the file still says 7. Persisting before emitting would give "7" and "8" here.
  EXPECT_EQ(at_event->seen[0], (std::pair<std::string, std::string>{"7", "<none>"}));
  EXPECT_EQ(at_event->seen[1], (std::pair<std::string, std::string>{"8", "7"}));
  EXPECT_EQ(testing::read_file(file), "8");
}

// The starting value is neither announced nor saved; a front end or file learns of it only through
// a later write.
TEST_F(ObservableTest, ConstructionAndBuildingSendNothing) {
  auto obs = make();
  EXPECT_EQ(fx.events->size(), 0u);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(obs->get(), GitState{});
}

TEST_F(ObservableTest, ConcurrentWritersNeverLoseAChangeAndAnnounceInOrder) {
  auto obs = std::make_shared<Observable<std::uint64_t>>(Observable<std::uint64_t>(0).emit_to(fx.app, "n"));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Both ways of writing are mixed, 100 of each per thread, so they have to exclude one
        // another as well as themselves.
        if (i % 2) {
          obs->update_if_changed([](std::uint64_t& v) { ++v; });
        } else {
          auto guard = obs->write_sync();
          ++*guard;
        }
        (void)obs->get();
      }
    });
  }
  // Destroying a jthread joins it, so the writers are done before the results are read.
  threads.clear();
  EXPECT_EQ(obs->get(), 1600u);
  const auto payloads = fx.events->payloads("n");
  ASSERT_EQ(payloads.size(), 1600u);
  // 8 threads times 200 writes give 1 to 1600. A lost increment, a repeated payload or two
  // announcements in swapped order would break the sequence.
  for (std::size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(payloads[i], std::to_string(i + 1));
}

// A listener that, for every event of one observable, reads the other one,
// as the front end's handlers and the agent do.
class CrossReader final : public platform::EventListener {
 public:
  CrossReader(std::shared_ptr<Observable<std::uint64_t>> x, std::shared_ptr<Observable<std::uint64_t>> y)
      : x_(std::move(x)), y_(std::move(y)) {}
  // The read takes the other observable's lock from within a notification. If a writer kept its
  // own value lock while notifying, a writer of x and a writer of y could wait for each other for
  // good.
  void on_event(const platform::Event& event) override {
    if (event.name == "x") (void)y_->get();
    if (event.name == "y") (void)x_->get();
  }

 private:
  std::shared_ptr<Observable<std::uint64_t>> x_, y_;
};

// Runs `work` on its own thread; ends the test program when it does not
// finish in time (a deadlock would otherwise hang it).
void finishes(const std::function<void()>& work) {
  // The async policy forces a separate thread; a deferred task would not start until asked for its
  // result, and the timed wait could not watch it.
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "deadlocked";
    // Leaves without running destructors: the future's destructor would wait for the stuck task
    // and hang after all.
    std::_Exit(1);
  }
  // Rethrows an exception from the work, so that it fails the test.
  done.get();
}

std::vector<std::uint64_t> numbers(const std::vector<std::string>& payloads) {
  std::vector<std::uint64_t> out;
  for (const auto& p : payloads) out.push_back(std::stoull(p));
  return out;
}

std::vector<std::uint64_t> one_to(std::uint64_t n) {
  std::vector<std::uint64_t> out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = i + 1;
  return out;
}

TEST_F(ObservableTest, ListenersReadingTheOtherObservableNeverDeadlockAndLoseNothing) {
  auto x = std::make_shared<Observable<std::uint64_t>>(Observable<std::uint64_t>(0).emit_to(fx.app, "x"));
  auto y = std::make_shared<Observable<std::uint64_t>>(Observable<std::uint64_t>(0).emit_to(fx.app, "y"));
  fx.app.listen(std::make_shared<CrossReader>(x, y));
  constexpr int kWrites = 3000;
  finishes([&] {
    std::vector<std::jthread> writers;
    // Two writers for each observable, so there is contention on the same lock as well as across
    // the pair. The threads are joined when the vector goes out of scope inside the work, which
    // keeps a stuck writer under the time limit.
    for (const auto& obs : {x, x, y, y}) {
      writers.emplace_back([obs] {
        for (int i = 0; i < kWrites; ++i) obs->update_if_changed([](std::uint64_t& v) { ++v; });
      });
    }
  });
  // Every write announced, each observable's in write order.
  EXPECT_EQ(numbers(fx.events->payloads("x")), one_to(2 * kWrites));
  EXPECT_EQ(numbers(fx.events->payloads("y")), one_to(2 * kWrites));
}

TEST_F(ObservableTest, SubscribersMayWriteAnotherObservableThatReadsTheFirstBack) {
  // x's subscriber writes y; y's subscriber reads x; writers of both run at
  // once (the persister of the agent limits reading the preferences is one
  // such pair).
  auto y = std::make_shared<Observable<std::uint64_t>>(Observable<std::uint64_t>(0).emit_to(fx.app, "y"));
  // Declared empty because y's subscriber captures it by reference before it can be made. Nothing
  // may write y until x is assigned below, or the subscriber would follow a null pointer.
  std::shared_ptr<Observable<std::uint64_t>> x;
  std::vector<std::uint64_t> x_seen_by_y;
  std::mutex seen_mu;
  *y = std::move(*y).subscribe([&](const std::uint64_t&) {
    // The read comes before taking the mutex, so the mutex is not held while waiting for x's lock.
    const auto value = x->get();
    std::lock_guard lock(seen_mu);
    x_seen_by_y.push_back(value);
  });
  x = std::make_shared<Observable<std::uint64_t>>(
      Observable<std::uint64_t>(0).emit_to(fx.app, "x").subscribe([&](const std::uint64_t&) {
        // A nested write: y's subscribers, which read x back, run while x is still notifying its
        // own.
        y->update_if_changed([](std::uint64_t& v) { ++v; });
      }));
  constexpr int kWrites = 2000;
  finishes([&] {
    std::vector<std::jthread> writers;
    writers.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) x->update_if_changed([](std::uint64_t& v) { ++v; });
    });
    writers.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) y->update_if_changed([](std::uint64_t& v) { ++v; });
    });
  });
  EXPECT_EQ(numbers(fx.events->payloads("x")), one_to(kWrites));
  // y counts its own writer's 2000 increments plus one for each of x's 2000 writes, so it reaches
  // 4000, and its subscriber has run as often.
  EXPECT_EQ(numbers(fx.events->payloads("y")), one_to(2 * kWrites));
  EXPECT_EQ(x_seen_by_y.size(), 2u * kWrites);
  EXPECT_EQ(x->get(), static_cast<std::uint64_t>(kWrites));
}

TEST_F(ObservableTest, ASubscriberMayReadItsOwnObservable) {
  std::vector<std::uint64_t> read_back;
  std::shared_ptr<Observable<std::uint64_t>> obs;
  // The callback captures the pointer by reference, as it is still empty while the observable is
  // being built. The values read back show that a change is stored before subscribers run.
  obs = std::make_shared<Observable<std::uint64_t>>(
      Observable<std::uint64_t>(0).subscribe([&](const std::uint64_t&) { read_back.push_back(obs->get()); }));
  obs->update_if_changed([](std::uint64_t& v) { v = 5; });
  { *obs->write_sync() = 6; }
  EXPECT_EQ(read_back, (std::vector<std::uint64_t>{5, 6}));
}

TEST_F(ObservableTest, AFailedFlushIsLoggedAndTheValueStays) {
  // The file's folder is a plain file, so every flush fails.
  testing::write_file(fx.tmp / "blocker", "x");
  auto backend = std::make_shared<persistence::JsonFile>(fx.tmp / "blocker" / "state.json");
  auto obs = Observable<std::uint64_t>(1).emit_to(fx.app, "n").persist_to(backend);
  logging::LogCapture logs;
  // The return value reports that the value changed, not that it was saved. Subscribers attached
  // before the persister have their notification already, so the event for 2 is still recorded.
  EXPECT_TRUE(obs.update_if_changed([](std::uint64_t& v) { v = 2; }));
  EXPECT_EQ(obs.get(), 2u);
  EXPECT_EQ(fx.events->payloads("n"), std::vector<std::string>{"2"});
  ASSERT_EQ(logs.messages("ravlin::observable").size(), 1u);
  EXPECT_TRUE(logs.messages("ravlin::observable")[0].starts_with("observable: failed to flush persistence: "));
}

TEST_F(ObservableTest, AnInvalidEventNameIsLoggedNotReturned) {
  auto obs = Observable<std::uint64_t>(1).emit_to(fx.app, "bad name!");
  logging::LogCapture logs;
  // Capture starts after the observable is built, so the one message comes from the write: a bad
  // name shows up when an event is sent, and the caller still gets true.
  EXPECT_TRUE(obs.update_if_changed([](std::uint64_t& v) { v = 2; }));
  ASSERT_EQ(logs.messages("ravlin::observable").size(), 1u);
  EXPECT_TRUE(logs.messages("ravlin::observable")[0].starts_with("observable: failed to emit bad name!: "));
}

using ObservableDeathTest = ObservableTest;

TEST_F(ObservableDeathTest, ASecondObservableLockInOneThreadEndsTheProgram) {
  // This style runs the child by starting the test program afresh instead of continuing from a
  // fork, which suits code that deals in threads and locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Even two read locks on different observables are refused, whatever the order. Should the check
  // fail to trigger, the exit with 0 makes the test fail on the code.
  EXPECT_EXIT(
      {
        Observable<std::uint64_t> a(1);
        Observable<std::uint64_t> b(2);
        auto held = a.read_sync();
        (void)b.get();
        std::exit(0);  // not reached
      },
      ::testing::ExitedWithCode(101), "two observable locks held by one thread");
  // The edit function runs under a's write lock, so reading b inside it counts as a second lock.
  // Subscribers may read other observables because they run outside that lock; a value from
  // elsewhere has to be fetched before the edit.
  EXPECT_EXIT(
      {
        Observable<std::uint64_t> a(1);
        Observable<std::uint64_t> b(2);
        a.update_if_changed([&](std::uint64_t& v) { v = b.get(); });
        std::exit(0);  // not reached
      },
      ::testing::ExitedWithCode(101), "two observable locks held by one thread");
}

TEST_F(ObservableDeathTest, WritingAnObservableFromItsOwnSubscriberEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Reading back from a subscriber is allowed, writing is not: the nested write would have to
  // notify while the first notification is still under way. Ending the program makes that visible
  // at once.
  EXPECT_EXIT(
      {
        std::shared_ptr<Observable<std::uint64_t>> obs;
        obs = std::make_shared<Observable<std::uint64_t>>(Observable<std::uint64_t>(0).subscribe(
            [&](const std::uint64_t&) { obs->update_if_changed([](std::uint64_t& v) { ++v; }); }));
        obs->update_if_changed([](std::uint64_t& v) { v = 1; });
        std::exit(0);  // not reached
      },
      ::testing::ExitedWithCode(101), "an observable was written from one of its own subscribers");
}

TEST_F(ObservableDeathTest, AFailureWhileHoldingTheWriteLockPoisonsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Observable<std::uint64_t> obs(1);
        try {
          // Catching the exception does not clear the state: the edit may have stopped halfway, so
          // even a later read ends the program.
          obs.update_if_changed([](std::uint64_t&) { throw std::runtime_error("edit failed"); });
        } catch (const std::runtime_error&) {
        }
        (void)obs.get();
        std::exit(0);  // not reached
      },
      ::testing::ExitedWithCode(101), "observable lock poisoned");
  EXPECT_EXIT(
      {
        Observable<std::uint64_t> obs(1);
        try {
          // The same rule for a guard: it is destroyed by the unwinding exception, not by a normal
          // end of scope, and that marks the lock as poisoned. The next write then ends the
          // program instead of building on the half-finished 2.
          auto guard = obs.write_sync();
          *guard = 2;
          throw std::runtime_error("edit failed");
        } catch (const std::runtime_error&) {
        }
        obs.update_if_changed([](std::uint64_t& v) { v = 3; });
        std::exit(0);
      },
      ::testing::ExitedWithCode(101), "observable lock poisoned");
}

}  // namespace
}  // namespace ravlin::observable
