#include "main/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "cli/evolve_command.hpp"
#include "db/db.hpp"
#include "e2e_runtime/e2e_runtime.hpp"
#include "env/env.hpp"
#include "env/variables.hpp"
#include "evolve/session_control.hpp"
#include "logging/file_writer.hpp"
#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "main/desktop.hpp"
#include "main/process_app.hpp"
#include "os/processes.hpp"
#include "platform/app.hpp"
#include "privileged_helper/root_activation.hpp"
#include "process/signals.hpp"
#include "state/managed_state.hpp"
#include "utils/panic.hpp"
#include "utils/text.hpp"

namespace ravlin::entry {

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

void print_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

logging::Filter choose_filter() {
  if (auto directives = e2e_runtime::value(kLogFilterVar)) {
    if (auto parsed = logging::Filter::parse(*directives)) return *parsed;
  }
  return logging::Filter::at(logging::Level::Info);
}

// Colours stay on unless NO_COLOR holds a non-empty, valid value.
bool console_colour() {
  const auto raw = env::variable("NO_COLOR");
  if (!raw || raw->empty()) return true;
  const std::string_view text(*raw);
  return utils::to_valid_utf8(text) != text;
}

void setup_logging(logging::GuardSlot& slot) {
  logging::Filter filter = choose_filter();
  const bool colour = console_colour();
  const std::optional<std::string> path = env::logfile();
  if (!path) {
    if (!logging::install(filter, colour)) panic("failed to set global default subscriber");
    return;
  }
  auto writer = logging::open_log_file(*path);
  if (!writer) {
    print_stderr(fmt::format("[ravlin] Failed to open RAVLIN_LOGFILE {}: {}\n", *path, writer.error().message()));
    if (!logging::install(filter, colour)) panic("failed to set global default subscriber");
    return;
  }
  slot.put(std::make_unique<logging::FileGuard>(*writer));
  if (!logging::install(filter, colour, *writer)) panic("failed to set global default subscriber");
  std::error_code ec;
  std::filesystem::path shown = std::filesystem::canonical(*path, ec);
  if (ec) shown = *path;
  print_stderr(fmt::format("[ravlin] Logging to both console and {}\n", shown.string()));
  logging::info("ravlin", "RAVLIN_LOGFILE active at {}", shown.string());
}

// Builds the generated application context on a thread with an 8 MiB stack.
platform::AppContext build_context(const std::function<platform::AppContext()>& build) {
  std::optional<platform::AppContext> context;
  bool failed = false;
  const auto ran = os::run_on_thread(kContextStackSize, [&] {
    // A thread without a name runs the same.
    (void)os::name_current_thread("gen-app-context");
    try {
      context = build();
    } catch (...) {
      failed = true;
    }
  });
  if (!ran) panic("unable to create thread with 8MiB stack");
  if (failed || !context) {
    print_stderr("[ravlin] the generated application context panicked during creation\n");
    logging::flush();
    std::_Exit(101);
  }
  return std::move(*context);
}

// Ctrl-C or SIGTERM cancels the run the way the desktop's cancel does: its
// waits end, the build check's processes are killed, and the lifecycle
// restores the working tree and reports the failure. A second signal ends
// the process at once, unless the repository is at stake (its files as they
// were before the run only on the backup branch, until the restore is done):
// then it says at once where the files are and the process ends once the
// restore is done; a third ends it at once, after saying the same. Without
// the watcher the signals end the process as they would anyway.
void cancel_on_termination_signals(const platform::AppHandle& app) {
  auto on_first = [weak = app.weak()](int) {
    const auto locked = weak.lock();
    const auto control = locked ? evolve::session_control::of(*locked) : nullptr;
    // With the repository at stake a second signal waits for the restore, so
    // the hint says what it does then.
    print_stderr(control && control->branch_at_stake()
                     ? "\nInterrupted: cancelling the evolution and giving the repository back as it was. Interrupt "
                       "again to end the program once that is done, a third time to end it at once.\n"
                     : "\nInterrupted: cancelling the evolution. Interrupt again to end at once.\n");
    logging::warn("ravlin", "termination signal received; cancelling the evolution");
    if (control) control->cancel();
  };
  auto on_again = [weak = app.weak()](int sig, int count) {
    const auto locked = weak.lock();
    if (!locked) return process::Repeat::EndNow;
    const auto control = evolve::session_control::of(*locked);
    const auto branch = control->branch_at_stake();
    if (!branch) return process::Repeat::EndNow;
    const std::string where = fmt::format(
        "\nInterrupted again: the repository is being restored; its files as they were before the run are on the "
        "branch {}.",
        *branch);
    if (count > 2) {
      print_stderr(where + " Ending now.\n");
      return process::Repeat::EndNow;
    }
    print_stderr(where + " The program ends once the restore is done; interrupt once more to end it now.\n");
    logging::warn("ravlin", "termination signal received again; ending once the repository is restored");
    // Settled meanwhile: nothing is at stake any more.
    if (!control->when_settled([sig] { os::end_by_signal(sig); })) return process::Repeat::EndNow;
    return process::Repeat::Hold;
  };
  auto watching = process::watch_termination_signals(app.tasks(), std::move(on_first), std::move(on_again));
  if (!watching) {
    logging::warn("ravlin", "termination signals cannot be watched: {}", watching.error());
    process::unblock_termination_signals();
  }
}

// The command-line run: a headless application (no windows, no watcher),
// its state registered and its history database opened, then the command.
Result<void> run_evolve_headless(platform::AppContext context, const cli::Evolve& evolve, const CliSetup& setup) {
  const ProcessApp run(std::move(context));
  const platform::AppHandle& app = run.app;
  if (setup) setup(app);
  cancel_on_termination_signals(app);
  if (auto registered = state::register_managed_state(app); !registered) {
    print_stderr(fmt::format("Failed to initialize app state: {}\n", registered.error().message()));
    return fail(rephrased(registered.error(), "App state initialization failed: {}", registered.error().message()));
  }
  if (auto opened = db::init(app); !opened) {
    print_stderr(fmt::format("Failed to initialize database: {}\n", opened.error().message()));
    return fail(rephrased(opened.error(), "DB init failed: {}", opened.error().message()));
  }
  return cli::handle_evolve_command(app, evolve, [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  });
}

}  // namespace

Modes default_modes() {
  return Modes{
      .root_activation =
          [](std::span<const std::string> args) { return privileged_helper::root_activation::run(args); },
      .build_context = [] { return platform::generate_context(); },
      .cli = [](platform::AppContext context,
                std::span<const std::string> args) { return run_cli_mode(std::move(context), args); },
      .desktop =
          [](platform::AppContext context, std::span<const std::string> args, std::string env_label,
             std::string version, std::shared_ptr<logging::GuardSlot> slot) {
            return desktop::run(std::move(context), args,
                                desktop::SetupCaptures{std::move(env_label), std::move(version), std::move(slot)});
          },
  };
}

int run(std::span<const std::string> args, const Modes& modes) {
  // Before anything else, in every mode: the desktop application and the
  // command line have the root helper activate what they built, and the
  // helper serves only a client that no other process of its user can debug
  // or load code into (where this fails, the helper refuses the client).
  (void)os::close_to_debuggers();
  // Nothing may run before this check: no setting is read and no log file is
  // opened for a process that runs as root.
  if (args.size() >= 2 && args[1] == kRootActivateArg) return modes.root_activation(args);
  // Before any thread starts, so that every thread of the command line has
  // them blocked and only its signal task reads them.
  if (cli::should_run_cli(args)) process::block_termination_signals();

  auto slot = std::make_shared<logging::GuardSlot>();
  setup_logging(*slot);

  platform::AppContext context = build_context(modes.build_context);
  logging::debug("ravlin", "ravlin process booted");

  if (cli::should_run_cli(args)) {
    const int status = modes.cli(std::move(context), args);
    slot.reset();  // flushes and stops the file writer
    return status;
  }
  return modes.desktop(std::move(context), args, "prod", "0.33.1", slot);
}

int run_cli_mode(platform::AppContext context, std::span<const std::string> args, const CliSetup& setup) {
  auto parsed = cli::parse_cli(args);
  if (auto* text = std::get_if<std::string>(&parsed)) {
    print_stderr(fmt::format("Failed to parse CLI arguments: {}\n", *text));
    return 1;
  }
  const auto& parsed_cli = std::get<cli::Cli>(parsed);
  if (!parsed_cli.command) {
    print_stderr("No command specified. Use 'ravlin evolve --help' for usage information.\n");
    return 1;
  }
  const cli::Evolve& evolve = std::get<cli::Evolve>(*parsed_cli.command);
  const Result<void> outcome = run_evolve_headless(std::move(context), evolve, setup);
  if (outcome) {
    logging::info("ravlin", "CLI evolution completed successfully");
    return 0;
  }
  print_stderr(fmt::format("Evolution failed: {}\n", outcome.error().message()));
  logging::error("ravlin", "CLI evolution failed: {}", outcome.error());
  return 1;
}

}  // namespace ravlin::entry
