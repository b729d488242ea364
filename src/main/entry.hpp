#pragma once
// The entry of the `ravlin` executable: chooses the mode from the first
// argument, sets up logging and builds the application context.

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "logging/subscriber.hpp"
#include "platform/app.hpp"
#include "platform/context.hpp"

namespace ravlin::entry {

inline constexpr std::string_view kRootActivateArg = "__ravlin-root-activate";
// The environment variable holding the log-filter directives.
inline constexpr std::string_view kLogFilterVar = "RAVLIN_LOG";

struct Modes {
  std::function<int(std::span<const std::string>)> root_activation;
  std::function<platform::AppContext()> build_context;
  std::function<int(platform::AppContext, std::span<const std::string>)> cli;
  std::function<int(platform::AppContext, std::span<const std::string> args, std::string env_label, std::string version,
                    std::shared_ptr<logging::GuardSlot>)>
      desktop;
};

// The modes of the real program.
Modes default_modes();

// Runs the program with its arguments (program name first); gives the exit
// status. First of all the process makes itself one that no other process of
// its user can debug (os::close_to_debuggers), whatever the mode.
int run(std::span<const std::string> args, const Modes& modes);

// What a test build adds to the command line's headless application before
// it runs (its seams, as managed state).
using CliSetup = std::function<void(const platform::AppHandle&)>;

// Command-line mode: parses the arguments and runs one evolution.
int run_cli_mode(platform::AppContext context, std::span<const std::string> args, const CliSetup& setup = {});

}  // namespace ravlin::entry
