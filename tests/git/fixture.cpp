#include "git/fixture.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "git/libgit2.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ravlin::git::testing {

namespace {

// libgit2 reads the user's and the system's git configuration; point every
// search path at an empty folder once per test process.
void isolate_libgit2_config() {
  // One empty folder per test process, removed when the process exits.
  static ravlin::testing::TempDir empty("ravlin-git-empty-config");
  static std::once_flag once;
  std::call_once(once, [] {
    ensure_libgit2();
    for (int level :
         {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_PROGRAMDATA}) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, empty.path().c_str());
    }
  });
}

}  // namespace

GitRepo::GitRepo() : GitRepo(std::filesystem::path()) {}

GitRepo::GitRepo(const std::filesystem::path& root) : dir_("ravlin-git") {
  isolate_libgit2_config();
  home_ = dir_.path() / "home";
  root_ = root.empty() ? dir_.path() / "repo" : root;
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(root_);
  git({"init", "-q", "-b", "main"});
}

process::Environment GitRepo::environment() const {
  process::Environment env;
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = home_.string();
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["GIT_AUTHOR_NAME"] = "Test Author";
  env["GIT_AUTHOR_EMAIL"] = "author@example.invalid";
  env["GIT_COMMITTER_NAME"] = "Test Author";
  env["GIT_COMMITTER_EMAIL"] = "author@example.invalid";
  env["LC_ALL"] = "C";
  return env;
}

process::Output GitRepo::git_output(const std::vector<std::string>& args, const process::Environment& extra) const {
  process::Command cmd("git", args);
  cmd.env = environment();
  for (const auto& [k, v] : extra) (*cmd.env)[k] = v;
  cmd.cwd = root_;
  cmd.timeout = std::chrono::seconds(60);
  auto out = process::run(cmd);
  if (!out) throw std::runtime_error("cannot run git: " + out.error().full_message());
  return *out;
}

std::string GitRepo::git(const std::vector<std::string>& args) const {
  auto out = git_output(args);
  std::string joined;
  for (const auto& a : args) joined += " " + a;
  EXPECT_TRUE(out.status.success()) << "git" << joined << ": " << out.stderr_text;
  return out.stdout_text;
}

void GitRepo::write(std::string_view rel, std::string_view contents, int mode) const {
  ravlin::testing::write_file(root_ / rel, contents, mode);
}

std::string GitRepo::read(std::string_view rel) const { return ravlin::testing::read_file(root_ / rel); }

bool GitRepo::exists(std::string_view rel) const {
  std::error_code ec;
  return std::filesystem::symlink_status(root_ / rel, ec).type() != std::filesystem::file_type::not_found;
}

void GitRepo::remove(std::string_view rel) const { std::filesystem::remove(root_ / rel); }

std::string GitRepo::commit_all(const std::string& message) const {
  git({"add", "-A"});
  git({"commit", "-q", "--allow-empty", "-m", message});
  return head();
}

std::string GitRepo::head() const {
  auto out = git({"rev-parse", "HEAD"});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::string> GitRepo::porcelain() const {
  return lines_of(git({"status", "--porcelain", "--untracked-files=all"}));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string numbered_lines(int count, int first) {
  std::string out;
  for (int i = first; i < first + count; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

std::size_t resident_kb() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes() / 1024;
#else
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
#endif
}

}  // namespace ravlin::git::testing
