#include "commands/nix.hpp"

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "logging/capture.hpp"
#include "state/config_dir.hpp"
#include "state/nix_install_state.hpp"
#include "system/nix/fixture.hpp"
#include "system/nix/install.hpp"
#include "testing/loopback_server.hpp"
#include "testing/run.hpp"

namespace ravlin::commands::nix {
namespace {

using system::nix::test::NixSandbox;
using test::CommandHarness;

// nix_check asks the login shell for Nix and the search path for
// darwin-rebuild, records both flags, and announces only a change.
TEST(NixCheck, RecordsWhatItFinds) {
  CommandHarness h;
  NixSandbox sandbox;  // HOME (the login shell's profile) in its own folder
  sandbox.use_fake_bin();
  const auto login_bin = sandbox.root() / "login-bin";
  std::filesystem::create_directories(login_bin);
  sandbox.login_profile("PATH=\"" + login_bin.string() + ":" + sandbox.tools().string() + "\"\n");
  const std::string missing = R"({"installed":false,"version":null,"darwinRebuildAvailable":false})";

  struct Step {
    std::string nix_script;  // empty: no nix
    bool darwin_rebuild;
    std::string answer;
    std::size_t events_after;
  };
  const std::vector<Step> steps = {
      {"", false, missing, 1},
      {"", true, missing, 1},  // without Nix darwin-rebuild is not looked for
      {"echo 'nix (Nix) 2.99.1'\n", false,
       R"({"installed":true,"version":"nix (Nix) 2.99.1","darwinRebuildAvailable":false})", 2},
      {"echo 'nix (Nix) 2.99.1'\n", false,
       R"({"installed":true,"version":"nix (Nix) 2.99.1","darwinRebuildAvailable":false})", 2},
      {"echo 'nix (Nix) 2.99.1'\n", true,
       R"({"installed":true,"version":"nix (Nix) 2.99.1","darwinRebuildAvailable":true})", 3},
      // Nix answers "--version" with a failure: not installed.
      {"exit 1\n", true, missing, 4},
  };
  for (const Step& step : steps) {
    std::filesystem::remove(login_bin / "nix");
    if (!step.nix_script.empty()) testing::write_script(login_bin, "nix", step.nix_script);
    std::filesystem::remove(sandbox.fake_bin() / "darwin-rebuild");
    if (step.darwin_rebuild) sandbox.fake("darwin-rebuild", "exit 0\n");

    EXPECT_EQ(h.call("nix_check"), Answer(step.answer)) << step.nix_script;
    const auto state = state::nix_install_state::get(h.app);
    auto expected = wire::parse(step.answer);
    EXPECT_EQ(state.installed, (*expected)["installed"].get<bool>());
    EXPECT_EQ(state.darwin_rebuild_available, (*expected)["darwinRebuildAvailable"].get<bool>());
    EXPECT_EQ(h.events->payloads("nix_install_state_changed").size(), step.events_after) << step.answer;
  }
  EXPECT_EQ(h.call("get_nix_install_state"),
            Answer(R"({"installed":false,"darwinRebuildAvailable":false,"installing":false,"installPhase":null,)"
                   R"("prefetching":false,"lastError":null})"));
}

TEST(FlakeListHosts, ThroughRealNixEval) {
  CommandHarness h;
  NixSandbox sandbox;
  const auto flake = sandbox.flake(
      "config", {{"flake.nix", "{ outputs = { self }: { darwinConfigurations = { b = {}; a = {}; }; }; }\n"}});
  ASSERT_TRUE(state::config_dir::set_config_dir(h.app, flake.string()));
  EXPECT_EQ(h.call("flake_list_hosts"), Answer(R"(["a","b"])"));

  const auto bare = sandbox.flake("bare", {{"flake.nix", "{ outputs = { self }: { }; }\n"}});
  ASSERT_TRUE(state::config_dir::set_config_dir(h.app, bare.string()));
  logging::LogCapture logs;
  auto failed = h.call("flake_list_hosts");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to list hosts: ")) << failed.error();
  EXPECT_NE(failed.error().find("does not provide attribute"), std::string::npos) << failed.error();
  EXPECT_TRUE(logs.contains("command error command=\"flake_list_hosts\""));
}

// Without a configured directory the canonical one is read, and neither made
// nor approved.
TEST(FlakeListHosts, UnconfiguredReadsTheCanonicalDirectoryWithoutMakingIt) {
  CommandHarness h;
  NixSandbox sandbox;
  auto failed = h.call("flake_list_hosts");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "nix: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(h.canonical_dir));
}

// The installation starts on a task of its own and the command answers at
// once; its end (here a failed download) arrives as the end event and in the
// installation state.
TEST(NixInstallStart, AnswersAtOnceAndReportsTheEnd) {
  CommandHarness h;
  NixSandbox sandbox;
  sandbox.login_profile("PATH=\"" + sandbox.tools().string() + "\"\n");  // no nix
  system::nix::InstallOptions options;
  const testing::RefusedPort refused;
  options.download_origin = refused.url();
  options.temp_dir = h.tmp / "downloads";
  std::filesystem::create_directories(options.temp_dir);
  h.app.manage(std::make_shared<system::nix::InstallOptions>(std::move(options)));

  EXPECT_EQ(h.call("nix_install_start"), Answer(R"({"ok":true})"));
  ASSERT_TRUE(h.events->wait_for("nix:install:end", 1, std::chrono::seconds(60)));
  h.app.tasks().wait_idle();
  const auto state = state::nix_install_state::get(h.app);
  EXPECT_FALSE(state.installing);
  ASSERT_TRUE(state.last_error.has_value());
  EXPECT_TRUE(state.last_error->starts_with("Failed to download Nix installer")) << *state.last_error;
}

}  // namespace
}  // namespace ravlin::commands::nix
