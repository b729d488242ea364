#pragma once
// Waiting for what another thread or process does, without sleeping: each
// wait wakes on the change itself and returns as soon as its condition holds;
// false when the limit passed first (the limit only bounds a test that would
// otherwise hang).
//
//   // A cancel that must find the read already waiting for input:
//   const pid_t reader = testing::current_thread_id();
//   std::jthread canceller([&] {
//     if (testing::wait_until_blocked(reader, testing::Blocked::Poll)) cancel.request_stop();
//   });
//   read(...);

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace ravlin::testing {

// The kernel's id of the calling thread.
pid_t current_thread_id();

enum class Blocked {
  Poll,           // in poll()/ppoll(): waiting for a descriptor
  ConditionWait,  // in a condition variable's wait (a futex wait of glibc's condition variables)
  Read,           // in read(): waiting for bytes
  Write,          // in write(): waiting for room
};

// Until thread `tid` of this process is blocked in the kernel in `what`, as
// /proc/self/task/<tid>/syscall shows it. For a test that must act only once
// another thread waits (a cancel that must find a read waiting, a call that
// must be queued). A mutex taken on the way is no condition wait, so a
// thread held up there is not taken for waiting.
bool wait_until_blocked(pid_t tid, Blocked what, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A system call a thread is blocked in, as /proc shows it: its number
// (SYS_*) and its first three arguments.
struct SystemCall {
  long number = -1;
  unsigned long args[3] = {};
};

// Until the main thread of another process is blocked in a system call for
// which `matches` holds (a client waiting for its reply: the request has
// been written), as /proc/<pid>/syscall shows it (readable for root and, for
// a process that can be debugged, its user). False once the process ended.
bool wait_until_process_blocked(pid_t pid, const std::function<bool(const SystemCall&)>& matches,
                                std::chrono::milliseconds limit = std::chrono::seconds(60));

// Until the process `pid` has ended: gone, or a zombie its parent has not
// reaped yet. Wakes on the process's end (a process descriptor).
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Checks `done` at once and again each time an entry of one of `folders` is
// created, removed, renamed, written or changes its attributes (inotify; a
// folder that does not exist yet is watched from the nearest one above it),
// or one of the processes `ending` ends, until it holds.
bool wait_for_change(const std::vector<std::filesystem::path>& folders, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(60), const std::vector<pid_t>& ending = {});

// Until `path` exists.
bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace ravlin::testing
