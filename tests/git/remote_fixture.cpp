#include "git/remote_fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ravlin::git::testing {

std::string git_in(const GitRepo& env_of, const std::filesystem::path& dir, const std::vector<std::string>& args) {
  process::Command cmd("git", args);
  cmd.env = env_of.environment();
  cmd.cwd = dir;
  cmd.timeout = std::chrono::seconds(60);
  auto out = process::run(cmd);
  if (!out) throw std::runtime_error("cannot run git: " + out.error().full_message());
  std::string joined;
  for (const auto& a : args) joined += " " + a;
  EXPECT_TRUE(out->status.success()) << "git" << joined << ": " << out->stderr_text;
  return out->stdout_text;
}

TrackedRepo::TrackedRepo() {
  origin = dir.path() / "origin.git";
  other = dir.path() / "other";
  std::filesystem::create_directories(origin);
  git_in(local, origin, {"init", "-q", "--bare", "-b", "main"});
  local.write("a.txt", "one\n");
  local.write("base.nix", "{ }\n");
  local.commit_all("first");
  local.git({"remote", "add", "origin", origin.string()});
  local.git({"push", "-q", "-u", "origin", "main"});
  git_in(local, dir.path(), {"clone", "-q", origin.string(), other.string()});
}

std::string TrackedRepo::push_from_other(const std::string& file, const std::string& contents,
                                         const std::string& message) {
  ravlin::testing::write_file(other / file, contents);
  other_git({"add", "-A"});
  other_git({"commit", "-q", "-m", message});
  other_git({"push", "-q", "origin", "main"});
  std::string head = other_git({"rev-parse", "HEAD"});
  while (!head.empty() && head.back() == '\n') head.pop_back();
  return head;
}

}  // namespace ravlin::git::testing
