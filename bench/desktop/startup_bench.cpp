// Start-up of the desktop application to a ready bridge: the real binary,
// from the start of the process until its bridge's endpoint file exists,
// with fresh folders and an empty configuration folder of its own.
//
//   DesktopStart/first   a first start: no data folder yet (the history
//                        database is created and migrated, the preferences
//                        written).
//   DesktopStart/later   a start over the data folder an earlier start left
//                        (as after a quit: no endpoint file, no socket).
//   BareServerStart      the reference, in the same run: a program that binds
//                        a loopback port with Boost.Beast and writes its port
//                        to a file, and nothing else.
//   StartTrue            the floor of starting any process here (/bin/true).
//
// RAVLIN_STARTUP_BINARY names another build of `ravlin` (with
// RAVLIN_STARTUP_LIBRARY_PATH as its library path); it is timed in the same
// run as this build, as DesktopStart/first/other and DesktopStart/later/other.
// Run with --benchmark_enable_random_interleaving=true so that the cases take
// turns and a change in the machine's load reaches them all alike.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "process/process.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kIterations = 10;
constexpr int kRepetitions = 5;

fs::path scratch_root(std::string_view name) {
  return fs::temp_directory_path() / ("ravlin-startup-bench-" + std::to_string(::getpid()) + "-" + std::string(name));
}

// Folders of one benchmark case, removed when it ends.
struct Scratch {
  fs::path root;
  explicit Scratch(std::string_view name) : root(scratch_root(name)) {
    fs::remove_all(root);
    fs::create_directories(root / "home");
    // Nothing reaches outside the machine: the documentation refresh finds a
    // `nix` that refuses at once.
    fs::create_directories(root / "bin");
    {
      std::ofstream nix(root / "bin" / "nix");
      nix << "#!/bin/sh\nexit 1\n";
    }
    fs::permissions(root / "bin" / "nix", fs::perms::owner_all);
    fs::create_directories(root / "nix-config");
  }
  ~Scratch() { fs::remove_all(root); }
  fs::path data() const { return root / "data" / "com.halvenbrix.ravlin"; }
};

ravlin::process::Environment environment(const fs::path& root) {
  ravlin::process::Environment env;
  env["HOME"] = (root / "home").string();
  env["PATH"] = (root / "bin").string() + ":/usr/bin:/bin";
  env["XDG_DATA_HOME"] = (root / "data").string();
  env["XDG_STATE_HOME"] = (root / "state").string();
  env["XDG_CONFIG_HOME"] = (root / "config").string();
  env["NO_COLOR"] = "1";
  return env;
}

// A program started and waited for until `file` exists; killed (and
// reaped) when this goes.
class Started {
 public:
  Started(const ravlin::process::Command& command, const fs::path& file)
      : child_([this, command] { (void)ravlin::process::run(command, stop_.get_token()); }) {
    const auto started = std::chrono::steady_clock::now();
    while (!fs::exists(file)) {
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) {
        stop_.request_stop();
        child_.join();
        throw std::runtime_error(command.program + " did not write " + file.string());
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  ~Started() {
    stop_.request_stop();
    if (child_.joinable()) child_.join();
  }

 private:
  std::stop_source stop_;
  std::thread child_;
};

// One timed start: from the start of the program until `file` exists.
void time_until_file(benchmark::State& state, const ravlin::process::Command& command, const fs::path& file) {
  std::optional<Started> running;
  running.emplace(command, file);
  state.PauseTiming();
  running.reset();
  state.ResumeTiming();
}

struct Build {
  std::string binary;
  std::optional<std::string> library_path;
};

ravlin::process::Command desktop_command(const Build& build, const Scratch& scratch) {
  ravlin::process::Command command(build.binary);
  command.env = environment(scratch.root);
  if (build.library_path) (*command.env)["LD_LIBRARY_PATH"] = *build.library_path;
  command.timeout = std::chrono::seconds(60);
  return command;
}

// A data folder as a user's first start finds it: only the preferences,
// naming the configuration folder.
void fresh_data_folder(const Scratch& scratch) {
  fs::remove_all(scratch.root / "data");
  fs::create_directories(scratch.data());
  std::ofstream(scratch.data() / "global-preferences.json")
      << "{\"configDir\":\"" << (scratch.root / "nix-config").string() << "\"}";
}

// What a quit leaves for the next start: everything but the endpoint file and
// the single-instance socket.
void as_after_a_quit(const Scratch& scratch) {
  fs::remove(scratch.data() / "bridge.json");
  fs::remove(scratch.data() / "single-instance.sock");
}

void DesktopFirstStart(benchmark::State& state, const Build& build) {
  const Scratch scratch("first");
  const auto command = desktop_command(build, scratch);
  for (auto _ : state) {
    state.PauseTiming();
    fresh_data_folder(scratch);
    state.ResumeTiming();
    time_until_file(state, command, scratch.data() / "bridge.json");
  }
}

void DesktopLaterStart(benchmark::State& state, const Build& build) {
  const Scratch scratch("later");
  const auto command = desktop_command(build, scratch);
  fresh_data_folder(scratch);
  // The first start, which makes the data folder, is not timed.
  { const Started first(command, scratch.data() / "bridge.json"); }
  for (auto _ : state) {
    state.PauseTiming();
    as_after_a_quit(scratch);
    state.ResumeTiming();
    time_until_file(state, command, scratch.data() / "bridge.json");
  }
}

void BareServerStart(benchmark::State& state) {
  const Scratch scratch("bare");
  const fs::path port_file = scratch.root / "port.json";
  ravlin::process::Command command(BARE_SERVER_BINARY, {port_file.string()});
  command.env = ravlin::process::Environment{{"PATH", "/usr/bin:/bin"}};
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(port_file);
    state.ResumeTiming();
    time_until_file(state, command, port_file);
  }
}

void StartTrue(benchmark::State& state) {
  ravlin::process::Command command("/bin/true");
  command.env = ravlin::process::Environment{{"PATH", "/usr/bin:/bin"}};
  for (auto _ : state) (void)ravlin::process::run(command);
}

void configure(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations)->Repetitions(kRepetitions);
}

// Registered before main runs: this build, and the other one when named.
const bool registered = [] {
  std::vector<std::pair<std::string, Build>> builds{{"this", Build{RAVLIN_BINARY, std::nullopt}}};
  if (const char* other = std::getenv("RAVLIN_STARTUP_BINARY")) {
    const char* libraries = std::getenv("RAVLIN_STARTUP_LIBRARY_PATH");
    builds.emplace_back("other", Build{other, libraries ? std::optional<std::string>(libraries) : std::nullopt});
  }
  for (const auto& [name, build] : builds) {
    configure(benchmark::RegisterBenchmark(("DesktopStart/first/" + name).c_str(), DesktopFirstStart, build));
    configure(benchmark::RegisterBenchmark(("DesktopStart/later/" + name).c_str(), DesktopLaterStart, build));
  }
  configure(benchmark::RegisterBenchmark("BareServerStart", BareServerStart));
  configure(benchmark::RegisterBenchmark("StartTrue", StartTrue));
  return true;
}();

}  // namespace
