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

#include "process/process.hpp"
#include "testing/temp_dir.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace ravlin::os {
namespace {

namespace fs = std::filesystem;

// What the probe program reports for each descriptor number: "open" when it
// inherited it, "closed" when it did not.
std::map<int, std::string> inherited_by_a_child(const std::vector<int>& fds) {
  std::vector<std::string> args;
  for (const int fd : fds) args.push_back(std::to_string(fd));
  const auto ran = process::run(process::Command((fs::path(RAVLIN_BINARY_DIR) / "tests/os/fd_probe").string(), args));
  EXPECT_TRUE(ran && ran->status.success());
  std::map<int, std::string> seen;
  if (!ran) return seen;
  std::istringstream lines(ran->stdout_text);
  int fd = -1;
  std::string state;
  while (lines >> fd >> state) seen[fd] = state;
  return seen;
}

bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A listening Unix socket in a temporary folder, with the wrappers' sockets
// around it.
struct Sockets {
  testing::TempDir dir{"ravlin-os"};
  sockaddr_un address{};
  std::vector<utils::FileDescriptor> owned;

  Sockets() {
    address.sun_family = AF_UNIX;
    const std::string path = (dir / "s").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  }
  int keep(int fd) {
    EXPECT_GE(fd, 0) << std::strerror(errno);
    owned.emplace_back(fd);
    return fd;
  }
  int listener(IoMode mode) {
    const int fd = keep(open_socket(AF_UNIX, SOCK_STREAM, 0, mode));
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  }
  int client() {
    const int fd = keep(open_socket(AF_UNIX, SOCK_STREAM, 0));
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
  }
};

TEST(Descriptors, AChildStartedAfterTheWrappersDoesNotHoldWhatTheyMade) {
  Sockets sockets;
  int blocking_pipe[2];
  int nonblocking_pipe[2];
  ASSERT_EQ(open_pipe(blocking_pipe), 0);
  ASSERT_EQ(open_pipe(nonblocking_pipe, IoMode::NonBlocking), 0);
  for (const int fd : {blocking_pipe[0], blocking_pipe[1], nonblocking_pipe[0], nonblocking_pipe[1]}) sockets.keep(fd);
  const int listener = sockets.listener(IoMode::NonBlocking);
  const int client = sockets.client();
  const int accepted = sockets.keep(accept_connection(listener));
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR2);
  const int signal_fd = sockets.keep(open_signal_descriptor(signals));
  // A plain pipe is inherited: the probe sees what a child holds.
  int plain[2];
  ASSERT_EQ(::pipe(plain), 0);
  sockets.keep(plain[0]);
  sockets.keep(plain[1]);

  const std::vector<int> made = {blocking_pipe[0],    blocking_pipe[1], nonblocking_pipe[0], nonblocking_pipe[1],
                                 listener,            client,           accepted,            signal_fd};
  std::vector<int> asked = made;
  asked.push_back(plain[0]);
  const auto seen = inherited_by_a_child(asked);
  for (const int fd : made) EXPECT_EQ(seen.at(fd), "closed") << "descriptor " << fd;
  EXPECT_EQ(seen.at(plain[0]), "open");
}

TEST(Descriptors, BlockOnlyWhereAskedWhateverTheListener) {
  Sockets sockets;
  int pipes[2][2];
  ASSERT_EQ(open_pipe(pipes[0]), 0);
  ASSERT_EQ(open_pipe(pipes[1], IoMode::NonBlocking), 0);
  for (auto& p : pipes) {
    sockets.keep(p[0]);
    sockets.keep(p[1]);
  }
  const int listener = sockets.listener(IoMode::NonBlocking);
  sockets.client();
  sockets.client();
  const int accepted = sockets.keep(accept_connection(listener));
  const int accepted_nonblocking = sockets.keep(accept_connection(listener, IoMode::NonBlocking));
  const struct Case {
    const char* what;
    int fd;
    bool nonblocking;
  } cases[] = {
      {"pipe, read end", pipes[0][0], false},        {"pipe, write end", pipes[0][1], false},
      {"non-blocking pipe, read end", pipes[1][0], true}, {"non-blocking pipe, write end", pipes[1][1], true},
      {"non-blocking listener", listener, true},     {"connection it accepted", accepted, false},
      {"connection accepted non-blocking", accepted_nonblocking, true},
      {"socket", sockets.keep(open_socket(AF_UNIX, SOCK_DGRAM, 0)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(nonblocking(c.fd), c.nonblocking) << c.what;
  // Nothing more is waiting: the listener says so at once.
  EXPECT_EQ(accept_connection(listener), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// SIGPIPE at its default action but blocked in this thread, so a SIGPIPE
// raised by a write stays pending where the test can see it (and take it).
class SigpipeWatch {
 public:
  SigpipeWatch() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGPIPE, &fallback, &saved_action_);
    sigset_t pipe_only = only_sigpipe();
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_mask_);
  }
  ~SigpipeWatch() {
    (void)raised();
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    ::sigaction(SIGPIPE, &saved_action_, nullptr);
  }
  // Whether a SIGPIPE was raised since the last call (it is taken).
  bool raised() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) != 1) return false;
    const sigset_t pipe_only = only_sigpipe();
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
  const utils::FileDescriptor mine(pair[0]);
  ::close(pair[1]);
  SigpipeWatch watch;

  // A plain send raises it: the watch sees what the wrappers must avoid.
  EXPECT_EQ(::send(mine.get(), "x", 1, 0), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_TRUE(watch.raised());

  EXPECT_EQ(send_without_sigpipe(mine.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(watch.raised());

  const auto sent = utils::send_all(mine.get(), "a line\n");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), os_error_text(EPIPE));
  EXPECT_FALSE(watch.raised());
}

std::string shown_time(const timespec& t) { return fmt::format("{}.{:09}", t.tv_sec, t.tv_nsec); }

TEST(FileTimes, AgreeWithTheStatProgram) {
  testing::TempDir dir("ravlin-os");
  const fs::path file = dir.write("file", "x");
  auto touched = process::run(process::Command("touch", {"-d", "@1700000000.123456789", file.string()}));
  ASSERT_TRUE(touched && touched->status.success());
  auto stat_says = [&](const char* format) {
    const auto ran = process::run(process::Command("stat", {"-c", format, file.string()}));
    EXPECT_TRUE(ran && ran->status.success());
    return ran ? std::string(utils::trim_unicode(ran->stdout_text)) : std::string();
  };
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(shown_time(modification_time(st)), "1700000000.123456789");
  EXPECT_EQ(shown_time(modification_time(st)), stat_says("%.9Y"));
  EXPECT_EQ(std::to_string(modification_time(st).tv_sec), stat_says("%Y"));
  EXPECT_EQ(shown_time(status_change_time(st)), stat_says("%.9Z"));
}

TEST(Signals, ADescriptorTakesEachBlockedSignalOnce) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t saved;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &saved), 0);
  const utils::FileDescriptor fd(open_signal_descriptor(usr1));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  pollfd readable{fd.get(), POLLIN, 0};

  EXPECT_EQ(::poll(&readable, 1, 0), 0);
  EXPECT_EQ(take_signal(fd.get()), -1);
  EXPECT_EQ(errno, EAGAIN);

  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_EQ(::poll(&readable, 1, 0), 1);
  EXPECT_EQ(take_signal(fd.get()), SIGUSR1);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_NE(sigismember(&pending, SIGUSR1), 1);
  EXPECT_EQ(take_signal(fd.get()), -1);
  EXPECT_EQ(errno, EAGAIN);

  // Whatever the checks found, nothing is left to end the process once the
  // signal is unblocked.
  const timespec now{0, 0};
  while (::sigtimedwait(&usr1, nullptr, &now) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

TEST(Signals, Abbreviations) {
  const std::vector<std::pair<int, std::string>> cases = {
      {SIGKILL, "KILL"}, {SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGPIPE, "PIPE"}, {0, ""}, {4096, ""}};
  for (const auto& [signal, name] : cases) EXPECT_EQ(signal_abbreviation(signal), name) << signal;
}

TEST(ThreadNames, CutToWhatTheSystemKeeps) {
  char saved[64] = {};
  ASSERT_EQ(::pthread_getname_np(::pthread_self(), saved, sizeof saved), 0);
  char shown[64] = {};
  const std::string long_name = "a-thread-name-of-thirty-bytes!";
  EXPECT_EQ(name_current_thread(long_name), 0);
  ASSERT_EQ(::pthread_getname_np(::pthread_self(), shown, sizeof shown), 0);
  EXPECT_EQ(std::string(shown), long_name.substr(0, thread_name_limit()));
  EXPECT_EQ(thread_name_limit(), 15u);  // Linux keeps 15 bytes and the terminator
  EXPECT_EQ(name_current_thread("short"), 0);
  ASSERT_EQ(::pthread_getname_np(::pthread_self(), shown, sizeof shown), 0);
  EXPECT_EQ(std::string(shown), "short");
  (void)name_current_thread(saved);
}

TEST(Renames, ExchangeSwapsTwoPathsAndExclusiveNeverReplaces) {
  testing::TempDir dir("ravlin-os");
  const fs::path a = dir.write("a", "first");
  const fs::path b = dir.write("b", "second");
  ASSERT_EQ(rename_exchange(a.c_str(), b.c_str()), 0);
  EXPECT_EQ(dir.read("a"), "second");
  EXPECT_EQ(dir.read("b"), "first");
  EXPECT_EQ(rename_exchange(a.c_str(), (dir / "missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);

  EXPECT_EQ(rename_exclusive(a.c_str(), b.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(dir.read("a"), "second");
  EXPECT_EQ(dir.read("b"), "first");
  ASSERT_EQ(rename_exclusive(a.c_str(), (dir / "c").c_str()), 0);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(dir.read("c"), "second");
}

TEST(Bytes, FindLastByte) {
  const std::string text = "a/b/c";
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
  std::vector<unsigned char> bytes((std::size_t{33} << 20) + 3 * kBlock, 0);
  ASSERT_EQ(fill_random(bytes.data(), bytes.size()), 0) << std::strerror(errno);
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
    const auto* block = bytes.data() + at;
    ASSERT_FALSE(std::all_of(block, block + kBlock, [](unsigned char b) { return b == 0; }))
        << "the block at " << at << " was left as it was";
  }
  std::vector<unsigned char> a(32), b(32);
  ASSERT_EQ(fill_random(a.data(), a.size()), 0);
  ASSERT_EQ(fill_random(b.data(), b.size()), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(fill_random(nullptr, 0), 0);
}

// Entries read in bulk are the folder's entries (as the standard library
// lists them), with the types the file system gives; a buffer too small for
// them all takes several reads.
TEST(Directories, RecordsReadInBulkAreTheFoldersEntries) {
  testing::TempDir dir("ravlin-os");
  std::map<std::string, unsigned char> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = fmt::format("file-{:02}-{}", i, std::string(static_cast<std::size_t>(i), 'x'));
    dir.write(name, "");
    expected[name] = DT_REG;
  }
  fs::create_directory(dir.path() / "sub");
  expected["sub"] = DT_DIR;
  fs::create_symlink("file-00-", dir.path() / "link");
  expected["link"] = DT_LNK;
  std::map<std::string, unsigned char> peer;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const auto name = entry.path().filename().string();
    peer[name] = entry.is_symlink() ? DT_LNK : entry.is_directory() ? DT_DIR : DT_REG;
  }
  ASSERT_EQ(peer, expected);

  utils::FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  std::vector<char> buffer(512);
  std::map<std::string, unsigned char> listed;
  int reads = 0;
  for (;;) {
    const ssize_t n = read_directory_records(folder.get(), buffer.data(), buffer.size());
    ASSERT_GE(n, 0) << std::strerror(errno);
    if (n == 0) break;
    ++reads;
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(n);) {
      const DirectoryRecord record = directory_record_at(buffer.data(), offset);
      ASSERT_GT(record.next, offset);
      offset = record.next;
      const std::string name = record.name;
      if (name == "." || name == "..") continue;
      EXPECT_TRUE(listed.emplace(name, record.type).second) << name << " listed twice";
    }
  }
  EXPECT_EQ(listed, expected);
  EXPECT_GT(reads, 1);

  // Not a directory: the system's error.
  utils::FileDescriptor file(::open((dir.path() / "file-00-").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  EXPECT_EQ(read_directory_records(file.get(), buffer.data(), buffer.size()), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST(DebuggingDeathTest, AProcessClosedToDebuggersIsNoLongerDumpable) {
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
  EXPECT_EXIT(
      {
        const int closed = close_to_debuggers();
        std::_Exit(closed == 0 ? ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// A process descriptor of a running process of this test's.
utils::FileDescriptor descriptor_of(pid_t pid) {
  return utils::FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

TEST(ProcessDescriptors, NameTheProcessThatConnectedAndEachWriterAndTellWhenTheProcessEnds) {
  Sockets sockets;
  const int listener = sockets.listener(IoMode::Blocking);
  ASSERT_EQ(pass_process_descriptors(listener), 0) << std::strerror(errno);
  const int client = sockets.client();
  const int accepted = sockets.keep(accept_connection(listener));

  // The peer that connected: this very process.
  const utils::FileDescriptor peer(peer_process_descriptor(accepted));
  ASSERT_GE(peer.get(), 0) << std::strerror(errno);
  const auto self = descriptor_of(::getpid());
  EXPECT_EQ(same_process(peer.get(), self.get()), 1);
  EXPECT_EQ(process_ended(peer.get()), 0);

  // The writer of a message comes with it.
  ASSERT_EQ(::send(client, "x", 1, 0), 1);
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(64)];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ASSERT_EQ(::recvmsg(accepted, &message, MSG_CMSG_CLOEXEC), 1);
  std::optional<utils::FileDescriptor> writer;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != kProcessDescriptorMessage) continue;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    writer.emplace(fd);
  }
  ASSERT_TRUE(writer && writer->get() >= 0);
  EXPECT_EQ(same_process(writer->get(), peer.get()), 1);

  // Another process is another, and has ended once it has (as a zombie
  // too), and after it was reaped.
  auto child = process::Child::spawn(process::Command("/bin/cat", {}), process::Stdio::Pipe, process::Stdio::Null,
                                     process::Stdio::Null);
  ASSERT_TRUE(child);
  const auto other = descriptor_of(child->pid());
  ASSERT_GE(other.get(), 0);
  EXPECT_EQ(same_process(other.get(), peer.get()), 0);
  EXPECT_EQ(process_ended(other.get()), 0);
  child->kill(SIGKILL);
  pollfd ended{other.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 60'000), 1);
  EXPECT_EQ(process_ended(other.get()), 1);
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(process_ended(other.get()), 1);
  EXPECT_EQ(same_process(other.get(), peer.get()), 0);
}

TEST(Executable, PathNamesThisProgram) {
  EXPECT_EQ(fs::path(executable_path()), fs::canonical(fs::path(RAVLIN_BINARY_DIR) / "tests/os/os_tests"));
}

}  // namespace
}  // namespace ravlin::os
