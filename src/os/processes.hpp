#pragma once
// Processes, signals and threads: starting a child, waiting for it and
// signalling it; signal sets, masks and the signal descriptor; process
// descriptors; this process's executable and its shield against debuggers;
// threads' names and stacks. Each call retries an interrupted call and gives
// the system's error number on failure.

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "os/descriptor.hpp"
#include "os/result.hpp"

namespace ravlin::os {

// The standard streams' descriptor numbers.
inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// What one of a new child's standard streams is when it starts.
struct ChildStream {
  enum class Kind {
    Inherited,   // this process's own
    Null,        // /dev/null
    Descriptor,  // `fd`, duplicated into place
    Output,      // what the child's standard output is (for standard error)
  };
  Kind kind = Kind::Inherited;
  int fd = -1;
};

struct SpawnRequest {
  const char* program = nullptr;  // the file to run
  char* const* argv = nullptr;    // ends with a null pointer
  char* const* envp = nullptr;    // the whole environment; ends with a null pointer
  std::array<ChildStream, 3> streams{};
  const char* cwd = nullptr;  // null: this process's working directory
  // A process group of its own (its pid is the group's id).
  bool own_process_group = false;
};

// posix_spawn(3): starts the program with no signal blocked and SIGPIPE at
// its default action, whatever this process does with them; the child's
// pid.
Result<pid_t> spawn(const SpawnRequest& request);

// How a process ended: its exit code, or the signal that ended it.
struct ProcessEnd {
  std::optional<int> code;
  std::optional<int> signal;
};

// waitpid(2): waits for the child to end and reaps it.
Result<ProcessEnd> wait_for(pid_t pid);
// waitpid(2) with WNOHANG: the end of a child that has ended (reaped), or
// nothing while it runs.
Result<std::optional<ProcessEnd>> try_wait_for(pid_t pid);

// kill(2): a negative pid signals that process group.
Result<void> kill(pid_t pid, int signal);

// A signal set of the given signals.
sigset_t signal_set(std::initializer_list<int> signals);

// Blocks or unblocks the signals for the calling thread (pthread_sigmask).
Result<void> block_signals(const sigset_t& signals);
Result<void> unblock_signals(const sigset_t& signals);

// Ignores the signal in the whole process (a child gets the default back).
void ignore_signal(int signal);

// Ends the process by the signal's default action, delivered to this thread
// alone; exit status 128 + signal should that action have been changed.
[[noreturn]] void end_by_signal(int signal);

// A close-on-exec descriptor that polls readable while one of `signals` is
// pending for the process (Linux signalfd, macOS a kqueue with
// EVFILT_SIGNAL). The signals must be blocked in every thread (they are
// then never delivered, only read here).
Result<Descriptor> open_signal_descriptor(const sigset_t& signals);

// Takes one pending signal of the descriptor's set (it is no longer pending
// afterwards) and gives its number; nothing when none is pending.
Result<std::optional<int>> take_signal(int descriptor);

// The signal's abbreviation without "SIG" ("KILL" for 9); empty for a number
// the system does not name.
std::string signal_abbreviation(int signal);

// Whether the process of a process descriptor has ended (an unreaped zombie
// has). ENOSYS on macOS.
Result<bool> process_ended(int descriptor);

// Whether two process descriptors name one process. On kernels whose process
// descriptors are pidfs files (6.9 on) their inodes tell; before that the
// process ids of the descriptors (a descriptor of a process that has been
// reaped names none and matches nothing). ENOSYS on macOS.
Result<bool> same_process(int a, int b);

// Keeps the other processes of this user from attaching a debugger to this
// one, reading or writing its memory and so loading code into it; call it
// first thing in main. On Linux the process becomes non-dumpable
// (prctl(PR_SET_DUMPABLE, 0)): same-user ptrace is refused, no core is
// written, and its /proc/<pid> entries then belong to root, which is how
// another process can tell. A program it executes is dumpable again. On macOS
// the hardened runtime of the signed program gives this from its first
// instruction (no get-task-allow, library validation), so nothing is done at
// run time.
Result<void> close_to_debuggers();

// The path of this process's executable file as the system reports it
// (Linux /proc/self/exe, macOS _NSGetExecutablePath).
Result<std::string> executable_path();

// The process's real and effective user ids.
uid_t user_id();
uid_t effective_user_id();

// Names the calling thread as the system shows it (ps, debuggers). The name
// is cut to what the system keeps (15 bytes on Linux).
Result<void> name_current_thread(std::string_view name);

// The calling thread's name as the system shows it.
Result<std::string> current_thread_name();

// The longest thread name the system keeps, in bytes.
std::size_t thread_name_limit();

// Runs `body` on a new thread with a stack of `stack_size` bytes and waits
// for it to return.
Result<void> run_on_thread(std::size_t stack_size, const std::function<void()>& body);

}  // namespace ravlin::os
