// Start-up of the desktop application to a ready bridge: the real binary,
// an empty configuration and fresh folders each time, from the start of the
// process until its bridge's endpoint file exists. Next to it, in the same
// run, the start of a program that does nothing (/bin/true), the floor of
// starting any process here.
//
// RAVLIN_STARTUP_BINARY names another build of `ravlin` to time instead (with
// RAVLIN_STARTUP_LIBRARY_PATH as its library path), so that two builds can be
// timed in turn on the same machine.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "process/process.hpp"
#include "utils/task_group.hpp"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path root;
  Scratch() {
    root = fs::temp_directory_path() / ("ravlin-startup-bench-" + std::to_string(::getpid()));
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
  }
  ~Scratch() { fs::remove_all(root); }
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

void StartToReadyBridge(benchmark::State& state) {
  Scratch scratch;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(scratch.root / "data");
    const fs::path data = scratch.root / "data" / "com.halvenbrix.ravlin";
    const fs::path endpoint = data / "bridge.json";
    // An empty configuration folder of the run's own.
    fs::create_directories(data);
    fs::create_directories(scratch.root / "nix-config");
    std::ofstream(data / "global-preferences.json") << "{\"configDir\":\"" << (scratch.root / "nix-config").string() << "\"}";
    const char* other = std::getenv("RAVLIN_STARTUP_BINARY");
    ravlin::process::Command command(other != nullptr ? other : RAVLIN_BINARY);
    command.env = environment(scratch.root);
    if (const char* libraries = std::getenv("RAVLIN_STARTUP_LIBRARY_PATH")) (*command.env)["LD_LIBRARY_PATH"] = libraries;
    command.timeout = std::chrono::seconds(60);
    std::stop_source stop;
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    std::thread child([&] { (void)ravlin::process::run(command, stop.get_token()); });
    while (!fs::exists(endpoint)) {
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) {
        stop.request_stop();
        child.join();
        throw std::runtime_error("the bridge did not come up");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.PauseTiming();
    stop.request_stop();
    child.join();
    state.ResumeTiming();
  }
}
BENCHMARK(StartToReadyBridge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void StartTrue(benchmark::State& state) {
  ravlin::process::Command command("/bin/true");
  command.env = ravlin::process::Environment{{"PATH", "/usr/bin:/bin"}};
  for (auto _ : state) (void)ravlin::process::run(command);
}
BENCHMARK(StartTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
