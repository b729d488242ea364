/*
 * Checks the log file writer that open_log_file returns, on real files and FIFOs in a temporary
 * folder. Lines enter through push and reach the file from another thread, so a test calls flush
 * or stop before it reads the file back. The FIFO tests hold back the reading end to stall that
 * thread, which makes a full queue and a waiting stop repeatable. Each FIFO has to be drained
 * again before the test can end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <future>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "logging/file_writer.hpp"
#include "logging/subscriber.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::logging {
namespace {

TEST(FileWriter, AppendsAndNeverTruncates) {
  testing::TempDir dir;
  const auto path = dir / "log.txt";
  testing::write_file(path, "earlier\n", 0600);
  {
    auto w = open_log_file(path);
    ASSERT_TRUE(w);
    FileGuard guard(*w);
  }
  // Read after the block, when the guard and the writer are gone, so a truncation at opening or at
  // closing would both show here.
  EXPECT_EQ(testing::read_file(path), "earlier\n");
}

TEST(FileWriter, CreatesPrivateFile) {
  testing::TempDir dir;
  const auto path = dir / "new.log";
  auto w = open_log_file(path);
  ASSERT_TRUE(w);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask takes off the file type bits that st_mode also carries, leaving the permissions
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileWriter, DirectoryPathFails) {
  testing::TempDir dir;
  auto w = open_log_file(dir.path());
  ASSERT_FALSE(w);
  // The failure comes from opening, before any line is pushed; 21 is EISDIR.
  EXPECT_EQ(w.error().message(), "Is a directory (os error 21)");
}

TEST(FileWriter, FullQueueDropsNewLinesInsteadOfBlocking) {
  testing::TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that never reads: the writer thread blocks once the pipe is full.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // The reading end is opened first: opening a FIFO for writing alone would otherwise wait for a
  // reader, or fail when it is non-blocking.
  auto w = open_log_file(fifo, 100);
  ASSERT_TRUE(w);
  const std::string line(1024, 'x');
  // Each line is 1025 bytes, so 2000 of them make 2,050,000 bytes. The 100 queued lines hold
  // 102,500 bytes and the pipe only a little more, so most pushes find the queue full.
  for (int i = 0; i < 2000; ++i) (*w)->push(line + "\n");
  EXPECT_GT((*w)->dropped(), 0u);
  // Drain so that the writer can finish.
  std::jthread drain([reader] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(reader, buf, sizeof buf);
      // Zero means that no writing end is open any more; an empty pipe with a writer still there
      // gives EAGAIN instead and leads to the poll below.
      if (n == 0) break;
      if (n < 0 && errno != EAGAIN) break;
      if (n < 0) {
        pollfd p{reader, POLLIN, 0};
        (void)::poll(&p, 1, -1);  // data, or the writer's end
      }
    }
  });
  (*w)->stop();
  // The drain loop ends only at end of file, so the writer has to be let go before the join, which
  // could otherwise wait forever.
  w->reset();
  drain.join();
  ::close(reader);
}

TEST(FileWriter, FlushWaitsForQueuedLinesAndStopEndsWriting) {
  testing::TempDir dir;
  const auto path = dir / "log.txt";
  auto w = open_log_file(path);
  ASSERT_TRUE(w);
  for (int i = 0; i < 1000; ++i) (*w)->push("line " + std::to_string(i) + "\n");
  (*w)->flush();
  const std::string text = testing::read_file(path);
  // All 1000 lines are there as soon as flush returns, without a sleep or a retry.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000);
  (*w)->stop();
  (*w)->push("late\n");
  EXPECT_EQ(testing::read_file(path), text);
  // The late line is the only one counted: it was refused after stop, and none of the 1000 before
  // it was dropped.
  EXPECT_EQ((*w)->dropped(), 1u);
}

TEST(FileWriter, ARemovedOrRenamedFileIsOpenedAgain) {
  testing::TempDir dir;
  const auto path = dir / "log.txt";
  // Checked before every write here; the program checks once a second.
  auto w = open_log_file(path, kFileQueueCapacity, std::chrono::milliseconds(0));
  ASSERT_TRUE(w);
  (*w)->push("first\n");
  (*w)->flush();
  // A rename keeps the open descriptor on the same file, so without a new open "second" would land
  // in log.txt.1. The flush before it makes sure "first" is written under the old name.
  std::filesystem::rename(path, dir / "log.txt.1");  // rotated away
  (*w)->push("second\n");
  (*w)->flush();
  std::filesystem::remove(path);  // cleared by hand
  (*w)->push("third\n");
  (*w)->flush();
  EXPECT_EQ(testing::read_file(dir / "log.txt.1"), "first\n");
  // "second" went away with the removed file, so the file made anew holds "third" alone.
  EXPECT_EQ(testing::read_file(path), "third\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileWriter, EveryConcurrentStopReturnsOnlyOnceTheQueueIsWritten) {
  testing::TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that does not read yet: the writer blocks on the full pipe.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto w = open_log_file(fifo, 10'000);
  ASSERT_TRUE(w);
  const std::string line(1000, 'x');
  for (int i = 0; i < 2000; ++i) (*w)->push(line + "\n");
  // The final byte count is exact, so no line may be dropped; a queue of 10,000 has room for all
  // 2000.
  ASSERT_EQ((*w)->dropped(), 0u);
  auto first = std::async(std::launch::async, [&] { (*w)->stop(); });
  auto second = std::async(std::launch::async, [&] { (*w)->stop(); });
  // Nothing is drained yet, so neither may have returned.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  std::size_t got = 0;
  char buf[65536];
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The time limit turns a lost line into a failed count instead of an endless loop.
  while (got < 2000u * 1001u && std::chrono::steady_clock::now() < limit) {
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) got += static_cast<std::size_t>(n);
    // The descriptor does not block: an empty pipe gives -1, and the loop just tries again.
    if (n <= 0) std::this_thread::yield();
  }
  first.get();
  second.get();
  EXPECT_EQ(got, 2000u * 1001u);  // both returned with every line written
  ::close(reader);
}

}  // namespace
}  // namespace ravlin::logging
