#pragma once
// The real `ravlin` desktop application as a child process of a test, with
// its home, data, state and configuration folders in a temporary folder and
// a log file there, reached through its loopback bridge.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "testing/bridge_client.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::testing {

class DesktopApp {
 public:
  DesktopApp();
  // Ends the child (killed when still running).
  ~DesktopApp();

  const TempDir& root() const { return root_; }
  process::Environment& env() { return env_; }
  std::filesystem::path data_dir() const;  // the application data folder
  std::filesystem::path log_file() const { return root_ / "ravlin.log"; }
  std::filesystem::path endpoint_file() const { return data_dir() / "bridge.json"; }
  // The configured configuration folder (empty, not a repository).
  std::filesystem::path config_dir() const { return root_ / "nix-config"; }

  // Starts the child with these arguments (again, once an earlier one ended).
  void start(std::vector<std::string> args = {});
  // Waits for the endpoint file and connects; false when the child ended
  // first or the time ran out.
  bool wait_ready(std::chrono::seconds timeout = std::chrono::seconds(60));
  // Waits for the child to end; nothing when it still runs after `timeout`.
  std::optional<process::Output> wait_exit(std::chrono::seconds timeout = std::chrono::seconds(60));
  bool running();

  BridgeClient& client() { return *client_; }
  std::string log_text() const;
  // Waits until the log file holds `text` (at or after byte `from`).
  bool wait_for_log(const std::string& text, std::size_t from = 0,
                    std::chrono::seconds timeout = std::chrono::seconds(30)) const;

 private:
  TempDir root_{"ravlin-desktop"};
  process::Environment env_;
  std::stop_source stop_;
  std::future<Result<process::Output>> child_;
  std::optional<process::Output> ended_;
  std::unique_ptr<BridgeClient> client_;
};

}  // namespace ravlin::testing
