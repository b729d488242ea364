/*
 * Checks the os wrappers against an independent witness: the kernel's own flags, a child process,
 * the standard library, or programs such as touch and stat. Most socket and pipe tests go through
 * Sockets, which makes descriptors with the wrappers, keeps them alive and hands out plain numbers
 * to test with. Where a wrapper must prevent something, such as inheritance or SIGPIPE, the test
 * first or also provokes it with the plain system call, so that a blind check cannot pass. Tests
 * that change the state of the thread, such as its signal mask or name, put it back at the end,
 * because later tests run in the same process.
 */
#include "os/sys.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "os/descriptor.hpp"
#include "os/files.hpp"
#include "os/processes.hpp"
#include "os/sockets.hpp"
#include "process/process.hpp"
#include "testing/temp_dir.hpp"
#include "utils/text.hpp"

namespace ravlin::os {
namespace {

namespace fs = std::filesystem;

// What the probe program reports for each descriptor number: "open" when it
// inherited it, "closed" when it did not.
std::map<int, std::string> inherited_by_a_child(const std::vector<int>& fds) {
  std::vector<std::string> args;
  for (const int fd : fds) args.push_back(std::to_string(fd));
  // The probe takes the numbers as arguments and answers with pairs of number and state, which the
  // loop below reads, for example "7 closed".
  const auto ran = process::run(process::Command((fs::path(RAVLIN_BINARY_DIR) / "tests/os/fd_probe").string(), args));
  EXPECT_TRUE(ran && ran->status.success());
  std::map<int, std::string> seen;
  // An empty map makes the callers' seen.at() throw, so a probe that did not run cannot pass for
  // closed descriptors.
  if (!ran) return seen;
  std::istringstream lines(ran->stdout_text);
  int fd = -1;
  std::string state;
  while (lines >> fd >> state) seen[fd] = state;
  return seen;
}

// Needs an open descriptor: fcntl gives -1 for a bad one, and in -1 the O_NONBLOCK bit is set too.
bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A listening Unix socket in a temporary folder, with the wrappers' sockets
// around it.
struct Sockets {
  // Must stay the first member: address is built from it, and members are destroyed in reverse
  // order, so the descriptors go before the folder does.
  testing::TempDir dir{"ravlin-os"};
  sockaddr_un address = *local_address((dir / "s").string());
  std::vector<Descriptor> owned;

  // Takes ownership and returns the bare number, which stays usable as long as this Sockets lives;
  // growth of the vector moves the Descriptor objects, not the numbers. A failed call is recorded
  // as a test failure and gives -1, so the test goes on to its other checks.
  int keep(Result<Descriptor> made) {
    EXPECT_TRUE(made) << std::strerror(made ? 0 : made.error().code);
    if (!made) return -1;
    owned.push_back(std::move(*made));
    return owned.back().get();
  }
  // Can be called once per Sockets: a second bind to the same path would fail with EADDRINUSE. It
  // must also come before client(), which connects to that path.
  int listener(IoMode mode) {
    const int fd = keep(open_socket(AF_UNIX, SOCK_STREAM, 0, mode));
    EXPECT_TRUE(bind(fd, address));
    // The backlog lets several clients connect before anything is accepted, which these
    // single-threaded tests rely on.
    EXPECT_TRUE(listen(fd, 4));
    return fd;
  }
  // Connecting to a Unix stream socket finishes once the connection is queued at the listener, so
  // one thread can connect first and accept afterwards without blocking itself.
  int client() {
    const int fd = keep(open_socket(AF_UNIX, SOCK_STREAM, 0));
    EXPECT_TRUE(connect(fd, address));
    return fd;
  }
  // Both ends of a pipe, kept.
  std::pair<int, int> pipe(IoMode mode = IoMode::Blocking) {
    auto made = open_pipe(mode);
    EXPECT_TRUE(made);
    if (!made) return {-1, -1};
    // The numbers are read before the moves below, because a moved-from Descriptor can no longer
    // be asked for them.
    const int ends[2] = {made->read.get(), made->write.get()};
    owned.push_back(std::move(made->read));
    owned.push_back(std::move(made->write));
    return {ends[0], ends[1]};
  }
};

// Makes one descriptor with each wrapper, then starts a child and asks it which numbers it holds.
// All of them have to exist before the child starts, or "closed" would say nothing about
// inheritance.
TEST(Descriptors, AChildStartedAfterTheWrappersDoesNotHoldWhatTheyMade) {
  Sockets sockets;
  const auto blocking_pipe = sockets.pipe();
  const auto nonblocking_pipe = sockets.pipe(IoMode::NonBlocking);
  const int listener = sockets.listener(IoMode::NonBlocking);
  const int client = sockets.client();
  const int accepted = sockets.keep(accept_connection(listener));
  const int signal_fd = sockets.keep(open_signal_descriptor(signal_set({SIGUSR2})));
  testing::TempDir dir("ravlin-os");
  // The flags passed here do not include O_CLOEXEC, so the wrapper has to add it by itself for the
  // child to see the file closed.
  const int file = sockets.keep(open(dir.write("f", "x").c_str(), O_RDONLY));
  const int copy = sockets.keep(duplicate(file));
  // A plain pipe is inherited: the probe sees what a child holds.
  int plain[2];
  // Called without flags, so both ends stay open across exec. ASSERT stops the test here if it
  // fails, before the unset numbers in plain are given an owner.
  ASSERT_EQ(::pipe(plain), 0);
  sockets.owned.emplace_back(plain[0]);
  sockets.owned.emplace_back(plain[1]);

  const std::vector<int> made = {blocking_pipe.first,
                                 blocking_pipe.second,
                                 nonblocking_pipe.first,
                                 nonblocking_pipe.second,
                                 listener,
                                 client,
                                 accepted,
                                 signal_fd,
                                 file,
                                 copy};
  std::vector<int> asked = made;
  asked.push_back(plain[0]);
  const auto seen = inherited_by_a_child(asked);
  // at() throws for a number the probe did not report, so a missing answer fails as well as a
  // wrong one.
  for (const int fd : made) EXPECT_EQ(seen.at(fd), "closed") << "descriptor " << fd;
  EXPECT_EQ(seen.at(plain[0]), "open");
}

// Compares the O_NONBLOCK flag of each descriptor with the mode asked for. The listener is
// non-blocking on purpose, to show that an accepted connection takes its mode from the accept call
// and not from the listener.
TEST(Descriptors, BlockOnlyWhereAskedWhateverTheListener) {
  Sockets sockets;
  const auto blocking_ends = sockets.pipe();
  const auto nonblocking_ends = sockets.pipe(IoMode::NonBlocking);
  const int listener = sockets.listener(IoMode::NonBlocking);
  // Two connections are queued for the two accepts below; with fewer, a non-blocking listener
  // would refuse the second accept, and with more, the later check for an empty queue would fail.
  sockets.client();
  sockets.client();
  const int accepted = sockets.keep(accept_connection(listener));
  const int accepted_nonblocking = sockets.keep(accept_connection(listener, IoMode::NonBlocking));
  const struct Case {
    const char* what;
    int fd;
    bool nonblocking;
  } cases[] = {
      {"pipe, read end", blocking_ends.first, false},
      {"pipe, write end", blocking_ends.second, false},
      {"non-blocking pipe, read end", nonblocking_ends.first, true},
      {"non-blocking pipe, write end", nonblocking_ends.second, true},
      {"non-blocking listener", listener, true},
      {"connection it accepted", accepted, false},
      {"connection accepted non-blocking", accepted_nonblocking, true},
      {"socket", sockets.keep(open_socket(AF_UNIX, SOCK_DGRAM, 0)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(nonblocking(c.fd), c.nonblocking) << c.what;
  // Nothing more is waiting: the listener says so at once.
  const auto none = accept_connection(listener);
  // EAGAIN rather than a wait proves that the listener itself is still non-blocking after the two
  // accepts.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Errno(EAGAIN));

  // A mode set afterwards is the mode asked for, whatever the descriptor's.
  ASSERT_TRUE(set_io_mode(blocking_ends.first, IoMode::NonBlocking));
  EXPECT_TRUE(nonblocking(blocking_ends.first));
  // The other direction matters too: the flag has to be cleared as well as set, so each pipe end
  // is switched to the opposite of how it was made.
  ASSERT_TRUE(set_io_mode(nonblocking_ends.first, IoMode::Blocking));
  EXPECT_FALSE(nonblocking(nonblocking_ends.first));
}

// SIGPIPE at its default action but blocked in this thread, so a SIGPIPE
// raised by a write stays pending where the test can see it (and take it).
class SigpipeWatch {
 public:
  // Sets the default action first, because POSIX leaves open whether a blocked signal that is
  // ignored stays pending. Both the old action and the old mask are saved for the destructor.
  SigpipeWatch() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGPIPE, &fallback, &saved_action_);
    sigset_t pipe_only = only_sigpipe();
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_mask_);
  }
  // The order matters: a SIGPIPE still pending when the mask is restored would be delivered under
  // the default action and end the process, so it is taken first. The old action comes back last.
  ~SigpipeWatch() {
    (void)raised();
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    ::sigaction(SIGPIPE, &saved_action_, nullptr);
  }
  // Whether a SIGPIPE was raised since the last call (it is taken).
  bool raised() {
    // A write to a closed peer raises SIGPIPE in the writing thread before the call returns, so
    // looking at the pending set right after the write is enough and no waiting is needed.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) != 1) return false;
    const sigset_t pipe_only = only_sigpipe();
    // A zero timeout makes sigtimedwait take the pending signal and return at once. Taking it is
    // what makes the next call answer false.
    const timespec now{0, 0};
    (void)::sigtimedwait(&pipe_only, nullptr, &now);
    return true;
  }

 private:
  static sigset_t only_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
  }
  struct sigaction saved_action_ {};
  sigset_t saved_mask_{};
};

TEST(Send, APeerThatClosedGivesEpipeAndNoSigpipeWithoutTheProcessWideIgnore) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Owns one end only; the other is closed by hand just below, which makes each later write to
  // this one fail with EPIPE.
  const Descriptor mine(pair[0]);
  ::close(pair[1]);
  SigpipeWatch watch;

  // A plain send raises it: the watch sees what the wrappers must avoid.
  EXPECT_EQ(::send(mine.get(), "x", 1, 0), -1);
  EXPECT_EQ(errno, EPIPE);
  // This also clears the pending signal, so the checks after the wrappers' calls cannot see the
  // one raised by the plain send.
  EXPECT_TRUE(watch.raised());

  const auto one = send(mine.get(), "x", 1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), Errno(EPIPE));
  EXPECT_FALSE(watch.raised());

  // The same broken socket serves again, since EPIPE lasts once the peer is gone. send_all is
  // checked apart from send because it has to suppress the signal on its own path too.
  const auto sent = send_all(mine.get(), "a line\n");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), Errno(EPIPE));
  EXPECT_FALSE(watch.raised());
}

// Pads the nanoseconds to nine digits to match stat's "%.9Y": 5 ns after second 1700000000 gives
// "1700000000.000000005", not "1700000000.5".
std::string shown_time(const timespec& t) { return fmt::format("{}.{:09}", t.tv_sec, t.tv_nsec); }

TEST(FileTimes, AgreeWithTheStatProgram) {
  testing::TempDir dir("ravlin-os");
  const fs::path file = dir.write("file", "x");
  // A time with nine different decimals shows up rounding or truncation anywhere on the way. The
  // file system of the temporary folder has to keep nanoseconds for this.
  auto touched = process::run(process::Command("touch", {"-d", "@1700000000.123456789", file.string()}));
  ASSERT_TRUE(touched && touched->status.success());
  // Runs stat with one format and drops the newline it prints. A failed run gives an empty string,
  // which then fails the comparison as well.
  auto stat_says = [&](const char* format) {
    const auto ran = process::run(process::Command("stat", {"-c", format, file.string()}));
    EXPECT_TRUE(ran && ran->status.success());
    return ran ? std::string(utils::trim_unicode(ran->stdout_text)) : std::string();
  };
  const auto found = lstat(file.c_str());
  ASSERT_TRUE(found);
  const struct stat& st = *found;
  EXPECT_EQ(shown_time(modification_time(st)), "1700000000.123456789");
  EXPECT_EQ(shown_time(modification_time(st)), stat_says("%.9Y"));
  EXPECT_EQ(std::to_string(modification_time(st).tv_sec), stat_says("%Y"));
  // The kernel sets the status change time itself and touch cannot choose it, so stat's answer is
  // the only value to compare with.
  EXPECT_EQ(shown_time(status_change_time(st)), stat_says("%.9Z"));
}

TEST(Signals, ADescriptorTakesEachBlockedSignalOnce) {
  const sigset_t usr1 = signal_set({SIGUSR1});
  sigset_t saved;
  // Blocking comes before the raise below: an unblocked SIGUSR1 would take its default action and
  // end the process instead of waiting for the descriptor.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &saved), 0);
  const auto fd = open_signal_descriptor(usr1);
  ASSERT_TRUE(fd);
  pollfd readable{fd->get(), POLLIN, 0};
  // The signal taken, nothing when none is pending, -1 for an error.
  const auto taken = [&] {
    const auto sig = take_signal(fd->get());
    // Folds the two layers of the result into one value: a failed call becomes -1, which is no
    // signal number, so it cannot be mistaken for "nothing pending".
    return sig ? *sig : std::optional<int>(-1);
  };

  EXPECT_EQ(poll({&readable, 1}, 0), 0);
  EXPECT_EQ(taken(), std::nullopt);

  // raise() sends to the calling thread, where the signal is blocked, so it stays pending and the
  // descriptor turns readable at once. That is why the poll below needs no timeout.
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_EQ(poll({&readable, 1}, 0), 1);
  EXPECT_EQ(taken(), SIGUSR1);
  sigset_t pending;
  sigpending(&pending);
  // Reading from the descriptor consumes the signal; if it were still pending here, unblocking
  // would deliver it a second time.
  EXPECT_NE(sigismember(&pending, SIGUSR1), 1);
  EXPECT_EQ(taken(), std::nullopt);

  // Whatever the checks found, nothing is left to end the process once the
  // signal is unblocked.
  const timespec now{0, 0};
  // sigtimedwait returns the signal number while one is pending and -1 when none is, so the loop
  // ends as soon as the queue is empty.
  while (::sigtimedwait(&usr1, nullptr, &now) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

TEST(Signals, Abbreviations) {
  // 0 and 4096 are not signals; for such numbers the answer is an empty string instead of an
  // error.
  const std::vector<std::pair<int, std::string>> cases = {{SIGKILL, "KILL"}, {SIGTERM, "TERM"}, {SIGINT, "INT"},
                                                          {SIGPIPE, "PIPE"}, {0, ""},           {4096, ""}};
  for (const auto& [signal, name] : cases) EXPECT_EQ(signal_abbreviation(signal), name) << signal;
}

TEST(ThreadNames, CutToWhatTheSystemKeeps) {
  // The test renames the very thread that runs the tests, so the old name is kept and put back in
  // the last line.
  char saved[64] = {};
  ASSERT_EQ(::pthread_getname_np(::pthread_self(), saved, sizeof saved), 0);
  char shown[64] = {};
  const std::string long_name = "a-thread-name-of-thirty-bytes!";
  EXPECT_TRUE(name_current_thread(long_name));
  ASSERT_EQ(::pthread_getname_np(::pthread_self(), shown, sizeof shown), 0);
  // Of the 30 bytes the first 15 remain, "a-thread-name-o". pthread_setname_np refuses a longer
  // name with ERANGE instead of cutting it, so the wrapper has to cut.
  EXPECT_EQ(std::string(shown), long_name.substr(0, thread_name_limit()));
  EXPECT_EQ(current_thread_name(), std::string(shown));
  EXPECT_EQ(thread_name_limit(), 15u);  // Linux keeps 15 bytes and the terminator
  EXPECT_TRUE(name_current_thread("short"));
  ASSERT_EQ(::pthread_getname_np(::pthread_self(), shown, sizeof shown), 0);
  EXPECT_EQ(std::string(shown), "short");
  EXPECT_EQ(current_thread_name(), "short");
  (void)name_current_thread(saved);
}

TEST(Renames, ExchangeSwapsTwoPathsAndExclusiveNeverReplaces) {
  testing::TempDir dir("ravlin-os");
  const fs::path a = dir.write("a", "first");
  const fs::path b = dir.write("b", "second");
  ASSERT_TRUE(rename_exchange(a.c_str(), b.c_str()));
  EXPECT_EQ(dir.read("a"), "second");
  EXPECT_EQ(dir.read("b"), "first");
  // An exchange needs both paths to exist. The failure also must not move "a", which the checks
  // further down still read as "second".
  EXPECT_EQ(rename_exchange(a.c_str(), (dir / "missing").c_str()), failure(ENOENT));

  // Unlike a plain rename, which would silently replace "b", this one fails, and the two reads
  // after it show that neither file changed.
  EXPECT_EQ(rename_exclusive(a.c_str(), b.c_str()), failure(EEXIST));
  EXPECT_EQ(dir.read("a"), "second");
  EXPECT_EQ(dir.read("b"), "first");
  ASSERT_TRUE(rename_exclusive(a.c_str(), (dir / "c").c_str()));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(dir.read("c"), "second");
}

TEST(Bytes, FindLastByte) {
  const std::string text = "a/b/c";
  // The size limits the search, not the text: with size 3 only "a/b" is searched, so the slash at
  // index 3 is not found and the answer is 1. Size 0 finds nothing even for a byte that is there.
  const struct Case {
    std::size_t size;
    char byte;
    std::ptrdiff_t at;  // -1: none
  } cases[] = {{5, '/', 3}, {3, '/', 1}, {1, '/', -1}, {0, 'a', -1}, {5, 'a', 0}, {5, 'c', 4}, {5, 'x', -1}};
  for (const auto& c : cases) {
    const void* found = find_last_byte(text.data(), c.byte, c.size);
    const std::ptrdiff_t at = found == nullptr ? -1 : static_cast<const char*>(found) - text.data();
    EXPECT_EQ(at, c.at) << c.byte << " in the first " << c.size << " bytes";
  }
}

// The kernel hands out at most 32 MiB a call: a larger buffer is filled to
// its last block, and no two fills are alike.
TEST(Random, FillsEveryBlockOfABufferLargerThanOneCallGives) {
  constexpr std::size_t kBlock = 4096;
  // 33 MiB and three blocks make 34615296 bytes, more than one call gives, and exactly 8451 blocks
  // of 4096, so the loop below never reads past the end.
  std::vector<unsigned char> bytes((std::size_t{33} << 20) + 3 * kBlock, 0);
  ASSERT_TRUE(fill_random(bytes.data(), bytes.size()));
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
    const auto* block = bytes.data() + at;
    // A random block of 4096 zero bytes is practically impossible, so one that is all zero was not
    // filled.
    ASSERT_FALSE(std::all_of(block, block + kBlock, [](unsigned char b) { return b == 0; }))
        << "the block at " << at << " was left as it was";
  }
  std::vector<unsigned char> a(32), b(32);
  ASSERT_TRUE(fill_random(a.data(), a.size()));
  ASSERT_TRUE(fill_random(b.data(), b.size()));
  EXPECT_NE(a, b);
  // An empty request succeeds even with a null pointer.
  EXPECT_TRUE(fill_random(nullptr, 0));
}

// Entries read in bulk are the folder's entries (as the standard library
// lists them), with the types the file system gives; a buffer too small for
// them all takes several reads.
TEST(Directories, RecordsReadInBulkAreTheFoldersEntries) {
  testing::TempDir dir("ravlin-os");
  std::map<std::string, unsigned char> expected;
  for (int i = 0; i < 40; ++i) {
    // The names grow from 8 to 47 characters, so the records differ in length and a reader that
    // assumed a fixed step would go astray.
    const std::string name = fmt::format("file-{:02}-{}", i, std::string(static_cast<std::size_t>(i), 'x'));
    dir.write(name, "");
    expected[name] = DT_REG;
  }
  fs::create_directory(dir.path() / "sub");
  expected["sub"] = DT_DIR;
  // The link points to a regular file, so a listing that followed links would report DT_REG
  // instead of DT_LNK.
  fs::create_symlink("file-00-", dir.path() / "link");
  expected["link"] = DT_LNK;
  std::map<std::string, unsigned char> peer;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const auto name = entry.path().filename().string();
    // The link is tested first because is_directory() follows links and would describe the target.
    peer[name] = entry.is_symlink() ? DT_LNK : entry.is_directory() ? DT_DIR : DT_REG;
  }
  ASSERT_EQ(peer, expected);

  const auto folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder);
  // Large enough for the longest single record but not for the folder: the 40 file names alone
  // take 40 * 8 + 780 = 1100 bytes.
  std::vector<char> buffer(512);
  std::map<std::string, unsigned char> listed;
  int reads = 0;
  for (;;) {
    const auto n = read_directory_records(folder->get(), buffer.data(), buffer.size());
    ASSERT_TRUE(n);
    // Zero bytes mean the end of the folder; an error has already stopped the test above.
    if (*n == 0) break;
    ++reads;
    for (std::size_t offset = 0; offset < *n;) {
      const DirectoryRecord record = directory_record_at(buffer.data(), offset);
      // Each record has to lead further into the buffer, otherwise this loop would never end.
      ASSERT_GT(record.next, offset);
      offset = record.next;
      const std::string name = record.name;
      if (name == "." || name == "..") continue;
      EXPECT_TRUE(listed.emplace(name, record.type).second) << name << " listed twice";
    }
  }
  EXPECT_EQ(listed, expected);
  EXPECT_GT(reads, 1);

  // The entry by entry listing gives the same, with "." and "..".
  auto stream = Directory::open(dir.path().c_str());
  ASSERT_TRUE(stream);
  std::map<std::string, unsigned char> streamed;
  // The loop stops at the end of the folder and also on an error; the comparison below then fails
  // for the entries that were not reached.
  for (auto entry = stream->next(); entry && *entry; entry = stream->next()) {
    const std::string name = (*entry)->name;
    if (name != "." && name != "..") streamed.emplace(name, (*entry)->type);
  }
  EXPECT_EQ(streamed, expected);
  // "sub" is looked up relative to the stream's own descriptor, so that descriptor has to be open
  // and refer to the folder.
  EXPECT_TRUE(fstatat(stream->descriptor(), "sub", AT_SYMLINK_NOFOLLOW));

  // Not a directory: the system's error.
  const auto file = open((dir.path() / "file-00-").c_str(), O_RDONLY);
  ASSERT_TRUE(file);
  EXPECT_EQ(read_directory_records(file->get(), buffer.data(), buffer.size()), failure(ENOTDIR));
  EXPECT_EQ(Directory::open((dir.path() / "file-00-").c_str()).error(), Errno(ENOTDIR));
}

TEST(DebuggingDeathTest, AProcessClosedToDebuggersIsNoLongerDumpable) {
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
  // The statement runs in a child process, so the change does not stay with the test program. The
  // child exits with the dumpable flag itself: 0 is the value wanted, 1 means nothing changed and
  // 2 that the call failed.
  EXPECT_EXIT(
      {
        const auto closed = close_to_debuggers();
        std::_Exit(closed ? ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// A process descriptor of a running process of this test's.
Descriptor descriptor_of(pid_t pid) { return Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

TEST(ProcessDescriptors, NameTheProcessThatConnectedAndEachWriterAndTellWhenTheProcessEnds) {
  Sockets sockets;
  const int listener = sockets.listener(IoMode::Blocking);
  // Set on the listener before the client connects. The accepted socket is never asked itself, yet
  // the message received on it below has to carry a descriptor.
  ASSERT_TRUE(pass_process_descriptors(listener));
  const int client = sockets.client();
  const int accepted = sockets.keep(accept_connection(listener));

  // The peer that connected: this very process.
  const auto peer = peer_process_descriptor(accepted);
  ASSERT_TRUE(peer);
  const auto self = descriptor_of(::getpid());
  // The two descriptors were opened separately and have different numbers, so the comparison has
  // to go by the process behind them.
  EXPECT_EQ(same_process(peer->get(), self.get()), true);
  EXPECT_EQ(process_ended(peer->get()), false);

  // The writer of a message comes with it.
  ASSERT_EQ(::send(client, "x", 1, 0), 1);
  char byte = 0;
  iovec io{&byte, 1};
  // Aligned for cmsghdr because the CMSG macros read headers straight from these bytes. There is
  // room beyond the one descriptor expected, so a further control message does not push it out.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(64)];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ASSERT_EQ(recvmsg(accepted, message, MSG_CMSG_CLOEXEC), 1u);
  std::optional<Descriptor> writer;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    // Other control messages may come along and are passed over.
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != kProcessDescriptorMessage) continue;
    int fd = -1;
    // Copied byte by byte, since CMSG_DATA is not guaranteed to be aligned for an int. The
    // received number is a new descriptor of this process, hence the owner it gets next.
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    writer.emplace(fd);
  }
  ASSERT_TRUE(writer && writer->get() >= 0);
  EXPECT_EQ(same_process(writer->get(), peer->get()), true);

  // Another process is another, and has ended once it has (as a zombie
  // too), and after it was reaped.
  auto child = process::Child::spawn(process::Command("/bin/cat", {}), process::Stdio::Pipe, process::Stdio::Null,
                                     process::Stdio::Null);
  ASSERT_TRUE(child);
  const auto other = descriptor_of(child->pid());
  ASSERT_GE(other.get(), 0);
  EXPECT_EQ(same_process(other.get(), peer->get()), false);
  // cat waits for input on a pipe that the test holds open and never writes to, so it cannot have
  // ended by itself yet.
  EXPECT_EQ(process_ended(other.get()), false);
  child->kill(SIGKILL);
  // A process descriptor becomes readable when its process ends, before anybody waits for it. The
  // poll therefore returns while the child is still a zombie, the state the next check is about.
  pollfd ended{other.get(), POLLIN, 0};
  ASSERT_EQ(poll({&ended, 1}, 60'000), 1);
  EXPECT_EQ(process_ended(other.get()), true);
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(process_ended(other.get()), true);
  // The descriptor still stands for the reaped child, whereas its process number could by now be
  // given to another process.
  EXPECT_EQ(same_process(other.get(), peer->get()), false);
}

TEST(Executable, PathNamesThisProgram) {
  const auto path = executable_path();
  ASSERT_TRUE(path);
  // Resolves links in the build folder's path, since the system names the program by its real
  // path.
  EXPECT_EQ(fs::path(*path), fs::canonical(fs::path(RAVLIN_BINARY_DIR) / "tests/os/os_tests"));
}

}  // namespace
}  // namespace ravlin::os
