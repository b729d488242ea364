// The owned descriptor and the calls that wait: a descriptor is closed once,
// by whoever holds it last, and a call a signal interrupts goes on where it
// was (the system's own call gives up with EINTR).

#include "os/descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <latch>
#include <string>
#include <thread>

#include "os/files.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace ravlin::os {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Descriptor, IsClosedOnceByItsLastOwner) {
  auto made = open_pipe();
  ASSERT_TRUE(made);
  const int number = made->read.get();
  {
    Descriptor moved = std::move(made->read);
    EXPECT_FALSE(made->read.valid());
    made->read.reset();  // the moved-from one has nothing to close
    EXPECT_TRUE(is_open(number));
    Descriptor assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), number);
    EXPECT_TRUE(is_open(number));
  }
  EXPECT_FALSE(is_open(number));
  EXPECT_EQ(errno, EBADF);
}

TEST(Descriptor, AssigningClosesWhatItHeldBefore) {
  auto first = open_pipe();
  auto second = open_pipe();
  ASSERT_TRUE(first && second);
  const int old = first->read.get();
  first->read = std::move(second->read);
  EXPECT_FALSE(is_open(old));
  EXPECT_TRUE(is_open(first->read.get()));
}

TEST(Descriptor, ReleaseGivesTheNumberUpAndCloseReportsOnce) {
  auto made = open_pipe();
  ASSERT_TRUE(made);
  const int number = made->write.release();
  EXPECT_FALSE(made->write.valid());
  made->write.reset();
  EXPECT_TRUE(is_open(number));
  ASSERT_EQ(::close(number), 0);

  Descriptor reader = std::move(made->read);
  const int read_end = reader.get();
  EXPECT_TRUE(reader.close());
  EXPECT_FALSE(reader.valid());
  EXPECT_FALSE(is_open(read_end));
  EXPECT_TRUE(reader.close());  // nothing left to close
  // A number that is not open says so.
  EXPECT_EQ(Descriptor(read_end).close(), failure(EBADF));
}

// A handler that does nothing but count, set without SA_RESTART: a blocking
// call the signal interrupts fails with EINTR instead of going on.
std::atomic<int> g_interruptions{0};

class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) { g_interruptions.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR2, &action, &saved_);
    g_interruptions = 0;
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR2, &saved_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

  // Interrupts `thread` once it is blocked in `what`, and waits until the
  // handler has run.
  static bool interrupt(pthread_t thread, pid_t tid, testing::Blocked what) {
    if (!testing::wait_until_blocked(tid, what)) return false;
    if (::pthread_kill(thread, SIGUSR2) != 0) return false;
    while (g_interruptions.load() == 0) std::this_thread::yield();
    return true;
  }

 private:
  struct sigaction saved_ {};
};

TEST(Interrupted, ReadGoesOnUntilTheBytesCome) {
  const InterruptingSignal signal;
  auto made = open_pipe();
  ASSERT_TRUE(made);
  std::latch started(1);
  pid_t tid = 0;
  Result<std::size_t> got = failure(0);
  char byte = 0;
  std::thread reader([&] {
    tid = testing::current_thread_id();
    started.count_down();
    got = read(made->read.get(), &byte, 1);
  });
  started.wait();
  const bool interrupted = InterruptingSignal::interrupt(reader.native_handle(), tid, testing::Blocked::Read);
  ASSERT_TRUE(write_all(made->write.get(), "x"));
  reader.join();
  ASSERT_TRUE(interrupted);
  ASSERT_TRUE(got) << "read gave up with error " << got.error().code;
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(byte, 'x');
}

// The pipe is full when the write starts: the interrupted write has written
// nothing (EINTR), and later ones write what fits at a time.
TEST(Interrupted, AWriteOfMoreThanFitsIsWrittenWholeAndInOrder) {
  const InterruptingSignal signal;
  auto made = open_pipe();
  ASSERT_TRUE(made);
  const int room = ::fcntl(made->write.get(), F_GETPIPE_SZ);
  ASSERT_GT(room, 0);
  const std::string filler(static_cast<std::size_t>(room), '-');
  ASSERT_TRUE(write_all(made->write.get(), filler));
  std::string text(static_cast<std::size_t>(room) * 2, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::latch started(1);
  pid_t tid = 0;
  Result<void> written = failure(0);
  std::thread writer([&] {
    tid = testing::current_thread_id();
    started.count_down();
    written = write_all(made->write.get(), text);
    made->write.reset();  // the reader below reads to the end, whatever was written
  });
  started.wait();
  const bool interrupted = InterruptingSignal::interrupt(writer.native_handle(), tid, testing::Blocked::Write);
  std::string taken;
  char chunk[4096];
  const auto next = [&] { return read(made->read.get(), chunk, sizeof chunk); };
  for (auto n = next(); n && *n > 0; n = next()) taken.append(chunk, *n);
  writer.join();
  ASSERT_TRUE(interrupted);
  ASSERT_TRUE(written) << "write gave up with error " << written.error().code;
  EXPECT_EQ(taken, filler + text);
}

TEST(Interrupted, PollWaitsForTheEventWithoutALimit) {
  const InterruptingSignal signal;
  auto made = open_pipe();
  ASSERT_TRUE(made);
  std::latch started(1);
  pid_t tid = 0;
  Result<int> ready = failure(0);
  pollfd watched{made->read.get(), POLLIN, 0};
  std::thread waiter([&] {
    tid = testing::current_thread_id();
    started.count_down();
    ready = poll({&watched, 1}, -1);
  });
  started.wait();
  const bool interrupted = InterruptingSignal::interrupt(waiter.native_handle(), tid, testing::Blocked::Poll);
  ASSERT_TRUE(write_all(made->write.get(), "x"));
  waiter.join();
  ASSERT_TRUE(interrupted);
  ASSERT_TRUE(ready) << "poll gave up with error " << ready.error().code;
  EXPECT_EQ(*ready, 1);
  EXPECT_NE(watched.revents & POLLIN, 0);
}

// An interrupted wait with a limit waits out the rest of the limit instead
// of ending early.
TEST(Interrupted, PollWithALimitWaitsForWhatIsLeftOfIt) {
  const InterruptingSignal signal;
  auto made = open_pipe();
  ASSERT_TRUE(made);
  constexpr auto kLimit = std::chrono::milliseconds(400);
  std::latch started(1);
  pid_t tid = 0;
  Result<int> ready = failure(0);
  std::chrono::steady_clock::duration waited{};
  pollfd watched{made->read.get(), POLLIN, 0};
  std::thread waiter([&] {
    tid = testing::current_thread_id();
    started.count_down();
    const auto start = std::chrono::steady_clock::now();
    ready = poll({&watched, 1}, static_cast<int>(kLimit.count()));
    waited = std::chrono::steady_clock::now() - start;
  });
  started.wait();
  const bool interrupted = InterruptingSignal::interrupt(waiter.native_handle(), tid, testing::Blocked::Poll);
  waiter.join();
  ASSERT_TRUE(interrupted);
  ASSERT_TRUE(ready) << "poll gave up with error " << ready.error().code;
  EXPECT_EQ(*ready, 0);
  EXPECT_GE(waited, kLimit);
}

TEST(Duplicate, IsASecondCloseOnExecDescriptorOfTheSameFile) {
  testing::TempDir dir("ravlin-os");
  const auto file = open(dir.write("f", "abc").c_str(), O_RDONLY);
  ASSERT_TRUE(file);
  auto copy = duplicate(file->get());
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->get(), file->get());
  EXPECT_NE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC, 0);
  char first = 0;
  ASSERT_EQ(read(file->get(), &first, 1), 1u);
  char second = 0;
  ASSERT_EQ(read(copy->get(), &second, 1), 1u);  // one file position for both
  EXPECT_EQ(std::string() + first + second, "ab");
}

}  // namespace
}  // namespace ravlin::os
