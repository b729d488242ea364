#pragma once
// The setting of the change-road commands: a CommandHarness (temporary
// folders, the ten observables, recorded events) whose configuration
// directory is a flake in a real git repository that Debian's nix checks
// offline, a migrated history database, the main window open, and the
// evolve provider pointed at a fake OpenAI-compatible model on loopback.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/harness.hpp"
#include "system/nix/fixture.hpp"
#include "testing/fake_model_server.hpp"

namespace ravlin::commands::test {

struct RoadFixture {
  CommandHarness h;
  // After the harness, so that nix finds its own HOME and configuration.
  system::nix::test::NixSandbox sandbox;
  std::filesystem::path repo;

  RoadFixture();

  // Runs git in the repository; throws when it fails.
  std::string git(const std::vector<std::string>& args) const;
  // The commit a revision names (HEAD by default), without its line end.
  std::string rev(const std::string& revision = "HEAD") const;
  void write(const std::string& rel, const std::string& text) const;
  std::string read(const std::string& rel) const;
  // `git add -A` and a commit; the new HEAD.
  std::string commit(const std::string& message) const;

  // Points the evolve provider at the model.
  void use_model(const testing::FakeModelServer& model);

  // One query on the history database, as the sqlite3 program prints it.
  std::string sql(const std::string& query) const;

  // The answer's JSON, failing the test on an error.
  static nlohmann::json ok(const Answer& answer);
  // The error text, failing the test on success.
  static std::string err(const Answer& answer);
};

// Tool calls as a model sends them.
testing::FakeToolCall edit_call(const std::string& path, const std::string& search, const std::string& replace);
testing::FakeToolCall done_call(const std::string& summary);
testing::FakeToolCall build_check_call();
testing::FakeToolCall ask_call(const std::string& question);

}  // namespace ravlin::commands::test
