#pragma once
// PLATFORM LAYER: who is at the other end of a local socket, who wrote the
// bytes read from it, whether that process runs its program unaltered, who
// sits at the console and who administers the machine. The root helper
// daemon decides with these whom it serves.
//
//   question                          macOS                                  here (Linux)
//   peer that connected               getpeereid, LOCAL_PEERPID, the audit   SO_PEERCRED, and SO_PEERPIDFD (the
//                                     token of the connection                process itself, kernel 6.5 on)
//   holding on to that process        the audit token (its pid version       its pidfd and its /proc/<pid> folder
//                                     changes when the pid is reused)        opened while the pidfd shows it alive;
//                                                                            the start time where pidfds are missing
//   process that wrote the bytes      the audit token of the message         SCM_CREDENTIALS and SCM_PIDFD
//   that process's executable         proc_pidpath, the code signature       /proc/<pid>/exe
//   code injected at load time        hardened runtime and library           LD_PRELOAD, LD_AUDIT, ... in
//                                     validation refuse it                   /proc/<pid>/environ (a cheap first
//                                                                            look), then every file-backed
//                                                                            executable mapping (/proc/<pid>/maps,
//                                                                            its file through map_files/)
//   a private view of the files       none: no user or mount namespaces      /proc/<pid>/ns/{user,mnt} against
//                                     (chroot needs root)                    the daemon's own
//   a debugger attached               hardened runtime refuses it            TracerPid in /proc/<pid>/status
//   a debugger may attach later       hardened runtime refuses it            the client is non-dumpable
//                                                                            (os::close_to_debuggers): its /proc
//                                                                            entries belong to root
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
// gives the client its turn (give_turn, await_turn). And a pid number names
// another process once its own has ended: the daemon holds on to the process
// (ProcessHandle) and reads about it only through the handle.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/descriptor.hpp"
#include "os/files.hpp"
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

// Whether processes are held by process descriptors where the kernel offers
// them, or only by their /proc folders and start times (as on kernels before
// 6.5; a test of the daemon asks for that).
enum class ProcessDescriptors { WhereOffered, Never };

// Makes the kernel attach the writer's credentials (and, where offered, a
// process descriptor of the writer) to every message read from `socket_fd`.
// Set on a listening socket, the sockets it accepts have it from their first
// byte on.
Result<void> attach_sender_credentials(int socket_fd, ProcessDescriptors use = ProcessDescriptors::WhereOffered);

// What one read gave: the bytes, and who wrote them (nothing when the kernel
// did not say). A read never joins the bytes of two writers.
struct Received {
  std::size_t size = 0;  // 0: the peer closed its end
  std::optional<ProcessCredentials> sender;
  // A process descriptor of the writer, when the kernel gave one.
  os::Descriptor sender_process;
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

// A file a process has mapped to run code from, read from the mapping
// itself (not from whatever its path names by now).
struct MappedFile {
  std::filesystem::path path;  // as the kernel names it, without " (deleted)"
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;
  mode_t mode = 0;
  // The file system ignores set-user-id bits (nosuid): the kernel does not
  // trust who owns its files, as for a FUSE file system a user mounted.
  bool owners_untrusted = false;
};

// How a process can be looked at by others.
struct ProcessState {
  std::optional<pid_t> tracer;  // the process tracing it (a debugger)
  // Whether other processes of its user may attach to it, read its memory or
  // have it dump core: it did not make itself non-dumpable (its /proc
  // entries are then owned by its user, not by root).
  bool dumpable = true;
};

class ProcessHandle;

// The process that connected to `socket_fd`, held on to. Fails when it
// cannot be looked up from here (another PID namespace) or has ended.
Result<ProcessHandle> peer_process(int socket_fd, ProcessDescriptors use = ProcessDescriptors::WhereOffered);

// A process held on to: everything read through it is read about that very
// process, never about one that got its pid number after it ended; once it
// has ended every read fails. On macOS its audit token plays this part.
class ProcessHandle {
 public:
  ProcessHandle(ProcessHandle&&) noexcept = default;
  ProcessHandle& operator=(ProcessHandle&&) noexcept = default;

  const ProcessCredentials& credentials() const { return credentials_; }
  pid_t pid() const { return credentials_.pid; }
  // Whether a process descriptor holds it (else its /proc folder and start
  // time do).
  bool has_descriptor() const { return descriptor_.get() >= 0; }

  // Whether it has ended since it was held (a zombie has).
  Result<bool> ended() const;
  // Whether the bytes of one read were written by this process: the
  // descriptor the kernel attached names it, or, where there are no
  // descriptors, the writer's pid is this one's and the process with that
  // pid started when this one did. A read whose writer the kernel did not
  // name was written by nobody known.
  Result<bool> wrote(const Received& received) const;

  Result<ProcessImage> image() const;
  // The first variable of the environment the process was started with that
  // makes the dynamic loader (or the C library, for its character-set
  // converters) load code of someone else's choosing (set and not empty), or
  // nothing. The process may have rewritten that memory since: a first,
  // cheap look only.
  Result<std::optional<std::string>> loader_injection() const;
  Result<ProcessState> state() const;
  // The first of its namespaces that decide what its files are ("user",
  // "mount") that is not this process's own, or nothing.
  Result<std::optional<std::string>> foreign_namespace() const;
  // Every file it runs code from (its executable, the loader, its libraries),
  // each once.
  Result<std::vector<MappedFile>> executable_files() const;

 private:
  friend Result<ProcessHandle> peer_process(int socket_fd, ProcessDescriptors use);
  ProcessHandle() = default;

  ProcessCredentials credentials_;
  os::Descriptor descriptor_;     // its pidfd, or none
  os::Descriptor folder_;         // its /proc/<pid>
  std::uint64_t start_time_ = 0;  // in clock ticks after boot
};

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

// The id of a group, or nothing when there is no group of that name.
Result<std::optional<gid_t>> group_id(std::string_view group);

}  // namespace ravlin::platform
