#pragma once
// The world of a `ravlin evolve` test: the real program against a fake
// OpenAI-compatible model on loopback, on a git repository holding a flake
// that Debian's nix checks offline, with the application data folder and the
// home folder in temporary folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "system/nix/fixture.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/offline_nix.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve_cli_test {

using nlohmann::json;
using testing::FakeModelServer;
using testing::FakeToolCall;
using testing::ModelReply;

namespace fs = std::filesystem;

inline const std::string kFlake = system::nix::test::greeting_flake();

inline FakeToolCall call(std::string name, const json& arguments) { return {std::move(name), arguments.dump()}; }

class EvolveCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = sandbox_.flake("config", {{"flake.nix", kFlake}, {"settings.nix", "{ greeting = \"hello\"; }\n"}});
    head_ = git({"rev-parse", "HEAD"});
    env_ = testing::base_environment(home());
    for (auto& [name, value] : testing::offline_nix_variables(home())) env_[name] = value;
    env_["RAVLIN_APP_DATA_DIR"] = app_data().string();
    env_["NO_COLOR"] = "1";
  }

  fs::path home() const { return sandbox_.home(); }
  fs::path app_data() const { return tmp_.path() / "app-data"; }
  std::string git(const std::vector<std::string>& args) const { return system::nix::test::git(repo_, args); }
  std::string read(const std::string& rel) const { return testing::read_file(repo_ / rel); }

  std::vector<std::string> evolve_args(const FakeModelServer& model, const std::string& prompt,
                                       const std::vector<std::string>& extra = {}) {
    env_["VLLM_API_BASE"] = model.base_url();
    std::vector<std::string> args = {"evolve",         prompt,      "--config",          repo_.string(),
                                     "--host",         "my-mac",    "--evolve-provider", "openai_compatible",
                                     "--evolve-model", "fake-model"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  process::Output evolve(const FakeModelServer& model, const std::string& prompt,
                         const std::vector<std::string>& extra = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return testing::run_program(testing::built_program("ravlin"), evolve_args(model, prompt, extra), env_, std::nullopt,
                                limit);
  }

  // `ravlin evolve` running in the background, for tests that act on it.
  std::unique_ptr<testing::BackgroundProgram> start_evolve(const FakeModelServer& model, const std::string& prompt,
                                                           const std::vector<std::string>& extra = {},
                                                           bool read_stdout = true) {
    return std::make_unique<testing::BackgroundProgram>(testing::built_program("ravlin"),
                                                        evolve_args(model, prompt, extra), env_, read_stdout);
  }

  // A repository and application data of their own, for one case of a
  // table.
  void fresh_world(const std::string& name) {
    repo_ = sandbox_.flake("config-" + name, {{"flake.nix", kFlake}, {"settings.nix", "{ greeting = \"hello\"; }\n"}});
    head_ = git({"rev-parse", "HEAD"});
    env_["RAVLIN_APP_DATA_DIR"] = (tmp_.path() / ("app-data-" + name)).string();
  }

  // Work of the user's own in the repository that a run must leave as it
  // is: a file with partly staged changes (one version staged, another in
  // the working tree), an unstaged edit, a deletion, an untracked file, an
  // intent-to-add one and an ignored one.
  void users_work() {
    testing::write_file(repo_ / ".gitignore", "*.secret\n");
    testing::write_file(repo_ / "notes.nix", "{ v = 1; }\n");
    testing::write_file(repo_ / "old.nix", "{ }\n");
    git({"add", "-A"});
    git({"-c", "user.name=me", "-c", "user.email=me@example.invalid", "commit", "-q", "-m", "notes"});
    head_ = git({"rev-parse", "HEAD"});
    testing::write_file(repo_ / "notes.nix", "{ v = 2; }\n");
    git({"add", "notes.nix"});
    testing::write_file(repo_ / "notes.nix", "{ v = 3; }\n");
    std::filesystem::remove(repo_ / "old.nix");
    testing::write_file(repo_ / "draft.nix", "{ draft = true; }\n");
    testing::write_file(repo_ / "planned.nix", "{ planned = true; }\n");
    git({"add", "-N", "planned.nix"});
    testing::write_file(repo_ / "local.secret", "hunter2\n");
  }

  // What a run must give back: the index file byte for byte, what git
  // shows, and every file's contents.
  struct RepositoryState {
    std::string index;
    std::string status;
    std::string head;
    std::map<std::string, std::string> files;
    bool operator==(const RepositoryState&) const = default;
    friend void PrintTo(const RepositoryState& s, std::ostream* os) {
      *os << "head " << s.head << "status:\n" << s.status << "index bytes: " << s.index.size() << "\nfiles:";
      for (const auto& [name, text] : s.files) *os << " " << name << "=" << text.size();
    }
  };
  RepositoryState repository_state() const {
    // A plain `git status` refreshes the index file; this one leaves it be.
    RepositoryState state{testing::read_file(repo_ / ".git/index"),
                          git({"--no-optional-locks", "status", "--porcelain=v1", "-uall"}),
                          git({"rev-parse", "HEAD"}),
                          {}};
    for (const auto& entry : fs::recursive_directory_iterator(repo_)) {
      const auto rel = fs::relative(entry.path(), repo_).string();
      if (rel == ".git" || rel.starts_with(".git/") || !entry.is_regular_file()) continue;
      state.files[rel] = testing::read_file(entry.path());
    }
    return state;
  }

  system::nix::test::NixSandbox sandbox_;
  testing::TempDir tmp_;
  fs::path repo_;
  std::string head_;
  process::Environment env_;
};

// The text of the last tool answer of a request.
inline std::string last_answer(const json& request) {
  for (auto it = request["messages"].rbegin(); it != request["messages"].rend(); ++it) {
    if ((*it)["role"] == "tool") return (*it)["content"].get<std::string>();
  }
  return {};
}

}  // namespace ravlin::evolve_cli_test
