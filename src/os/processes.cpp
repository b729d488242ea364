/*
 * Starts and reaps child processes, handles signals, compares processes through their descriptors
 * and runs or names threads. A child from spawn is collected by wait_for or try_wait_for, which
 * share decode_status. To receive signals as data, block them with block_signals, open a
 * descriptor with open_signal_descriptor, poll it, then call take_signal; a signal left unblocked
 * would still have its usual effect. Functions that depend on Linux process descriptors answer
 * ENOSYS on macOS.
 */
#include "os/processes.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/event.h>

#include <cstdint>
#include <cstdlib>
#else
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/vfs.h>

#include <fstream>
#endif

namespace ravlin::os {

Result<pid_t> spawn(const SpawnRequest& request) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    const ChildStream& stream = request.streams[static_cast<std::size_t>(i)];
    switch (stream.kind) {
      case ChildStream::Kind::Null:
        posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case ChildStream::Kind::Descriptor:
        // An fd of 0, 1 or 2 means whatever an earlier round put there: if stream 1 names
        // descriptor 0, it gets the child's new stream 0.
        posix_spawn_file_actions_adddup2(&actions, stream.fd, i);
        break;
      case ChildStream::Kind::Inherited:
        break;
      case ChildStream::Kind::Output:
        // File actions run in order: the child's stream 1 is in place by now.
        posix_spawn_file_actions_adddup2(&actions, kStandardOutput, i);
        break;
    }
  }
  // Changes the folder in the child alone; a chdir here would move every thread of this process.
  if (request.cwd != nullptr) posix_spawn_file_actions_addchdir_np(&actions, request.cwd);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An ignored signal stays ignored across exec. A child of a process that ignores SIGPIPE would
  // otherwise see write errors instead of ending when its reader goes away.
  const sigset_t default_signals = signal_set({SIGPIPE});
  // The signal mask also survives exec, so without an empty one the child would start with this
  // thread's blocked signals and might not react to SIGTERM.
  const sigset_t empty_mask = signal_set({});
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (request.own_process_group) {
    // Group 0 makes the child lead a new group numbered by its own pid, so the group can be
    // signalled as a whole.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, request.program, &actions, &attr, request.argv, request.envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return failure(rc);
  return pid;
}

namespace {

// Exactly one field is filled for an ended child: exit(3) sets code to 3, and a SIGKILL sets
// signal to 9. The other keeps its default.
ProcessEnd decode_status(int raw) {
  ProcessEnd end;
  if (WIFEXITED(raw)) end.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) end.signal = WTERMSIG(raw);
  return end;
}

}  // namespace

Result<ProcessEnd> wait_for(pid_t pid) {
  int raw = 0;
  // Success reaps the child and frees its pid for reuse, so a pid must not be waited for or
  // signalled afterwards.
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return last_error();
  }
  return decode_status(raw);
}

Result<std::optional<ProcessEnd>> try_wait_for(pid_t pid) {
  int raw = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &raw, WNOHANG)) < 0) {
    if (errno != EINTR) return last_error();
  }
  // With WNOHANG, waitpid returns 0 while the child is still running, which becomes an empty
  // optional.
  if (r != pid) return std::optional<ProcessEnd>{};
  return std::optional<ProcessEnd>(decode_status(raw));
}

Result<void> kill(pid_t pid, int signal) {
  // The pid is passed as it is, so a negative one reaches a whole process group, such as one made
  // through own_process_group.
  if (::kill(pid, signal) != 0) return last_error();
  return {};
}

sigset_t signal_set(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : signals) sigaddset(&set, sig);
  return set;
}

Result<void> block_signals(const sigset_t& signals) {
  // The mask belongs to the calling thread and is inherited by threads it starts later, so block
  // before starting them. pthread calls return their error instead of setting errno.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); rc != 0) return failure(rc);
  return {};
}

Result<void> unblock_signals(const sigset_t& signals) {
  if (const int rc = ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr); rc != 0) return failure(rc);
  return {};
}

// Ignoring carries over to children, and spawn restores only SIGPIPE; another signal ignored here
// stays ignored in them.
void ignore_signal(int signal) { ::signal(signal, SIG_IGN); }

// Ends the process so that its parent sees a death by `sig`. The default action and the unblocking
// must come before raise, or a handler or the mask could keep the process alive. The fallback
// follows the shell's convention: SIGTERM, 15, gives 143.
void end_by_signal(int sig) {
  ::signal(sig, SIG_DFL);
  (void)unblock_signals(signal_set({sig}));
  ::raise(sig);
  ::_exit(128 + sig);  // not reached unless the default action was changed meanwhile
}

Result<Descriptor> open_signal_descriptor(const sigset_t& signals) {
#if defined(__APPLE__)
  // A kqueue is readable (to poll) while it holds events; EVFILT_SIGNAL
  // records a signal that is sent, also while it is blocked.
  const int queue = ::kqueue();
  if (queue < 0) return last_error();
  // Takes ownership before the steps that can fail, so their early returns close the queue.
  Descriptor made(queue);
  if (::fcntl(queue, F_SETFD, FD_CLOEXEC) != 0) return last_error();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (::sigismember(&signals, sig) != 1) continue;
    struct kevent change;
    EV_SET(&change, sig, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
    if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) return last_error();
  }
  return made;
#else
  // SFD_NONBLOCK lets take_signal answer "nothing" through EAGAIN instead of waiting.
  const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return last_error();
  return Descriptor(fd);
#endif
}

Result<std::optional<int>> take_signal(int descriptor) {
#if defined(__APPLE__)
  struct kevent event;
  const timespec now{0, 0};
  int n;
  while ((n = ::kevent(descriptor, nullptr, 0, &event, 1, &now)) < 0) {
    if (errno != EINTR) return last_error();
  }
  if (n == 0) return std::optional<int>{};
  const int sig = static_cast<int>(event.ident);
  // The signal stays pending (it is blocked) until it is taken, as reading a
  // signalfd takes it on Linux.
  sigset_t pending;
  // sigwait would block if the signal were no longer pending, so that is checked first.
  if (::sigpending(&pending) == 0 && ::sigismember(&pending, sig) == 1) {
    const sigset_t one = signal_set({sig});
    int taken = 0;
    (void)::sigwait(&one, &taken);
  }
  return std::optional<int>(sig);
#else
  signalfd_siginfo info{};
  auto got = os::read(descriptor, &info, sizeof info);
  if (!got) {
    if (got.error().code == EAGAIN) return std::optional<int>{};
    return std::unexpected(got.error());
  }
  if (*got != sizeof info) return std::optional<int>{};
  return std::optional<int>(static_cast<int>(info.ssi_signo));
#endif
}

std::string signal_abbreviation(int signal) {
#if defined(__APPLE__)
  // The range check has to come before the table is indexed.
  if (signal <= 0 || signal >= NSIG || sys_signame[signal] == nullptr) return {};
  std::string name(sys_signame[signal]);  // lower case there: "kill"
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
#else
  const char* name = ::sigabbrev_np(signal);
  return name != nullptr ? std::string(name) : std::string();
#endif
}

Result<bool> process_ended(int descriptor) {
#if defined(__APPLE__)
  (void)descriptor;
  return failure(ENOSYS);
#else
  // A process descriptor polls readable once its process has ended.
  pollfd p{descriptor, POLLIN, 0};
  const auto polled = poll({&p, 1}, 0);
  if (!polled) return std::unexpected(polled.error());
  const int n = *polled;
  // poll counts an invalid descriptor among those with events, so without this check a closed
  // number would look like an ended process.
  if (n > 0 && (p.revents & POLLNVAL) != 0) return failure(EBADF);
  return n > 0;
#endif
}

#if !defined(__APPLE__)
namespace {

// The process id a process descriptor names ("Pid:" of its fdinfo): -1 once
// the process has been reaped, 0 when it lives in a namespace this process
// cannot see into; nothing when the entry does not say.
std::optional<int> descriptor_pid(int descriptor) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(descriptor));
  std::string key;
  while (info >> key) {
    // Whole words are compared, so the neighbouring "NSpid:" entry does not match.
    if (key == "Pid:") {
      int pid = 0;
      if (info >> pid) return pid;
      break;
    }
  }
  return std::nullopt;
}

}  // namespace
#endif

Result<bool> same_process(int a, int b) {
#if defined(__APPLE__)
  (void)a;
  (void)b;
  return failure(ENOSYS);
#else
  constexpr long kPidfsMagic = 0x50494446;  // "PIDF"
  struct statfs fa {
  }, fb{};
  if (::fstatfs(a, &fa) != 0 || ::fstatfs(b, &fb) != 0) return last_error();
  // In pidfs each process has its own inode, so device and inode identify it. Older kernels give
  // process descriptors one shared anonymous inode, which would make any two look equal; those go
  // by pid below.
  if (static_cast<long>(fa.f_type) == kPidfsMagic && static_cast<long>(fb.f_type) == kPidfsMagic) {
    struct stat sa {
    }, sb{};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return last_error();
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  const auto pa = descriptor_pid(a);
  const auto pb = descriptor_pid(b);
  if (!pa || !pb) return failure(EINVAL);
  // Only positive pids count: two reaped processes both read as -1 and would otherwise pass for
  // the same one.
  return *pa > 0 && *pa == *pb;
#endif
}

Result<void> close_to_debuggers() {
#if defined(__APPLE__)
  return {};
#else
  // A process that is not dumpable cannot be attached to with ptrace by an ordinary process, and
  // it leaves no core dump.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return last_error();
  return {};
#endif
}

Result<std::string> executable_path() {
#if defined(__APPLE__)
  // The first call is meant to fail: given no room, it writes the needed size into `size`.
  std::uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  std::vector<char> raw(size + 1, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) return failure(ENAMETOOLONG);
  char* resolved = ::realpath(raw.data(), nullptr);
  if (resolved == nullptr) return last_error();
  std::string path(resolved);
  std::free(resolved);
  return path;
#else
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return last_error();
    // readlink cuts silently, so only a result shorter than the buffer is known to be whole.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
#endif
}

uid_t user_id() { return ::getuid(); }
uid_t effective_user_id() { return ::geteuid(); }

std::size_t thread_name_limit() {
#if defined(__APPLE__)
  return 63;
#else
  // The kernel keeps 16 bytes for a name, the final NUL included.
  return 15;
#endif
}

Result<void> name_current_thread(std::string_view name) {
  // Cut here because Linux refuses a longer name with ERANGE rather than shortening it:
  // "configuration-sync" becomes "configuration-s". The cut counts bytes, so it can split a UTF-8
  // character.
  const std::string shown(name.substr(0, thread_name_limit()));
#if defined(__APPLE__)
  const int rc = ::pthread_setname_np(shown.c_str());
#else
  const int rc = ::pthread_setname_np(::pthread_self(), shown.c_str());
#endif
  if (rc != 0) return failure(rc);
  return {};
}

Result<std::string> current_thread_name() {
  // Room for the longest name allowed above, 63 bytes, and its NUL.
  char name[64] = {};
  if (const int rc = ::pthread_getname_np(::pthread_self(), name, sizeof name); rc != 0) return failure(rc);
  return std::string(name);
}

namespace {

// Gives the std::function the plain signature pthread_create asks for. Nothing here catches
// exceptions, so the body must not let one out.
void* run_body(void* body) {
  (*static_cast<const std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace

// Runs `body` on a new thread with the chosen stack size and blocks until it is done. That join is
// why passing the address of the caller's function is enough: it outlives the thread.
Result<void> run_on_thread(std::size_t stack_size, const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, run_body, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  // If the thread could not be created, the body has not run at all.
  if (rc != 0) return failure(rc);
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace ravlin::os
