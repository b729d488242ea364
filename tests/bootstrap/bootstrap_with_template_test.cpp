// Its own test program: it changes this process's environment (data folder,
// HOME and Nix settings), and the Nix search path is fixed on first use.
#include <gtest/gtest.h>

#include "bootstrap/default_config.hpp"
#include "git/fixture.hpp"
#include "logging/capture.hpp"
#include "platform/resources.hpp"
#include "state/config_dir.hpp"
#include "state/preferences.hpp"
#include "system/nix/command.hpp"
#include "testing/run.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::bootstrap::default_config {
namespace {

namespace fs = std::filesystem;
using ravlin::testing::TempDir;

std::string git_out(const fs::path& dir, const std::vector<std::string>& args) {
  static git::testing::GitRepo env_of;
  process::Command cmd("git", args);
  cmd.env = env_of.environment();
  cmd.cwd = dir;
  auto out = process::run(cmd);
  EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().message());
  std::string text = out ? out->stdout_text : std::string();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// An application whose configuration directory is a temporary folder, whose
// resources are the given folder and whose login shell answers "nix
// --version" as told.
struct BootstrapApp {
  TempDir tmp{"ravlin-bootstrap"};
  ravlin::testing::ScopedEnv env;
  fs::path config = tmp / "config";
  platform::AppHandle app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});

  BootstrapApp(const fs::path& resources, bool nix_installed) {
    env.set("RAVLIN_APP_DATA_DIR", (tmp / "appdata").string())
        .set("HOME", (tmp / "home").string())
        .set("XDG_CACHE_HOME", (tmp / "home/.cache").string())
        .set("NIX_USER_CONF_FILES", (tmp / "nix.conf").string())
        .unset_all({"NIX_CONFIG", "NIX_PATH"});
    tmp.write("nix.conf",
              "sandbox = false\nsubstituters =\nbuild-users-group =\nexperimental-features = nix-command flakes\n");
    app.manage(std::make_shared<state::preferences::PreferencesObservable>(shared_types::GlobalPreferences{}));
    EXPECT_TRUE(state::config_dir::set_config_dir(app, config.string()));
    app.manage(std::make_shared<platform::ResourceDirectory>(platform::ResourceDirectory{resources}));
    const auto shell = ravlin::testing::write_script(tmp / "bin", "login-shell",
                                                     nix_installed ? "exit 0\n" : "exit 1\n");
    app.manage(std::make_shared<system::nix::HostPaths>(system::nix::HostPaths{.login_shell = shell}));
  }
};

const fs::path kResources = fs::path(RAVLIN_SOURCE_DIR) / "resources";

TEST(BootstrapWithTemplate, ScaffoldsTheChosenTemplateWithoutNix) {
  BootstrapApp b(kResources, /*nix_installed=*/false);
  logging::LogCapture logs;
  auto r = bootstrap_with_template(b.app, "test-mac", std::string_view("flake-parts"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(logs.contains("Using template from: " + (kResources / "templates/base").string()));
  EXPECT_TRUE(fs::exists(b.config / "hosts/test-mac/default.nix"));
  EXPECT_FALSE(fs::exists(b.config / "flake.lock"));
  const std::string head = git_out(b.config, {"rev-parse", "HEAD"});
  EXPECT_EQ(git_out(b.config, {"log", "--format=%s"}), "chore: initial nix-darwin configuration");
  EXPECT_EQ(git_out(b.config, {"tag"}), "ravlin-base-" + head.substr(0, 8));
}

TEST(BootstrapWithTemplate, ExistingFlakeIsOnlyCommittedAndTagged) {
  BootstrapApp b(kResources, /*nix_installed=*/true);
  ravlin::testing::write_file(b.config / "flake.nix", "{ outputs = { self }: { }; }\n");
  ravlin::testing::write_file(b.config / "hosts/mine.nix", "{ }\n");
  auto r = bootstrap_with_template(b.app, "ignored host!", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(git_out(b.config, {"ls-files"}), ".gitignore\nflake.nix\nhosts/mine.nix");
  const std::string head = git_out(b.config, {"rev-parse", "HEAD"});
  EXPECT_EQ(git_out(b.config, {"tag"}), "ravlin-base-" + head.substr(0, 8));

  // Nothing new to commit the second time.
  auto again = bootstrap_with_template(b.app, "h", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Failed to commit: nothing to commit");
}

TEST(BootstrapWithTemplate, TemplateErrors) {
  TempDir empty_resources;
  {
    BootstrapApp b(kResources, false);
    auto r = bootstrap_with_template(b.app, "h", std::string_view("foo"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unknown starter template 'foo'");
  }
  {
    BootstrapApp b(empty_resources.path(), false);
    auto r = bootstrap_with_template(b.app, "h", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Template directory 'nix-darwin-determinate' not found. Searched in: \"" +
                                       empty_resources.path().string() + "\"");
  }
}

TEST(BootstrapWithTemplate, WithNixTheLockFileIsCommittedAndTaggedToo) {
  TempDir resources, stub;
  stub.write("flake.nix", "{ outputs = { self }: { value = 1; }; }\n");
  resources.write("templates/nix-darwin-determinate/flake.nix",
                  "{\n  inputs.stub.url = \"path:" + stub.path().string() +
                      "\";\n  outputs = { self, stub }: { host = \"HOSTNAME_PLACEHOLDER\"; };\n}\n");
  BootstrapApp b(resources.path(), /*nix_installed=*/true);
  auto r = bootstrap_with_template(b.app, "test-mac", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::exists(b.config / "flake.lock"));
  EXPECT_EQ(git_out(b.config, {"log", "--format=%s"}),
            "chore: add flake.lock\nchore: initial nix-darwin configuration");
  for (const char* rev : {"HEAD", "HEAD~1"}) {
    const std::string hash = git_out(b.config, {"rev-parse", rev});
    EXPECT_EQ(git_out(b.config, {"tag", "--points-at", rev}), "ravlin-base-" + hash.substr(0, 8)) << rev;
  }
  // Finalising again finds the lock file unchanged: no new commit.
  ASSERT_TRUE(finalize_flake_lock(b.app));
  EXPECT_EQ(git_out(b.config, {"rev-list", "--count", "HEAD"}), "2");
}

TEST(BootstrapWithTemplate, AFailedLockIsOnlyLogged) {
  TempDir resources;
  resources.write("templates/nixos-unified/flake.nix", "{ outputs = ; }\n");
  BootstrapApp b(resources.path(), /*nix_installed=*/true);
  logging::LogCapture logs;
  auto r = bootstrap_with_template(b.app, "test-mac", std::string_view("nixos-unified"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(git_out(b.config, {"rev-list", "--count", "HEAD"}), "1");
  EXPECT_TRUE(logs.contains("Could not finalize flake.lock during bootstrap: Failed to generate flake.lock: "));
}

}  // namespace
}  // namespace ravlin::bootstrap::default_config
