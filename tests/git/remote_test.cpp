#include "git/remote.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "git/auto_update.hpp"
#include "git/remote_fixture.hpp"

namespace ravlin::git::remote {
namespace {

using testing::resident_kb;
using testing::TrackedRepo;

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Debian's libgit2 loses about 70 KB on every remote lookup; a watcher that
// checks its upstream every few minutes must not grow with every check.
TEST(UpstreamCheck, MemoryStaysFlatOverAThousandChecks) {
  constexpr int kChecks = 1000;
  constexpr int kWarmUp = 50;
  TrackedRepo t;
  std::size_t after_warm_up = 0;
  for (int i = 0; i < kChecks; ++i) {
    if (i == kWarmUp) after_warm_up = resident_kb();
    auto checked = auto_update::check_auto_update(t.local.path());
    ASSERT_TRUE(checked) << checked.error().full_message();
    ASSERT_TRUE(std::holds_alternative<auto_update::UpToDate>(checked->value)) << auto_update::debug_text(*checked);
  }
  const std::size_t growth_kb = resident_kb() - std::min(resident_kb(), after_warm_up);
  // The leaking lookup grew the process by some 60 MB over these checks.
  EXPECT_LT(growth_kb, 8u * 1024) << "grew by " << growth_kb << " KB over " << kChecks - kWarmUp << " checks";
}

// The upstream comes from the branch's configuration and the remote's
// refspecs, as git resolves it; URLs are rewritten as git rewrites them.
TEST(UpstreamCheck, UpstreamAndRewrittenUrlsAsGitResolvesThem) {
  TrackedRepo t;
  auto repo = discover(t.local.path());
  ASSERT_TRUE(repo);
  auto upstream = upstream_of(repo->get(), "main");
  ASSERT_TRUE(upstream) << upstream.error().full_message();
  EXPECT_EQ(std::string(git_reference_name(upstream->get())),
            trimmed(t.local.git({"rev-parse", "--symbolic-full-name", "main@{upstream}"})));

  // A refspec that maps branches elsewhere, as git maps them.
  t.local.git({"config", "--replace-all", "remote.origin.fetch", "+refs/heads/*:refs/remotes/mirror/*"});
  t.local.git({"fetch", "-q", "origin"});
  repo = discover(t.local.path());
  upstream = upstream_of(repo->get(), "main");
  ASSERT_TRUE(upstream) << upstream.error().full_message();
  EXPECT_EQ(std::string(git_reference_name(upstream->get())), "refs/remotes/mirror/main");
  EXPECT_EQ(std::string(git_reference_name(upstream->get())),
            trimmed(t.local.git({"rev-parse", "--symbolic-full-name", "main@{upstream}"})));

  auto none = upstream_of(repo->get(), "no-such-branch");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "branch no-such-branch has no upstream tracking branch");

  // The configured URL names nothing; a rewrite rule points it at the
  // origin. git fetches through the rule, and so does the check.
  t.local.git({"config", "--replace-all", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
  t.local.git({"config", "remote.origin.url", "example-host:origin.git"});
  t.local.git({"config", "url." + t.origin.parent_path().string() + "/.insteadOf", "example-host:"});
  t.local.git({"config", "url.unused-base.insteadOf", "example"});
  const std::string target = t.push_from_other("a.txt", "two\n", "change a");
  auto checked = auto_update::check_auto_update(t.local.path());
  ASSERT_TRUE(checked) << checked.error().full_message();
  ASSERT_TRUE(checked->is_fast_forward()) << auto_update::debug_text(*checked);
  EXPECT_EQ(trimmed(t.local.git({"rev-parse", "origin/main"})), target);
  EXPECT_EQ(trimmed(t.local.git({"reflog", "-1", "--format=%gs", "origin/main"})), "fetch origin");
  EXPECT_EQ(trimmed(t.local.git({"config", "remote.origin.url"})), "example-host:origin.git");
  EXPECT_TRUE(t.local.git_output({"fetch", "--dry-run", "origin"}).status.success());

  auto config = [&] {
    Handle<git_config, git_config_free> c;
    EXPECT_EQ(git_repository_config_snapshot(c.out(), discover(t.local.path())->get()), 0);
    return c;
  }();
  EXPECT_EQ(rewritten_url(config.get(), "example-host:origin.git"), t.origin.string());
  EXPECT_EQ(rewritten_url(config.get(), "examples"), "unused-bases");
  EXPECT_EQ(rewritten_url(config.get(), "https://elsewhere/x"), "https://elsewhere/x");
}

}  // namespace
}  // namespace ravlin::git::remote
