/*
 * Builds the setting the change-road command tests run in and gives them short helpers to act on
 * it. The constructor makes the repository first, then opens the window and the database, and
 * stores the preferences through the application after that. The git helpers pass through one call
 * that adds a fixed identity, and the answer helpers turn a command's result into JSON or an error
 * text, reporting the unexpected case as a test failure.
 */
#include "commands/road_fixture.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/sqlite_cli.hpp"
#include "state/config_dir.hpp"
#include "state/ui_prefs.hpp"
#include "utils/files.hpp"

namespace ravlin::commands::test {

RoadFixture::RoadFixture() {
  repo = sandbox.flake(
      "config", {{"flake.nix", system::nix::test::greeting_flake()}, {"settings.nix", "{ greeting = \"hello\"; }\n"}});
  // One branch name whatever the machine's default.
  git({"branch", "-M", "main"});
  EXPECT_TRUE(h.app.create_window("main"));
  EXPECT_TRUE(db::init(h.app));
  EXPECT_TRUE(state::config_dir::set_config_dir(h.app, repo.string()));
  EXPECT_TRUE(state::ui_prefs::set_host_attr(h.app, "my-mac"));
  EXPECT_TRUE(state::ui_prefs::set_evolve_provider(h.app, "openai_compatible"));
  EXPECT_TRUE(state::ui_prefs::set_evolve_model(h.app, "fake-model"));
  // Left unset when a test begins; a test that needs such a variable sets it afterwards, as
  // use_model does with its own.
  for (const char* name : {"EVOLVE_PROVIDER", "EVOLVE_MODEL", "VLLM_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY",
                           "RAVLIN_EVOLUTION_MEMORY_STRATEGY", "DEBUG_SKIP_RESTORE_ALL", "RAVLIN_RECORD_COMPLETIONS"}) {
    h.env.unset(name);
  }
}

std::string RoadFixture::git(const std::vector<std::string>& args) const {
  // git takes -c only before the subcommand, so the identity goes in front of args. Commits then
  // work on a machine with no git user configured.
  std::vector<std::string> with_identity = {"-c", "user.name=test", "-c", "user.email=test@example.invalid"};
  with_identity.insert(with_identity.end(), args.begin(), args.end());
  return system::nix::test::git(repo, with_identity);
}

void RoadFixture::write(const std::string& rel, const std::string& text) const {
  std::filesystem::create_directories((repo / rel).parent_path());
  ASSERT_TRUE(utils::write_file_atomic(repo / rel, text));
}

std::string RoadFixture::read(const std::string& rel) const {
  auto text = utils::read_file(repo / rel);
  // Any failed read gives this marker, so a comparison with the expected text fails and shows it.
  return text ? *text : std::string("<missing>");
}

// Needs something to commit: with no change staged, git exits with an error and git() throws.
std::string RoadFixture::commit(const std::string& message) const {
  git({"add", "-A"});
  git({"commit", "-q", "-m", message});
  return rev();
}

std::string RoadFixture::rev(const std::string& revision) const {
  std::string id = git({"rev-parse", revision});
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

void RoadFixture::use_model(const testing::FakeModelServer& model) { h.env.set("VLLM_API_BASE", model.base_url()); }

std::string RoadFixture::sql(const std::string& query) const {
  return db::testing::sqlite3(*db::get_db_path(h.app), query);
}

nlohmann::json RoadFixture::ok(const Answer& answer) {
  // The streamed text is evaluated only when the expectation fails, so error() is read only when
  // there is one.
  EXPECT_TRUE(answer.has_value()) << answer.error();
  if (!answer) return nullptr;
  return nlohmann::json::parse(*answer);
}

std::string RoadFixture::err(const Answer& answer) {
  EXPECT_FALSE(answer.has_value()) << *answer;
  return answer ? std::string() : answer.error();
}

namespace {
std::string args(const nlohmann::json& value) { return value.dump(); }
}  // namespace

testing::FakeToolCall edit_call(const std::string& path, const std::string& search, const std::string& replace) {
  return {"edit_file", args({{"path", path}, {"search", search}, {"replace", replace}})};
}
testing::FakeToolCall done_call(const std::string& summary) { return {"done", args({{"summary", summary}})}; }
testing::FakeToolCall build_check_call() { return {"build_check", "{}"}; }
testing::FakeToolCall ask_call(const std::string& question) { return {"ask_user", args({{"question", question}})}; }

}  // namespace ravlin::commands::test
