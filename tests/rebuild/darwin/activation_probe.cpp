// Runs one activation through the application's real routes, for the tests
// that need the real root helper daemon: tests place it where the installed
// `ravlin` would be, since the daemon serves nothing else.
//
//   activation_probe <socket> <service state file> <store> <activate path> <allow helper: 0|1> [osascript]
//
// The administrator prompt runs `osascript` (/bin/false unless given). Like
// the installed application, it first makes itself one no other process of
// its user can debug.
//
// Prints the outcome as one JSON object and exits 0, or prints "error: " and
// the failure and exits 1.

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "os/processes.hpp"
#include "platform/service_management.hpp"
#include "process/process.hpp"
#include "rebuild/darwin/activation.hpp"
#include "utils/task_group.hpp"

int main(int argc, char** argv) {
  using namespace ravlin;
  (void)os::close_to_debuggers();  // as the installed application does first
  process::ignore_sigpipe();
  if (argc != 6 && argc != 7) {
    std::fputs("error: usage: activation_probe <socket> <state file> <store> <activate> <0|1> [osascript]\n", stdout);
    return 1;
  }
  utils::TaskGroup tasks;
  const rebuild::darwin::ActivationHost host{
      .service = {std::make_shared<platform::ServiceManagement>(std::filesystem::path(argv[2])), argv[1], &tasks},
      .osascript = argc == 7 ? std::filesystem::path(argv[6]) : std::filesystem::path("/bin/false"),
      .executable = std::filesystem::path("/bin/false"),
      .store = argv[3],
      .uid = std::nullopt};
  auto out = rebuild::darwin::run_activate_with_path(argv[4], std::string_view(argv[5]) == "1", host);
  if (!out) {
    std::printf("error: %s\n", out.error().full_message().c_str());
    return 1;
  }
  const nlohmann::json result = {
      {"stdout", out->stdout_text}, {"stderr", out->stderr_text}, {"code", out->code}, {"success", out->success}};
  std::printf("%s\n", result.dump().c_str());
  return 0;
}
