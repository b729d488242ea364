#include "tovik/ctx/ctx.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/wait.hpp"

namespace ravlin::tovik::ctx {
namespace {

using namespace std::chrono_literals;

// Input that counts its reads and fails if it is read at all when told to.
class CountingInput final : public InputStream {
 public:
  explicit CountingInput(std::string data, int* reads) : inner_(std::move(data)), reads_(reads) {}
  Result<std::size_t> read(std::span<char> buf) override {
    ++*reads_;
    return inner_.read(buf);
  }

 private:
  MemoryInput inner_;
  int* reads_;
};

class FailingOutput final : public OutputStream {
 public:
  Result<std::size_t> write(std::string_view) override { return std::unexpected(ctx::io_error(EPIPE)); }
  Result<void> flush() override { return std::unexpected(ctx::io_error(EIO)); }
};

std::string read_all_stdin() {
  std::string out;
  char buf[4];
  for (;;) {
    auto n = CtxStdin{}.read(buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

TEST(CommandContext, WithoutContextEveryAccessorHasItsNeutralAnswer) {
  ASSERT_EQ(scope_depth(), 0u);
  EXPECT_EQ(cwd(), std::filesystem::path("."));
  EXPECT_EQ(resolve(std::filesystem::path("src/a.nix")), std::filesystem::path("./src/a.nix"));
  EXPECT_EQ(resolve("/etc/x"), std::filesystem::path("/etc/x"));
  EXPECT_FALSE(is_cancelled());
  EXPECT_FALSE(stdin_is_search_input());
  char buf[8];
  EXPECT_EQ(CtxStdin{}.read(buf), 0u);
  EXPECT_EQ(CtxStdout{}.write("0123456789"), 10u);
  EXPECT_EQ(CtxStderr{}.write("0123456789"), 10u);
  EXPECT_TRUE(CtxStdout{}.flush().has_value());
  EXPECT_TRUE(CtxStderr{}.flush().has_value());
}

TEST(CommandContext, ScopeRoutesStreamsAndReleasesThemWhenItEnds) {
  auto out = std::make_shared<SharedBuffer>();
  auto err = std::make_shared<SharedBuffer>();
  ScopeIo io;
  io.cwd = "/repo/root";
  io.stdin = std::make_unique<MemoryInput>("input bytes");
  io.stdout = std::make_unique<SharedBufferOutput>(out);
  io.stderr = std::make_unique<SharedBufferOutput>(err);
  io.stdin_is_search_input = true;
  io.vars["X"] = "1";

  const int status = scope(std::move(io), [&] {
    EXPECT_EQ(scope_depth(), 1u);
    EXPECT_EQ(cwd(), std::filesystem::path("/repo/root"));
    EXPECT_EQ(resolve(std::filesystem::path("a/b")), std::filesystem::path("/repo/root/a/b"));
    EXPECT_EQ(resolve(std::filesystem::path("/abs")), std::filesystem::path("/abs"));
    EXPECT_TRUE(stdin_is_search_input());
    EXPECT_FALSE(is_cancelled());
    EXPECT_EQ(read_all_stdin(), "input bytes");
    EXPECT_EQ(CtxStdout{}.write("result\n"), 7u);
    EXPECT_EQ(CtxStderr{}.write("rg: oops\n"), 9u);
    EXPECT_EQ(out.use_count(), 2);
    return 7;
  });
  EXPECT_EQ(status, 7);
  EXPECT_EQ(out->contents(), "result\n");
  EXPECT_EQ(err->contents(), "rg: oops\n");
  // The context and its streams are gone: the caller holds the only references.
  EXPECT_EQ(out.use_count(), 1);
  EXPECT_EQ(err.use_count(), 1);
  EXPECT_EQ(scope_depth(), 0u);
  EXPECT_EQ(cwd(), std::filesystem::path("."));
}

TEST(CommandContext, StreamErrorsArePassedUp) {
  ScopeIo io;
  io.stdout = std::make_unique<FailingOutput>();
  io.stderr = std::make_unique<FailingOutput>();
  auto guard = install(std::move(io));
  auto w = CtxStdout{}.write("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(ctx::os_code(w.error()), EPIPE);
  auto f = CtxStderr{}.flush();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(ctx::os_code(f.error()), EIO);
}

TEST(CommandContext, ReadAfterCancelReturnsEndWithoutTouchingInput) {
  int reads = 0;
  ScopeIo io;
  io.stdin = std::make_unique<CountingInput>("data", &reads);
  std::stop_source stop;
  stop.request_stop();
  io.cancel = stop.get_token();
  auto guard = install(std::move(io));
  EXPECT_TRUE(is_cancelled());
  char buf[8];
  EXPECT_EQ(CtxStdin{}.read(buf), 0u);
  EXPECT_EQ(reads, 0);
}

TEST(CommandContext, WaitingReadReadsFromTheStreamNotTheDescriptor) {
  Pipe pipe;
  ASSERT_EQ(::write(pipe.w, "fd", 2), 2);
  ScopeIo io;
  io.stdin_fd = pipe.r;
  io.stdin = std::make_unique<MemoryInput>("stream");
  auto guard = install(std::move(io));
  char buf[16];
  auto n = CtxStdin{}.read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "stream");
}

// A cancel from another thread, set while the read waits for input, ends the
// read as the end of the input, though no input came and the input stays
// open: the read looks at the cancel between its waits.
TEST(CommandContext, CancelFromAnotherThreadEndsAWaitingRead) {
  Pipe pipe;
  std::stop_source cancel;
  ScopeIo io;
  io.stdin_fd = pipe.r;
  io.stdin = std::make_unique<FdInput>(pipe.r);
  io.cancel = cancel.get_token();
  auto guard = install(std::move(io));

  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  const pid_t reader = ravlin::testing::current_thread_id();
  std::thread canceller([&] {
    // Set while the read waits for input, not before it began.
    EXPECT_TRUE(ravlin::testing::wait_until_blocked(reader, ravlin::testing::Blocked::Poll));
    cancel.request_stop();
    std::unique_lock lock(mu);
    // A read that never looks at the cancel ends with this input instead
    // (the limit only keeps it from hanging the test).
    if (!cv.wait_for(lock, 60s, [&] { return returned; })) {
      EXPECT_EQ(::write(pipe.w, "late", 4), 4);
    }
  });
  char buf[8];
  auto n = CtxStdin{}.read(buf);
  {
    std::lock_guard lock(mu);
    returned = true;
  }
  cv.notify_all();
  canceller.join();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST(CommandContext, NestedScopesRestoreLastInFirstOut) {
  ScopeIo outer;
  outer.cwd = "/outer";
  auto outer_guard = install(std::move(outer));
  {
    ScopeIo inner;
    inner.cwd = "/inner";
    std::stop_source stop;
    stop.request_stop();
    inner.cancel = stop.get_token();
    auto inner_guard = install(std::move(inner));
    EXPECT_EQ(scope_depth(), 2u);
    EXPECT_EQ(cwd(), std::filesystem::path("/inner"));
    EXPECT_TRUE(is_cancelled());
  }
  EXPECT_EQ(scope_depth(), 1u);
  EXPECT_EQ(cwd(), std::filesystem::path("/outer"));
  EXPECT_FALSE(is_cancelled());
  outer_guard.release();
  EXPECT_EQ(scope_depth(), 0u);
  EXPECT_EQ(cwd(), std::filesystem::path("."));
  outer_guard.release();  // a second release does nothing
  EXPECT_EQ(scope_depth(), 0u);
}

TEST(CommandContext, ScopeIsRestoredWhenTheBodyThrows) {
  ScopeIo io;
  io.cwd = "/x";
  EXPECT_THROW(scope(std::move(io), []() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(scope_depth(), 0u);
  EXPECT_EQ(cwd(), std::filesystem::path("."));
}

TEST(CommandContext, ContextIsInvisibleToOtherThreadsAndDepthNeverGoesBelowZero) {
  // Runs on a thread of its own so the context left installed there goes with it.
  std::thread owner([] {
    ScopeIo io;
    io.cwd = "/mine";
    auto guard = install(std::move(io));
    std::filesystem::path seen;
    std::uint32_t depth_after = 99;
    std::thread other([&, g = std::move(guard)]() mutable {
      seen = cwd();
      // Released on a thread whose depth is 0: it stays 0.
      g.release();
      depth_after = scope_depth();
    });
    other.join();
    EXPECT_EQ(seen, std::filesystem::path("."));
    EXPECT_EQ(depth_after, 0u);
    // The owner still holds its own context and depth.
    EXPECT_EQ(cwd(), std::filesystem::path("/mine"));
    EXPECT_EQ(scope_depth(), 1u);
  });
  owner.join();
  EXPECT_EQ(cwd(), std::filesystem::path("."));
}

}  // namespace
}  // namespace ravlin::tovik::ctx
