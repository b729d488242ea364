#pragma once
// A sandboxed Mac for app-made edits: Debian's nix offline, a fake `brew`
// first on PATH, an application with its managed state and a migrated
// history database, a flake repository as the configuration directory, and
// a fake Ollama server on 127.0.0.1 as the summary model.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/sqlite_cli.hpp"
#include "state/config_dir.hpp"
#include "state/managed_state.hpp"
#include "state/state_fixture.hpp"
#include "state/ui_prefs.hpp"
#include "summarize_pipeline/pipeline_fixture.hpp"
#include "system/nix/fixture.hpp"
#include "testing/scripted_server.hpp"
#include "utils/files.hpp"

namespace ravlin::managed_edits::testing {

// Answers the three list commands, logging every call to brew.log beside it.
inline constexpr std::string_view kBrew = R"(echo "$*" >> "$(dirname "$0")/brew.log"
case "$*" in
  --version) echo "Homebrew 4.3.0" ;;
  "list --installed-on-request --formula") printf 'git\nwget\nripgrep\n' ;;
  "list --cask") printf 'firefox\niterm2\n' ;;
  tap) printf 'homebrew/core\nhomebrew/cask-fonts\nhomebrew/services\nacme/tools\n' ;;
  *) exit 64 ;;
esac
)";

// A flake without inputs whose host "my.host" declares git, firefox and no
// taps, and no primary user; its modules list stands in a let binding.
inline constexpr std::string_view kFlake = R"({
  outputs = { self }:
    let
      modules = [
        ./configuration.nix
      ];
    in
    {
      darwinConfigurations."my.host".config = {
        homebrew = {
          brews = [ { name = "git"; } ];
          casks = [ { name = "firefox"; } ];
          taps = [ ];
        };
        system.primaryUser = null;
      };
    };
}
)";

// The body of the fake `brew` of a world.
struct Brew {
  std::string_view script = kBrew;
};

struct World {
  system::nix::test::NixSandbox sandbox;
  ravlin::testing::StateFixture fx;
  std::unique_ptr<ravlin::testing::ScriptedServer> model;
  std::filesystem::path config;

  explicit World(std::vector<std::pair<std::string, std::string>> files = {{"flake.nix", std::string(kFlake)}},
                 Brew brew = {}) {
    sandbox.use_fake_bin();
    sandbox.fake("brew", std::string(brew.script));
    fx.env.unset_all({"OPENAI_API_KEY", "OPENROUTER_API_KEY", "SUMMARY_AI_PROVIDER", "SUMMARY_MODEL", "OLLAMA_API_BASE",
                      "RAVLIN_RECORD_COMPLETIONS"});
    auto registered = state::register_managed_state(fx.app);
    EXPECT_TRUE(registered) << registered.error().full_message();
    auto db = db::init(fx.app);
    EXPECT_TRUE(db) << db.error().full_message();
    config = sandbox.flake("config", files);
    EXPECT_TRUE(state::config_dir::set_config_dir(fx.app, config.string()));
    model = std::make_unique<ravlin::testing::ScriptedServer>(
        "/api/chat",
        std::vector<ravlin::testing::ScriptedReply>{
            {200, summarize::testing::ollama_reply(R"([{"summary":"feat: adopt from the Mac","files":[]}])")}});
    EXPECT_TRUE(state::ui_prefs::set_summary_provider(fx.app, "ollama"));
    EXPECT_TRUE(state::ui_prefs::set_summary_model(fx.app, "granite-local"));
    EXPECT_TRUE(state::ui_prefs::set_ollama_api_base_url(fx.app, model->url("")));
  }

  std::string git(const std::vector<std::string>& args) const { return system::nix::test::git(config, args); }
  std::string sql(const std::string& query) const {
    return db::testing::sqlite3(db::get_db_path(fx.app).value(), query);
  }
  std::string read(const std::string& rel) const { return utils::read_file(config / rel).value_or("<missing>"); }
  void write(const std::string& rel, std::string_view text) const {
    std::filesystem::create_directories((config / rel).parent_path());
    ASSERT_TRUE(utils::write_file_atomic(config / rel, text, 0644));
  }
  bool has(const std::string& rel) const { return std::filesystem::exists(config / rel); }
  std::string brew_log() const { return utils::read_file(sandbox.fake_bin() / "brew.log").value_or(""); }
};

}  // namespace ravlin::managed_edits::testing
