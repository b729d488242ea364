/*
 * Runs the built program as a child process for the tests and keeps everything it reads or writes
 * under one temporary root. The constructor prepares folders, preferences and environment; start
 * then runs the child on another thread, and wait_ready polls for the endpoint file and makes the
 * client from it. client() may be used only after wait_ready returned true. The child's output is
 * held in a future that can be read once, so wait_exit keeps the result for later calls.
 */
#include "main/desktop_app.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "testing/run.hpp"

namespace ravlin::testing {

DesktopApp::DesktopApp() : env_(base_environment(root_ / "home")) {
  std::filesystem::create_directories(root_ / "home");
  // Nothing reaches outside the machine: the option documentation's refresh
  // and the watcher's checks find a `nix` that refuses at once.
  write_script(root_ / "bin", "nix", "echo 'nix is not available in this test' >&2\nexit 1\n");
  // Put in front of the inherited PATH, so scripts in this folder win over installed programs of
  // the same name.
  env_["PATH"] = (root_ / "bin").string() + ":" + env_["PATH"];
  // A configuration folder of the test's own, never the default one.
  std::filesystem::create_directories(config_dir());
  write_file(data_dir() / "global-preferences.json",
             "{\"configDir\":" + nlohmann::json(config_dir().string()).dump() + "}");
  env_["XDG_DATA_HOME"] = (root_ / "data").string();
  env_["XDG_STATE_HOME"] = (root_ / "state").string();
  env_["XDG_CONFIG_HOME"] = (root_ / "config").string();
  env_["RAVLIN_LOGFILE"] = log_file().string();
  env_["RAVLIN_LOG"] = "debug";
  env_["NO_COLOR"] = "1";
}

DesktopApp::~DesktopApp() {
  client_.reset();
  if (child_.valid()) {
    // The stop request goes through the token given to process::run; the wait then keeps the
    // temporary root in place until the child has ended.
    stop_.request_stop();
    child_.wait();
  }
}

std::filesystem::path DesktopApp::data_dir() const { return root_ / "data" / "com.halvenbrix.ravlin"; }

void DesktopApp::start(std::vector<std::string> args) {
  client_.reset();
  ended_.reset();
  process::Command command(built_program("ravlin").string(), std::move(args));
  command.env = env_;
  command.cwd = root_.path();
  command.timeout = std::chrono::minutes(5);
  // The command is copied into the task, so later changes to env_ reach only the next start.
  // Assigning over a future from std::async waits for its task, so an earlier child must have
  // ended first.
  child_ = std::async(std::launch::async, [command, stop = stop_.get_token()] { return process::run(command, stop); });
}

bool DesktopApp::running() {
  // Once wait_exit has taken the result the future is no longer valid, which also counts as not
  // running.
  return child_.valid() && child_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

bool DesktopApp::wait_ready(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return false;
    std::error_code ec;
    if (std::filesystem::exists(endpoint_file(), ec)) {
      auto text = read_file(endpoint_file());
      // Parsing without exceptions: a file caught half written gives a value that is no object,
      // and the next pass reads it again.
      auto value = nlohmann::json::parse(text, nullptr, false);
      if (value.is_object() && value.contains("port") && value.contains("token")) {
        client_ = std::make_unique<BridgeClient>(value["port"].get<int>(), value["token"].get<std::string>());
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<process::Output> DesktopApp::wait_exit(std::chrono::seconds timeout) {
  // A future gives its result once, so a repeated call is answered from here.
  if (ended_) return ended_;
  if (!child_.valid() || child_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  auto result = child_.get();
  if (!result) return std::nullopt;
  ended_ = std::move(*result);
  return ended_;
}

std::string DesktopApp::log_text() const {
  std::error_code ec;
  if (!std::filesystem::exists(log_file(), ec)) return {};
  return read_file(log_file());
}

bool DesktopApp::wait_for_log(const std::string& text, std::size_t from, std::chrono::seconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = log_text();
    if (log.size() >= from && log.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace ravlin::testing
