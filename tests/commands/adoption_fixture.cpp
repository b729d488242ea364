/*
 * Sets up the Mac that the adoption tests run on and gives them short ways to look at its
 * repository, database and files. The constructor puts the fake programs in place first, then
 * opens the database, creates the flake and stores the settings that lead the app to them. The
 * model server has to be running before its address can be stored.
 */
#include "commands/adoption_fixture.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/sqlite_cli.hpp"
#include "state/config_dir.hpp"
#include "state/ui_prefs.hpp"
#include "utils/files.hpp"
#include "wire/json.hpp"

namespace ravlin::commands::test {
namespace {

// Matches the whole argument line. Any call not listed exits with 64, so a changed brew command
// shows up as a failure and not as an empty list.
constexpr std::string_view kBrew = R"(case "$*" in
  --version) echo "Homebrew 4.3.0" ;;
  "list --installed-on-request --formula") printf 'git\nwget\n' ;;
  "list --cask") printf 'firefox\n' ;;
  tap) printf 'homebrew/core\n' ;;
  *) exit 64 ;;
esac
)";

// A Mac whose defaults domains hold nothing (every setting at its factory value).
constexpr std::string_view kDefaults = R"([ "$1" = export ] && [ "$3" = - ] || exit 64
printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict/></plist>\n'
)";

// Declares git but neither wget nor firefox, which leaves those two for the diff to find. The host
// name is quoted because it contains a dot.
constexpr std::string_view kFlake = R"({
  outputs = { self }:
    let
      modules = [
        ./configuration.nix
      ];
    in
    {
      darwinConfigurations."my.host".config = {
        homebrew = { brews = [ { name = "git"; } ]; casks = [ ]; taps = [ ]; };
        system.primaryUser = "alice";
      };
    };
}
)";

// The content is itself JSON but travels as a string, so the writer escapes it.
std::string ollama_reply(std::string_view content) {
  return wire::dump(wire::Value{{"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}});
}

}  // namespace

Mac::Mac(bool with_host) {
  sandbox.use_fake_bin();
  sandbox.fake("brew", std::string(kBrew));
  sandbox.fake("defaults", std::string(kDefaults));
  h.env.unset_all({"OPENAI_API_KEY", "OPENROUTER_API_KEY", "SUMMARY_AI_PROVIDER", "SUMMARY_MODEL", "OLLAMA_API_BASE",
                   "RAVLIN_RECORD_COMPLETIONS"});
  auto db = db::init(h.app);
  // A constructor cannot use the ASSERT macros, so a failed step is recorded and the setup goes
  // on.
  EXPECT_TRUE(db) << db.error().full_message();
  config = sandbox.flake("config", {{"flake.nix", std::string(kFlake)}});
  EXPECT_TRUE(state::config_dir::set_config_dir(h.app, config.string()));
  if (with_host) {
    EXPECT_TRUE(state::ui_prefs::set_host_attr(h.app, "my.host"));
  }
  model = std::make_unique<ravlin::testing::ScriptedServer>(
      "/api/chat", std::vector<ravlin::testing::ScriptedReply>{
                       {200, ollama_reply(R"([{"summary":"feat: adopt from the Mac","files":[]}])")}});
  EXPECT_TRUE(state::ui_prefs::set_summary_provider(h.app, "ollama"));
  EXPECT_TRUE(state::ui_prefs::set_summary_model(h.app, "granite-local"));
  EXPECT_TRUE(state::ui_prefs::set_ollama_api_base_url(h.app, model->url("")));
}

std::string Mac::git(const std::vector<std::string>& args) const { return system::nix::test::git(config, args); }

std::string Mac::sql(const std::string& query) const {
  return db::testing::sqlite3(db::get_db_path(h.app).value(), query);
}

// A missing file reads as a marker text, so a search in it finds nothing and the test fails
// visibly.
std::string Mac::read(const std::string& rel) const { return utils::read_file(config / rel).value_or("<missing>"); }

}  // namespace ravlin::commands::test
