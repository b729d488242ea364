#include <string>
#include <vector>

#include "main/entry.hpp"
#include "process/process.hpp"
#if defined(RAVLIN_TEST_BUILD)
#include <fmt/format.h>

#include "evolve/agent/lifecycle.hpp"
#include "os/files.hpp"
#include "os/processes.hpp"
#include "privileged_helper/test_build_config.hpp"
#include "utils/files.hpp"
#endif

int main(int argc, char** argv) {
  ravlin::process::ignore_sigpipe();
  std::vector<std::string> args(argv, argv + argc);
  auto modes = ravlin::entry::default_modes();
#if defined(RAVLIN_TEST_BUILD)
  // The root-activation mode of the test build takes its system paths from
  // the file beside the executable.
  modes.root_activation = [](std::span<const std::string> args) {
    auto config = ravlin::privileged_helper::test_build::Config::load();
    if (!config) {
      const std::string line = fmt::format("ravlin root activation failed: {}\n", config.error());
      (void)ravlin::os::write(ravlin::os::kStandardError, line.data(), line.size());  // nowhere else to report to
      return 1;
    }
    return ravlin::privileged_helper::root_activation::run(args, config->root_activation());
  };
  // The command line of the test build can hold its restore still between
  // the working tree and the index: "restoreGate" {"paused": file it writes
  // then, "go": a FIFO it waits on until a writer has opened and closed it}.
  modes.cli = [](ravlin::platform::AppContext context, std::span<const std::string> args) {
    auto config = ravlin::privileged_helper::test_build::Config::load();
    if (!config) {
      const std::string line = fmt::format("ravlin test build: {}\n", config.error());
      (void)ravlin::os::write(ravlin::os::kStandardError, line.data(), line.size());  // nowhere else to report to
      return 1;
    }
    return ravlin::entry::run_cli_mode(std::move(context), args, [json = config->json](const auto& app) {
      if (!json.contains("restoreGate")) return;
      const std::string paused = json["restoreGate"]["paused"].get<std::string>();
      const std::string go = json["restoreGate"]["go"].get<std::string>();
      (void)app.manage(std::make_shared<ravlin::evolve::agent::lifecycle::RestorePause>(
          ravlin::evolve::agent::lifecycle::RestorePause{[paused, go] {
            (void)ravlin::utils::write_file_atomic(paused, "");
            const auto fd = ravlin::os::open(go.c_str(), O_RDONLY);
            if (!fd) return;
            char byte;
            for (auto got = ravlin::os::read(fd->get(), &byte, 1); got && *got > 0;
                 got = ravlin::os::read(fd->get(), &byte, 1)) {
            }
          }}));
    });
  };
#endif
  return ravlin::entry::run(args, modes);
}
