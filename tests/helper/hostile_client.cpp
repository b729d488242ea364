// Callers of the root helper daemon that try to pass for the installed
// client, for the daemon's tests.
//
//   hostile_client handoff <socket> <client> <request line>
//     connects, starts a child that inherits the connection, then becomes
//     the installed client (`<client> hold`, which waits until the child is
//     done); once that has happened, the child waits for its turn as a
//     client does and writes the request.
//   hostile_client split <socket> <client> <request line>
//     the same, but the connecting process writes the first half of the
//     request itself before it becomes the installed client.
//   hostile_client race <socket> <client> <request line>
//     the connecting process writes the whole request itself, then becomes
//     the installed client; the child only reads the reply.
//   hostile_client reuse <socket> <client> <request line> <uid>
//     (started as root) a child of this process drops to the user <uid>,
//     connects and becomes the installed client (`<client> hold`); once the
//     daemon has given the connection its turn, this process ends that
//     child and starts another under the very process id the child had, as
//     an attacker gets it by starting processes until the id comes round
//     again (root only makes it quick: clone3 with set_tid). The new process
//     drops to the user <uid> too and writes the request.
//   hostile_client traced <program> <arguments>...
//     runs the program under this process as its debugger.
//
// The child says "client running" on standard error once the connecting
// process runs the client, and prints "<its pid> <pid of the connecting
// process>" and all the daemon wrote until it closed the connection, one
// line each; `traced` exits with the program's status.

#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/peer.hpp"

namespace {

enum class Mode { Handoff, Split, Race };

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int connect_to(const char* socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // no close-on-exec: the client keeps it
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return -1;
  }
  return fd;
}

// Writes to the connection; a daemon that has closed it already does not
// end this process.
void send_all(int conn, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int pass_off(Mode mode, const char* socket_path, const char* client, std::string request) {
  request += '\n';
  const int conn = connect_to(socket_path);
  if (conn < 0) return 2;
  const std::size_t own = mode == Mode::Race ? request.size() : mode == Mode::Split ? request.size() / 2 : 0;
  send_all(conn, std::string_view(request).substr(0, own));
  int exec_done[2];
  int hold[2];
  if (::pipe2(exec_done, O_CLOEXEC) != 0 || ::pipe(hold) != 0) return 2;
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    ::close(exec_done[1]);
    ::close(hold[0]);
    // The connecting process runs the installed client once its copy of
    // the close-on-exec pipe is gone.
    char byte;
    while (::read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
    }
    write_all(STDERR_FILENO, "client running\n");
    if (own < request.size()) {
      timeval tv{30, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (auto turn = ravlin::platform::await_turn(conn); turn && *turn)
        send_all(conn, std::string_view(request).substr(own));
    }
    std::string reply;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(conn, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string out = std::to_string(::getpid()) + " " + std::to_string(::getppid()) + "\n" + reply;
    write_all(STDOUT_FILENO, out);
    ::_exit(0);  // the client waiting on `hold` ends with it
  }
  ::close(exec_done[0]);
  ::close(hold[1]);
  ::dup2(hold[0], STDIN_FILENO);
  ::close(hold[0]);
  ::execl(client, client, "hold", static_cast<char*>(nullptr));
  std::perror("exec");
  return 2;
}

bool become(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// Reads until the daemon closes the connection.
std::string read_reply(int conn) {
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(conn, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return reply;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
}

int reuse(const char* socket_path, const char* client, std::string request, uid_t uid) {
  request += '\n';
  const int conn = ::socket(AF_UNIX, SOCK_STREAM, 0);  // shared with both children, no close-on-exec
  int exec_done[2];
  int hold[2];
  if (conn < 0 || ::pipe2(exec_done, O_CLOEXEC) != 0 || ::pipe(hold) != 0) return 2;
  std::fflush(stdout);
  const pid_t connecting = ::fork();
  if (connecting < 0) return 2;
  if (connecting == 0) {
    ::close(exec_done[0]);
    ::close(hold[1]);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path);
    if (!become(uid) || ::connect(conn, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      ::_exit(2);
    }
    ::dup2(hold[0], STDIN_FILENO);
    ::execl(client, client, "hold", static_cast<char*>(nullptr));
    std::perror("exec");
    ::_exit(2);
  }
  ::close(exec_done[1]);
  ::close(hold[0]);
  char byte;
  while (::read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
  }
  // The client has made itself one its user cannot debug, as the installed
  // programs do first: its /proc entries belong to root from then on.
  const std::string entry = "/proc/" + std::to_string(connecting) + "/status";
  for (struct stat st{}; ::stat(entry.c_str(), &st) != 0 || st.st_uid != 0;) {
    if (::waitpid(connecting, nullptr, WNOHANG) != 0) return 2;
    ::sched_yield();
  }
  write_all(STDERR_FILENO, "client running\n");
  // The daemon looked at the installed client and gave it the turn.
  timeval tv{30, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto turn = ravlin::platform::await_turn(conn);
  if (!turn || !*turn) {
    write_all(STDOUT_FILENO, "0 " + std::to_string(connecting) + "\n" + read_reply(conn));
    return 0;
  }
  ::kill(connecting, SIGKILL);
  while (::waitpid(connecting, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_t wanted = connecting;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
  args.set_tid_size = 1;
  const long writer = ::syscall(SYS_clone3, &args, sizeof args);
  if (writer < 0) {
    std::perror("clone3");
    return 2;
  }
  if (writer == 0) {
    if (!become(uid)) ::_exit(2);
    send_all(conn, request);
    write_all(STDOUT_FILENO, std::to_string(::getpid()) + " " + std::to_string(connecting) + "\n" + read_reply(conn));
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(static_cast<pid_t>(writer), &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

int trace(char** argv) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  for (;;) {
    int status = 0;
    if (::waitpid(child, &status, 0) < 0) {
      if (errno == EINTR) continue;
      return 2;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    if (WIFSTOPPED(status)) {
      // The stop after exec is the debugger's own; other signals go on.
      const int sig = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "handoff" || mode == "split" || mode == "race") && argc == 5)
    return pass_off(mode == "race"    ? Mode::Race
                    : mode == "split" ? Mode::Split
                                      : Mode::Handoff,
                    argv[2], argv[3], argv[4]);
  if (mode == "reuse" && argc == 6) return reuse(argv[2], argv[3], argv[4], static_cast<uid_t>(std::stoul(argv[5])));
  if (mode == "traced" && argc >= 3) return trace(argv + 2);
  std::fputs(
      "usage: hostile_client handoff|split|race <socket> <client> <request> | reuse <socket> <client> "
      "<request> <uid> | traced <program> ...\n",
      stderr);
  return 2;
}
