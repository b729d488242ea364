// A client of the root helper daemon built from the real client code, for
// the daemon's tests: tests place it where the installed `ravlin` would be
// (or anywhere else) and run it as the user they want.
//
//   client_probe status <socket> [read timeout in seconds, 20 unless given]
//   client_probe request <socket> <HelperRequest JSON>
//   client_probe activate <socket> <store> <activate path>
//   client_probe hold    (runs until its standard input ends, asking nothing)
//
// Prints the reply as one JSON line and exits 0, or prints "error: " and the
// failure and exits 1.

#include <cstdio>
#include <string>
#include <string_view>

#include "privileged_helper/client.hpp"
#include "privileged_helper/protocol.hpp"
#include "process/process.hpp"
#include "wire/codec.hpp"

namespace {

using namespace ravlin::privileged_helper;

ravlin::Result<protocol::HelperResponse> ask(int argc, char** argv) {
  const std::string mode = argv[1];
  const std::filesystem::path socket = argv[2];
  if (mode == "status") {
    const std::uint64_t seconds = argc >= 4 ? std::stoull(argv[3]) : 20;
    return client::request_with_timeout(protocol::HelperRequest::status(), seconds, socket);
  }
  if (mode == "request" && argc == 4) {
    auto request = TRY(ravlin::wire::from_text<protocol::HelperRequest>(argv[3]));
    return client::request_with_timeout(request, 60, socket);
  }
  if (mode == "activate" && argc == 5) {
    auto request = TRY(protocol::current_user_activation_request(argv[4], "/probe/bin", argv[3]));
    return client::activate_store_path(std::move(request), socket);
  }
  return ravlin::fail("usage: client_probe status|request|activate <socket> ...");
}

}  // namespace

int main(int argc, char** argv) {
  ravlin::process::ignore_sigpipe();
  if (argc == 2 && std::string_view(argv[1]) == "hold") {
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    return 0;
  }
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
