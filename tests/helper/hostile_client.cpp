// Callers of the root helper daemon that try to pass for the installed
// client, for the daemon's tests.
//
//   hostile_client handoff <socket> <client> <request line>
//     connects, starts a child that inherits the connection, then becomes
//     the installed client (`<client> hold`, which waits until the child is
//     done); once that has happened, the child writes the request.
//   hostile_client split <socket> <client> <request line>
//     the same, but the connecting process writes the first half of the
//     request itself before it becomes the installed client.
//   hostile_client traced <program> <arguments>...
//     runs the program under this process as its debugger.
//
// The child prints "<its pid> <pid of the connecting process>" and the
// reply it read, one line each; `traced` exits with the program's status.

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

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

int pass_off(bool split, const char* socket_path, const char* client, std::string request) {
  request += '\n';
  const int conn = connect_to(socket_path);
  if (conn < 0) return 2;
  const std::size_t half = split ? request.size() / 2 : 0;
  if (!write_all(conn, std::string_view(request).substr(0, half))) return 2;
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
    write_all(conn, std::string_view(request).substr(half));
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
  if ((mode == "handoff" || mode == "split") && argc == 5) return pass_off(mode == "split", argv[2], argv[3], argv[4]);
  if (mode == "traced" && argc >= 3) return trace(argv + 2);
  std::fputs("usage: hostile_client handoff|split <socket> <client> <request> | traced <program> ...\n", stderr);
  return 2;
}
