#pragma once
// Invokes shell commands the way the front end does: by name, with the JSON
// text of the argument object, through the command dispatcher, on a fresh
// application whose folders (home, data, the canonical configuration
// directory) all lie in a temporary folder. Every event is recorded.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands/frame.hpp"
#include "logging/capture.hpp"
#include "platform/app.hpp"
#include "platform/events.hpp"
#include "testing/printers.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::commands::test {

struct CommandHarness {
  testing::TempDir tmp{"ravlin-commands"};
  testing::ScopedEnv env;
  std::filesystem::path home = tmp / "home";
  std::filesystem::path data_dir = tmp / "appdata";
  // Stands in for "/etc/nix-darwin".
  std::filesystem::path canonical_dir = tmp / "etc" / "nix-darwin";
  platform::AppHandle app;
  std::shared_ptr<platform::RecordingListener> events = std::make_shared<platform::RecordingListener>();

  // With `managed_state`, the ten observables are registered as at start-up.
  explicit CommandHarness(bool managed_state = true);
  ~CommandHarness();

  // Invokes the command through the dispatcher and waits for its answer.
  // A name that is not a command fails the test.
  Answer call(std::string_view name, std::string_view args = "{}") const;

  std::filesystem::path data(std::string_view name) const { return data_dir / name; }

  // Puts the tests' fake nixd where only the agents' search path finds it
  // (~/.local/bin; PATH keeps the system folders only) and gives the
  // application a configuration folder for it to run in. Call it in
  // ASSERT_NO_FATAL_FAILURE.
  void install_fake_nixd();
};

// The "command error" events among the captured lines.
std::size_t command_errors(const logging::LogCapture& logs);

// A body's result as the front end reads it: the value, or the top-level
// message of the error.
template <typename T>
std::expected<T, std::string> shown(Result<T> result) {
  if (!result) return std::unexpected(result.error().message());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace ravlin::commands::test
