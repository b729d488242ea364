#pragma once
// PLATFORM LAYER: who is at the other end of a local socket, who wrote the
// bytes read from it, whether that process runs its program unaltered, who
// sits at the console and who administers the machine. The root helper
// daemon decides with these whom it serves.
//
//   question                          macOS                                  here (Linux)
//   peer that connected               getpeereid, LOCAL_PEERPID              SO_PEERCRED
//   process that wrote the bytes      the audit token of the message         SCM_CREDENTIALS (SO_PASSCRED)
//   that process's executable         proc_pidpath                           /proc/<pid>/exe
//   code injected at load time        hardened runtime and the code          LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH,
//                                     signature refuse it                    GCONV_PATH, DYLD_* in /proc/<pid>/environ
//   a debugger attached               hardened runtime refuses it            TracerPid in /proc/<pid>/status
//   when the client may write         at once: the token names the program   after the daemon's one-byte greeting,
//                                     that wrote each message                given once nothing has been written
//   console user                      stat -f %Su /dev/console               owner of /dev/console
//   administrators                    group "admin"                          group "sudo"
//
// The kernel records the credentials (when the peer connects, and again on
// every message it writes), so they cannot be forged by what the peer
// writes. On macOS the audit token also carries the process's version,
// which changes when it executes another program, and the code signature is
// checked against that token: what it names is the program that wrote.
// Here a process keeps its pid when it executes another program, so a pid
// names the program that wrote only for bytes written after the daemon
// looked at it: the daemon examines the process that connected, refuses the
// connection when anything has been written on it already, and only then
// gives the client its turn (give_turn, await_turn).

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::platform {

// A process as the kernel names it.
struct ProcessCredentials {
  pid_t pid = 0;
  uid_t uid = 0;  // effective user id
  gid_t gid = 0;
  bool operator==(const ProcessCredentials&) const = default;
};

// The process that connected to a local socket, as it was when it called
// connect(): the other end of `socket_fd`. Its pid is 0 when it lives in
// another PID namespace and cannot be looked up from here.
Result<ProcessCredentials> peer_credentials(int socket_fd);

// Makes the kernel attach the writer's credentials to every message read
// from `socket_fd`. Set on a listening socket, the sockets it accepts have
// it from their first byte on.
Result<void> attach_sender_credentials(int socket_fd);

// What one read gave: the bytes, and who wrote them (nothing when the kernel
// did not say). A read never joins the bytes of two writers.
struct Received {
  std::size_t size = 0;  // 0: the peer closed its end
  std::optional<ProcessCredentials> sender;
};

// Reads once from a socket set up with attach_sender_credentials.
Result<Received> receive_with_sender(int socket_fd, std::span<char> buffer);

// Daemon side, once the process that connected has been found to be one it
// serves: true when the turn was given (here: the greeting written), false
// when bytes had been written on the connection before (by whatever program
// the process ran then; the turn is not given). On macOS it is always true
// and writes nothing.
Result<bool> give_turn(int socket_fd);

// Client side, right after connect(): waits, within the socket's receive
// time-out, for the turn. True when it came (the greeting is taken): the
// request may be written now. False when the daemon answered or closed the
// connection in its place: what it wrote is left to be read as its reply.
// On macOS it is always true at once.
Result<bool> await_turn(int socket_fd);

// The file a running process was started from.
struct ProcessImage {
  std::filesystem::path path;  // as the kernel names it
  // The file's identity and ownership, read from the image the process runs
  // (not from whatever the path names by now).
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;
  mode_t mode = 0;
};

Result<ProcessImage> process_image(pid_t pid);

// The first variable of the environment a process was started with that
// makes the dynamic loader (or the C library, for its character-set
// converters) load code of someone else's choosing (set and not empty), or
// nothing.
Result<std::optional<std::string>> loader_injection(pid_t pid);

// The process tracing `pid` (a debugger), or nothing.
Result<std::optional<pid_t>> tracer_of(pid_t pid);

// The login name of the user at the console ("root" when nobody is logged in
// at the login window).
Result<std::string> console_user();

// The group whose members administer the machine.
inline constexpr std::string_view kAdministratorsGroup = "sudo";

// Whether the account of `uid` is in the administrators' group `group` (as
// its primary group or one of its others). The superuser always is, as on
// macOS, where root is a member of "admin". A group that does not exist has
// no members.
Result<bool> is_administrator(uid_t uid, std::string_view group);

}  // namespace ravlin::platform
