// A client of the root helper daemon built from the real client code, for
// the daemon's tests: tests place it where the installed `ravlin` would be
// (or anywhere else) and run it as the user they want.
//
//   client_probe status <socket> [read timeout in seconds, 20 unless given]
//   client_probe dumpable-status <socket>
//     the same status probe from a process that lets other processes of its
//     user attach to it again, as a client without the measure would
//   client_probe request <socket> <HelperRequest JSON>
//   client_probe activate <socket> <store> <activate path>
//   client_probe hold    (runs until its standard input ends, asking nothing)
//   client_probe wait    (says "waiting" on standard error, then runs until it
//                         is killed, asking nothing: a long-lived client)
//   client_probe raw <socket> <bytes>
//     takes its turn as the client does, writes the bytes as they are, says
//     "sent" on standard error, then prints all the daemon writes until it
//     closes the connection: a client that sends what no client would
//   client_probe idle <socket> <count>
//     makes that many connections, each taking its turn, says "holding
//     <count> connections" on standard error and then holds them, writing
//     nothing, until it is killed
//
// Prints the reply as one JSON line and exits 0, or prints "error: " and the
// failure and exits 1. Like the installed programs, it first makes itself
// one no other process of its user can debug.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "os/processes.hpp"
#include "os/sockets.hpp"
#include "platform/peer.hpp"
#include "privileged_helper/client.hpp"
#include "privileged_helper/protocol.hpp"
#include "process/process.hpp"
#include "utils/files.hpp"
#include "wire/codec.hpp"

namespace {

using namespace ravlin::privileged_helper;

// A connection that has had its turn (or was answered in its place), or
// -1 when there was none.
int connect_and_wait(const char* socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

int send_raw(const char* socket_path, std::string_view bytes) {
  const int fd = connect_and_wait(socket_path);
  if (fd < 0) {
    std::perror("connect");
    return 1;
  }
  if (auto turn = ravlin::platform::await_turn(fd); turn && *turn) (void)ravlin::os::send_all(fd, bytes);
  std::fputs("sent\n", stderr);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return 0;
}

void hold() {
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
}

[[noreturn]] void wait_until_killed() {
  for (;;) ::pause();
}

int stay_idle(const char* socket_path, int count) {
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    const int fd = connect_and_wait(socket_path);
    if (fd < 0) {
      std::perror("connect");
      return 1;
    }
    (void)ravlin::platform::await_turn(fd);
    held.push_back(fd);
  }
  std::fprintf(stderr, "holding %d connections\n", count);
  wait_until_killed();
}

ravlin::Result<protocol::HelperResponse> ask(int argc, char** argv) {
  const std::string mode = argv[1];
  const std::filesystem::path socket = argv[2];
  if (mode == "status") {
    const std::uint64_t seconds = argc >= 4 ? std::stoull(argv[3]) : 20;
    return client::request_with_timeout(protocol::HelperRequest::status(), seconds, socket);
  }
  if (mode == "dumpable-status") {
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    return client::request_with_timeout(protocol::HelperRequest::status(), 20, socket);
  }
  if (mode == "request" && argc == 4) {
    auto request = TRY(ravlin::wire::from_text<protocol::HelperRequest>(argv[3]));
    return client::request_with_timeout(request, 60, socket);
  }
  if (mode == "activate" && argc == 5) {
    auto request = TRY(protocol::current_user_activation_request(argv[4], "/probe/bin", argv[3]));
    return client::activate_store_path(std::move(request), socket);
  }
  return ravlin::fail("usage: client_probe status|dumpable-status|request|activate <socket> ...");
}

}  // namespace

int main(int argc, char** argv) {
  (void)ravlin::os::close_to_debuggers();
  ravlin::process::ignore_sigpipe();
  if (argc == 2 && std::string_view(argv[1]) == "hold") {
    hold();
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "wait") {
    std::fputs("waiting\n", stderr);
    wait_until_killed();
  }
  if (argc == 4 && std::string_view(argv[1]) == "raw") return send_raw(argv[2], argv[3]);
  if (argc == 4 && std::string_view(argv[1]) == "idle") return stay_idle(argv[2], std::stoi(argv[3]));
  if (argc < 3) {
    std::fputs("error: usage: client_probe status|request|activate <socket> ...\n", stdout);
    return 1;
  }
  auto reply = ask(argc, argv);
  if (!reply) {
    std::printf("error: %s\n", reply.error().full_message().c_str());
    return 1;
  }
  std::printf("%s\n", ravlin::wire::to_text(*reply).c_str());
  return 0;
}
