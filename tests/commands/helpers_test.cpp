#include "commands/helpers.hpp"

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "git/fixture.hpp"
#include "logging/capture.hpp"
#include "state/config_dir.hpp"
#include "state/evolve_state.hpp"
#include "state/git_state.hpp"
#include "state/onboarding.hpp"
#include "state/preferences.hpp"
#include "state/ui_prefs.hpp"
#include "state/watcher.hpp"
#include "testing/temp_dir.hpp"
#include "wire/json.hpp"

namespace ravlin::commands::helpers {
namespace {

using test::CommandHarness;

std::size_t warnings(const logging::LogCapture& logs, std::string_view message) {
  std::size_t n = 0;
  for (const auto& line : logs.lines())
    if (line.level == logging::Level::Warn && line.target == kLogTarget && line.message == message) ++n;
  return n;
}

// Without a host (none stored, or an empty one) the directory is still made
// to exist first; the answer is the plain text, logged once as a warning and
// never as a command error.
TEST(HostnameAndConfigDir, NoHostConfigured) {
  for (const std::optional<std::string>& stored : {std::optional<std::string>{}, std::optional<std::string>("")}) {
    CommandHarness h;
    const auto dir = h.tmp / "config";
    ASSERT_TRUE(state::config_dir::set_config_dir(h.app, dir.string()));
    ASSERT_TRUE(state::preferences::write(h.app, [&](auto& p) { p.host_attr = stored; }));
    logging::LogCapture logs;
    EXPECT_EQ(test::shown(get_hostname_and_config_dir(h.app, "scan_launchd_items")),
              std::unexpected(std::string("No hostname configured")));
    EXPECT_EQ(warnings(logs, "No hostname configured."), 1u);
    EXPECT_EQ(test::command_errors(logs), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
  }
}

TEST(HostnameAndConfigDir, HostAndCreatedDirectory) {
  CommandHarness h;
  const auto dir = h.tmp / "deep" / "config";
  ASSERT_TRUE(state::config_dir::set_config_dir(h.app, dir.string()));
  ASSERT_TRUE(state::ui_prefs::set_host_attr(h.app, "my-mac"));
  EXPECT_EQ(get_hostname_and_config_dir(h.app, "scan_launchd_items"),
            (std::pair<std::string, std::string>{"my-mac", dir.string()}));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

// A directory that cannot be made fails through capture_err under the
// caller's name, before the host is looked at.
TEST(HostnameAndConfigDir, DirectoryThatCannotBeMade) {
  CommandHarness h;
  h.tmp.write("blocker", "a file");
  const auto dir = h.tmp / "blocker" / "config";
  ASSERT_TRUE(state::config_dir::set_config_dir(h.app, dir.string()));
  ASSERT_TRUE(state::ui_prefs::set_host_attr(h.app, "my-mac"));
  logging::LogCapture logs;
  auto result = get_hostname_and_config_dir(h.app, "homebrew_get_state_diff");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), dir.string() + ": Not a directory (os error 20)");
  EXPECT_TRUE(logs.contains("command error command=\"homebrew_get_state_diff\" error=\"" + dir.string() +
                            ": Not a directory (os error 20)\""));
}

// A new configuration directory: its status published, the watcher moved to
// it at the focused interval, and an empty session stored and announced, for
// a repository and for a plain folder alike.
TEST(HandleNewConfigDir, RepositoryAndPlainFolder) {
  CommandHarness h;
  git::testing::GitRepo repo;
  repo.write("flake.nix", "{ }\n");
  repo.commit_all("first");
  repo.write("extra.nix", "{ }\n");

  // A session from before, which the switch must drop.
  shared_types::EvolveSession old;
  old.evolution_id = 7;
  state::evolve_state::write_session(h.app, old);

  ASSERT_EQ(handle_new_config_dir(h.app, repo.path().string()), Result<void>{});
  const auto git_state = state::git_state::get(h.app);
  ASSERT_TRUE(git_state.git_status.has_value());
  ASSERT_EQ(git_state.git_status->files.size(), 1u);
  EXPECT_EQ(git_state.git_status->files[0].path, "extra.nix");
  EXPECT_FALSE(h.events->payloads("git_state_changed").empty());
  EXPECT_EQ(state::watcher::watched_dir(h.app), repo.path().string());
  EXPECT_EQ(state::watcher::interval_ms(h.app), 2500u);
  state::watcher::stop_watching(h.app);  // its polls announce the session too
  EXPECT_EQ(state::evolve_state::get_session(h.app), shared_types::EvolveSession{});
  auto projections = h.events->payloads("evolve_state_changed");
  ASSERT_FALSE(projections.empty());
  auto projection = wire::parse(projections.back());
  ASSERT_TRUE(projection.has_value());
  EXPECT_EQ((*projection)["evolutionId"], nullptr);
  EXPECT_EQ((*projection)["step"], "manualEvolve");  // projected with the repository's change rows

  // A folder that is no repository: no status to publish, the rest the same.
  const auto plain = h.tmp / "plain";
  std::filesystem::create_directories(plain);
  state::evolve_state::write_session(h.app, old);
  const auto sessions_before = h.events->payloads("evolve_state_changed").size();
  ASSERT_EQ(handle_new_config_dir(h.app, plain.string()), Result<void>{});
  EXPECT_EQ(state::watcher::watched_dir(h.app), plain.string());
  state::watcher::stop_watching(h.app);
  EXPECT_EQ(state::evolve_state::get_session(h.app), shared_types::EvolveSession{});
  EXPECT_GE(h.events->payloads("evolve_state_changed").size(), sessions_before + 1);  // at least the stored session's
  EXPECT_EQ((*wire::parse(h.events->payloads("evolve_state_changed").back()))["step"], "begin");
}

TEST(MarkConfigDirProvisional, RecordsOrWarns) {
  CommandHarness h;
  mark_config_dir_provisional(h.app, h.tmp / "new-config");
  EXPECT_EQ(state::onboarding::try_read(h.app)->provisional_config_dir, (h.tmp / "new-config").string());
  EXPECT_EQ(h.events->payloads("onboarding_state_changed").size(), 1u);
  mark_config_dir_provisional(h.app, h.tmp / "new-config");  // unchanged: not announced again
  EXPECT_EQ(h.events->payloads("onboarding_state_changed").size(), 1u);

  CommandHarness unmanaged(false);
  logging::LogCapture logs;
  mark_config_dir_provisional(unmanaged.app, unmanaged.tmp / "x");
  EXPECT_EQ(warnings(logs, "Failed to record provisional config dir: OnboardingState observable is not managed"), 1u);
}

}  // namespace
}  // namespace ravlin::commands::helpers
