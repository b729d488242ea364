#pragma once
// PLATFORM LAYER, bottom: every system call (and C library function) the
// program makes is made in this module, once, behind a wrapper that retries
// an interrupted call, gives a Result (the value, or the error number) and
// hands descriptors over as an owned os::Descriptor. Everything else in the
// program calls these (scripts/module-graph lets outside os/ only what its
// list allows), so the program compiles for Linux and macOS and each
// difference between them is settled here:
//
//   wrapper                  Linux                          macOS
//   open_pipe                pipe2(O_CLOEXEC)               pipe + fcntl(FD_CLOEXEC)
//   open_socket              SOCK_CLOEXEC, SOCK_NONBLOCK    socket + fcntl
//   accept_connection        accept4(SOCK_CLOEXEC)          accept + fcntl
//   send                     send(MSG_NOSIGNAL)             SO_NOSIGPIPE + send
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
//   group_list               getgrouplist(gid_t*)           getgrouplist(int*)
//   realpath_arguments       realpath -e <path>             realpath <path>
//   system_name              "linux"                        "macos"
//   close_to_debuggers       prctl(PR_SET_DUMPABLE, 0)      nothing: the hardened runtime does it
//   peer_process_descriptor  SO_PEERPIDFD                   (ENOSYS: the audit token names the peer)
//   pass_process_descriptors SO_PASSPIDFD                   (ENOSYS: each message's audit token)
//   kProcessDescriptorMessage SCM_PIDFD                     (-1: none)
//   process_ended            poll on a pidfd                (ENOSYS)
//   same_process             pidfs inodes, else fdinfo Pid  (ENOSYS)
//
// The calls by area: os/descriptor.hpp (the owned descriptor, pipes, read,
// write, poll), os/files.hpp, os/sockets.hpp, os/processes.hpp (children,
// signals, process descriptors, threads), os/users.hpp, and this header
// (what is left of the C library). This module sits below utils and depends
// on nothing of the program.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.hpp"

namespace ravlin::os {

// The system's description of an error number ("No such file or directory"),
// which may or may not be written into `buffer`.
const char* error_description(int error, char* buffer, std::size_t size);

// Overwrites the bytes with zeros in a way the compiler does not drop, even
// when nothing reads them afterwards.
void wipe(void* data, std::size_t size);

// Fills `size` bytes at `data` from the kernel's cryptographic random source
// (what /dev/urandom gives once the system has gathered its entropy), in as
// many calls as it takes.
Result<void> fill_random(void* data, std::size_t size);

// The last byte equal to `byte` among the first `size` bytes at `data`, or
// null.
inline const void* find_last_byte(const void* data, int byte, std::size_t size);

// strcasecmp(3): compares two texts with ASCII letters folded, as strcmp
// does otherwise.
int compare_ignoring_case(const char* a, const char* b);

// The calendar time in the system's time zone (localtime_r).
std::tm local_time(std::time_t time);

// A dotted IPv4 address ("127.0.0.1") as a number in host order (inet_pton);
// nothing for any other text.
std::optional<std::uint32_t> parse_ipv4(const std::string& text);

// The arguments of the `realpath` program that resolve `path` and make it
// fail when the path (or a folder on the way) does not exist: macOS's
// realpath always fails there, GNU's only when asked with -e.
std::vector<std::string> realpath_arguments(const std::string& path);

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
