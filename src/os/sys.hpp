#pragma once
// PLATFORM LAYER, bottom: one wrapper for each system call (or C library
// function) that Linux and macOS spell differently, or that only one of them
// has. Everything else in the program calls these, never the system's own
// spelling (scripts/module-graph refuses it elsewhere), so the program
// compiles for both systems and each difference is settled in one place.
//
//   wrapper                  Linux                          macOS
//   open_pipe                pipe2(O_CLOEXEC)               pipe + fcntl(FD_CLOEXEC)
//   open_socket              SOCK_CLOEXEC, SOCK_NONBLOCK    socket + fcntl
//   accept_connection        accept4(SOCK_CLOEXEC)          accept + fcntl
//   send_without_sigpipe     send(MSG_NOSIGNAL)             SO_NOSIGPIPE + send
//   name_current_thread      pthread_setname_np(self, n)    pthread_setname_np(n)
//   modification_time        st_mtim                        st_mtimespec
//   status_change_time       st_ctim                        st_ctimespec
//   open_signal_descriptor   signalfd                       kqueue + EVFILT_SIGNAL
//   take_signal              read(signalfd_siginfo)         kevent + sigwait
//   signal_abbreviation      sigabbrev_np                   sys_signame
//   error_description        GNU strerror_r                 XSI strerror_r
//   wipe                     explicit_bzero                 memset_s
//   fill_random              getrandom                      getentropy
//   find_last_byte           memrchr                        a backward scan
//   rename_exchange          renameat2(RENAME_EXCHANGE)     renamex_np(RENAME_SWAP)
//   rename_exclusive         renameat2(RENAME_NOREPLACE)    renamex_np(RENAME_EXCL)
//   executable_path          /proc/self/exe                 _NSGetExecutablePath
//   read_directory_records   getdents64                     (ENOSYS: getattrlistbulk)
//   read_directory_attributes (ENOSYS: getdents64)          getattrlistbulk
//   realpath_arguments       realpath -e <path>             realpath <path>
//   system_name              "linux"                        "macos"
//   close_to_debuggers       prctl(PR_SET_DUMPABLE, 0)      nothing: the hardened runtime does it
//   peer_process_descriptor  SO_PEERPIDFD                   (ENOSYS: the audit token names the peer)
//   pass_process_descriptors SO_PASSPIDFD                   (ENOSYS: each message's audit token)
//   kProcessDescriptorMessage SCM_PIDFD                     (-1: none)
//   process_ended            poll on a pidfd                (ENOSYS)
//   same_process             pidfs inodes, else fdinfo Pid  (ENOSYS)
//
// The wrappers keep the system's conventions: a descriptor or 0 on success,
// -1 with errno set on failure. This module sits below utils and depends on
// nothing of the program.

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::os {

// Whether a new descriptor blocks on reads and writes that cannot go on.
enum class IoMode { Blocking, NonBlocking };

// A pipe whose two ends are close-on-exec: a child started later does not
// hold them. fds[0] is the read end, fds[1] the write end. On macOS the flags
// are set right after the pipe is made.
int open_pipe(int fds[2], IoMode mode = IoMode::Blocking);

// socket(domain, type, protocol) with a close-on-exec descriptor.
int open_socket(int domain, int type, int protocol, IoMode mode = IoMode::Blocking);

// The next connection waiting on `listener`: a close-on-exec descriptor in
// the mode asked for, whatever the listener's (macOS's accept would copy the
// listener's non-blocking flag to it).
int accept_connection(int listener, IoMode mode = IoMode::Blocking);

// send() that never raises SIGPIPE: a peer that closed its end gives -1 with
// EPIPE, also where the process does not ignore SIGPIPE.
ssize_t send_without_sigpipe(int socket, const void* data, std::size_t size);

// Names the calling thread as the system shows it (ps, debuggers). The name
// is cut to what the system keeps (15 bytes on Linux). 0, or an error number.
int name_current_thread(std::string_view name);

// The longest thread name the system keeps, in bytes.
std::size_t thread_name_limit();

// The last modification and the last status change of a file's metadata.
inline timespec modification_time(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

inline timespec status_change_time(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_ctimespec;
#else
  return st.st_ctim;
#endif
}

// A close-on-exec descriptor that polls readable while one of `signals` is
// pending for the process. The signals must be blocked in every thread (they
// are then never delivered, only read here). -1 with errno on failure.
int open_signal_descriptor(const sigset_t& signals);

// Takes one pending signal of the descriptor's set (it is no longer pending
// afterwards) and gives its number; -1 with EAGAIN when none is pending.
int take_signal(int descriptor);

// The signal's abbreviation without "SIG" ("KILL" for 9); empty for a number
// the system does not name.
std::string signal_abbreviation(int signal);

// The system's description of an error number ("No such file or directory"),
// which may or may not be written into `buffer`.
const char* error_description(int error, char* buffer, std::size_t size);

// Overwrites the bytes with zeros in a way the compiler does not drop, even
// when nothing reads them afterwards.
void wipe(void* data, std::size_t size);

// Fills `size` bytes at `data` from the kernel's cryptographic random source
// (what /dev/urandom gives once the system has gathered its entropy), in as
// many calls as it takes. 0, or -1 with errno.
int fill_random(void* data, std::size_t size);

// The last byte equal to `byte` among the first `size` bytes at `data`, or
// null.
inline const void* find_last_byte(const void* data, int byte, std::size_t size);

// Swaps two existing paths in one step. 0, or -1 with errno.
int rename_exchange(const char* from, const char* to);

// Renames `from` to `to` only when nothing is at `to` (EEXIST otherwise), in
// one step.
int rename_exclusive(const char* from, const char* to);

// The path of this process's executable file as the system reports it;
// empty with errno set when it cannot say.
std::string executable_path();

// The next entries of an open directory, many at a time with their types,
// read straight into `buffer` (reused from call to call): the bytes filled,
// 0 at the end of the directory, -1 with errno. Walk the filled bytes with
// directory_record_at from offset 0. macOS has no such call (its listings
// take getattrlistbulk, in a format of its own): -1 with ENOSYS there.
ssize_t read_directory_records(int directory, char* buffer, std::size_t size);

// One entry of a buffer that read_directory_records filled: its name, its
// type as a DT_* value (DT_UNKNOWN when the file system does not say), and
// the offset of the next entry.
struct DirectoryRecord {
  const char* name;
  unsigned char type;
  std::size_t next;
};
DirectoryRecord directory_record_at(const char* buffer, std::size_t offset);

// The next entries of an open directory as macOS lists them in bulk
// (getattrlistbulk, links not followed), straight into `buffer`: the number
// of records filled, 0 at the end of the directory, -1 with errno. Each
// record is packed: its length in bytes (4), the name's reference (a 4-byte
// offset from the reference itself, then the 4-byte length with the final
// NUL), the object type (4: 1 a file, 2 a folder, 5 a link) and, with
// `metadata`, the modification time (a timespec of two 8-byte fields) and,
// for a file, its data length (8). Linux has no such call (its listings take
// read_directory_records): -1 with ENOSYS there.
int read_directory_attributes(int directory, bool metadata, char* buffer, std::size_t size);

// The arguments of the `realpath` program that resolve `path` and make it
// fail when the path (or a folder on the way) does not exist: macOS's
// realpath always fails there, GNU's only when asked with -e.
std::vector<std::string> realpath_arguments(const std::string& path);

// Keeps the other processes of this user from attaching a debugger to this
// one, reading or writing its memory and so loading code into it; call it
// first thing in main. On Linux the process becomes non-dumpable
// (prctl(PR_SET_DUMPABLE, 0)): same-user ptrace is refused, no core is
// written, and its /proc/<pid> entries then belong to root, which is how
// another process can tell. A program it executes is dumpable again. On macOS
// the hardened runtime of the signed program gives this from its first
// instruction (no get-task-allow, library validation), so nothing is done at
// run time. 0, or -1 with errno.
int close_to_debuggers();

// A process descriptor (pidfd, close-on-exec) of the process that connected
// to the other end of a connected Unix socket: the process itself, not a
// number another process may get once it has ended. -1 with errno
// (ENOPROTOOPT on kernels before 6.5; ENOSYS on macOS, where the audit token
// of the connection and of each message names the peer).
int peer_process_descriptor(int socket);

// Makes the kernel attach a process descriptor of the writer to every
// message read from the socket (a control message of type
// kProcessDescriptorMessage at level SOL_SOCKET, holding one int). Set on a
// listening socket, the sockets it accepts have it too. 0, or -1 with errno
// (ENOPROTOOPT before 6.5, ENOSYS on macOS).
int pass_process_descriptors(int socket);

// The control-message type carrying a writer's process descriptor (SCM_PIDFD,
// which glibc 2.36's headers lack); -1 where there is none. Its int may be
// negative: the writer had ended and the kernel could give no descriptor.
#if defined(__linux__)
inline constexpr int kProcessDescriptorMessage = 0x04;
#else
inline constexpr int kProcessDescriptorMessage = -1;
#endif

// Whether the process of a process descriptor has ended (an unreaped zombie
// has): 1 ended, 0 running, -1 with errno.
int process_ended(int descriptor);

// Whether two process descriptors name one process: 1 yes, 0 no, -1 with
// errno. On kernels whose process descriptors are pidfs files (6.9 on) their
// inodes tell; before that the process ids of the descriptors (a descriptor
// of a process that has been reaped names none and matches nothing).
int same_process(int a, int b);

// The system the program is built for: "macos", "linux", or "unknown".
constexpr std::string_view system_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

}  // namespace ravlin::os

#if !defined(__APPLE__)
#include <cstring>
#endif

namespace ravlin::os {

inline const void* find_last_byte(const void* data, int byte, std::size_t size) {
#if defined(__APPLE__)
  const auto* bytes = static_cast<const unsigned char*>(data);
  const auto wanted = static_cast<unsigned char>(byte);
  for (std::size_t i = size; i > 0; --i) {
    if (bytes[i - 1] == wanted) return bytes + (i - 1);
  }
  return nullptr;
#else
  return ::memrchr(data, byte, size);
#endif
}

}  // namespace ravlin::os
