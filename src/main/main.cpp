#include <string>
#include <vector>

#include "main/entry.hpp"
#include "process/process.hpp"
#if defined(RAVLIN_TEST_BUILD)
#include <unistd.h>

#include <fmt/format.h>

#include "privileged_helper/test_build_config.hpp"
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
      (void)!::write(STDERR_FILENO, line.data(), line.size());
      return 1;
    }
    return ravlin::privileged_helper::root_activation::run(args, config->root_activation());
  };
#endif
  return ravlin::entry::run(args, modes);
}
