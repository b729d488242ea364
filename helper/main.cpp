// ravlin-helper: the root launchd daemon that activates system generations
// for the console user's `ravlin` and `ravlin-sync-agent`. It takes no
// arguments and reads no settings; what it prints goes to standard error.

#include <string>

#include <fmt/format.h>

#include "os/descriptor.hpp"
#include "os/processes.hpp"
#include "privileged_helper/helper_runtime.hpp"
#include "process/process.hpp"
#if defined(RAVLIN_TEST_BUILD)
#include "privileged_helper/test_build_config.hpp"
#endif

namespace {

int fail_with(const ravlin::Error& error) {
  const std::string line = fmt::format("ravlin-helper failed: {}\n", error);
  (void)ravlin::os::write(ravlin::os::kStandardError, line.data(), line.size());  // nowhere else to report to
  return 1;
}

}  // namespace

int main() {
  using namespace ravlin::privileged_helper;
  ravlin::process::ignore_sigpipe();
#if defined(RAVLIN_TEST_BUILD)
  auto test_config = test_build::Config::load();
  if (!test_config) return fail_with(test_config.error());
  const auto config = test_config->daemon();
#else
  const auto config = helper_runtime::DaemonConfig::installed();
#endif
  if (auto served = helper_runtime::run_daemon(config); !served) return fail_with(served.error());
  return 0;
}
