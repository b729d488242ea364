/*
 * Builds the isolated application the command tests run against and turns its callback-style
 * dispatcher into a blocking call. The constructor redirects the environment and hands over the
 * replacement options before it registers managed state, so registration already finds the
 * temporary paths in place. A call then goes through dispatch into a promise, and the test thread
 * waits on its future.
 */
#include "commands/harness.hpp"

#include <chrono>
#include <future>

#include "state/build_state.hpp"
#include "state/config_dir.hpp"
#include "state/managed_state.hpp"
#include "state/watcher.hpp"
#include "storage/canonical_config.hpp"
#include "system/nix/command.hpp"

namespace ravlin::commands::test {

CommandHarness::CommandHarness(bool managed_state)
    : app(platform::AppHandle::create({.folders = platform::UserFolders::under(tmp / "home")})) {
  std::filesystem::create_directories(home);
  env.set("HOME", home.string());
  env.set("RAVLIN_APP_DATA_DIR", data_dir.string());
  storage::canonical_config::Options canonical;
  canonical.dir = canonical_dir;
  canonical.user_name = [] { return Result<std::string>(std::string("tester")); };
  app.manage(std::make_shared<storage::canonical_config::Options>(std::move(canonical)));
  // The system profile, the current-system link and the watcher's settings
  // stay inside the temporary folder too.
  app.manage(std::make_shared<state::build_state::SystemProfile>(
      state::build_state::SystemProfile{.path = tmp / "profiles" / "system"}));
  app.manage(
      std::make_shared<system::nix::HostPaths>(system::nix::HostPaths{.current_system = tmp / "current-system"}));
  app.manage(std::make_shared<state::watcher::Options>(state::watcher::Options{.auto_update_mode_variable = "off"}));
  // Attached before registration, so that events sent while the state is being registered are
  // recorded too.
  app.listen(events);
  if (managed_state) {
    auto registered = state::register_managed_state(app);
    EXPECT_TRUE(registered.has_value()) << registered.error().full_message();
  }
}

// The body runs before any member is destroyed, so the application shuts down while the temporary
// folder and the listener still exist.
CommandHarness::~CommandHarness() { app.shutdown(); }

// Works once per harness: create_symlink throws if the link is already there. It does not check
// its target, so an unbuilt fake_nixd shows only when something runs it.
void CommandHarness::install_fake_nixd() {
  const std::filesystem::path local_bin = home / ".local/bin";
  std::filesystem::create_directories(local_bin);
  std::filesystem::create_symlink(std::filesystem::path(RAVLIN_BINARY_DIR) / "tests/editor/fake_nixd",
                                  local_bin / "nixd");
  env.set("PATH", "/usr/bin:/bin");
  const std::filesystem::path config = tmp / "config";
  std::filesystem::create_directories(config);
  ASSERT_TRUE(state::config_dir::set_config_dir(app, config.string()));
}

Answer CommandHarness::call(std::string_view name, std::string_view args) const {
  // Shared with the callback, so an answer that comes after the wait below has given up still
  // finds a live promise.
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  const bool handled = dispatch(app, name, std::string(args), [answer](Answer a) { answer->set_value(std::move(a)); });
  if (!handled) {
    ADD_FAILURE() << "not a command: " << name;
    return std::unexpected(std::string("not a command"));
  }
  if (future.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer from " << name;
    return std::unexpected(std::string("no answer"));
  }
  return future.get();
}

std::size_t command_errors(const logging::LogCapture& logs) {
  std::size_t n = 0;
  for (const auto& line : logs.lines())
    if (line.level == logging::Level::Error && line.message.starts_with("command error")) ++n;
  return n;
}

}  // namespace ravlin::commands::test
