// Queues transcript lines and returns from main at once:
//   session_log_exit_probe <folder> <count>
// prints the transcript's path. Every line must be in it after the exit.
#include <iostream>
#include <string>

#include "platform/app.hpp"
#include "state/session_log.hpp"

int main(int argc, char** argv) {
  using namespace ravlin;
  if (argc != 3) return 2;
  const std::filesystem::path root = argv[1];
  const int count = std::stoi(argv[2]);
  const auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(root)});
  state::session_log::LogContext context;
  context.folders = platform::UserFolders::under(root);
  auto path = state::session_log::create_session_log(context);
  if (!path) {
    std::cerr << path.error().full_message() << "\n";
    return 3;
  }
  std::cout << path->string() << std::endl;
  // Each line carries a token the built-in rules redact, so the writer is
  // busy with the scanner when the program ends.
  const std::string token = "ghp_" + std::string("aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dF3hJ5");
  for (int i = 0; i < count; ++i) {
    state::session_log::append_event_ordered(app, *path, "evolve_event",
                                             wire::Value{{"seq", i}, {"text", "push with " + token}});
  }
  return 0;
}
