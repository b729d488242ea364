#include "git/auto_update.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "git/remote_fixture.hpp"
#include "logging/capture.hpp"

namespace ravlin::git::auto_update {
namespace {

using testing::GitRepo;
using testing::TrackedRepo;

std::string skip_reason(const Result<AutoUpdateDecision>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full_message());
  if (!r) return {};
  const auto* s = std::get_if<Skip>(&r->value);
  EXPECT_NE(s, nullptr) << debug_text(*r);
  return s != nullptr ? s->reason : std::string();
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(AutoUpdate, BehindUpstreamIsFastForwardedAndFilesCheckedOut) {
  TrackedRepo t;
  const std::string before = t.local.head();
  t.push_from_other("a.txt", "two\n", "change a");
  const std::string target = t.push_from_other("hosts/new.nix", "{ new = true; }\n", "add host");

  auto checked = check_auto_update(t.local.path());
  ASSERT_TRUE(checked) << checked.error().full_message();
  const auto* ff = std::get_if<FastForward>(&checked->value);
  ASSERT_NE(ff, nullptr) << debug_text(*checked);
  EXPECT_EQ(ff->upstream, "origin/main");
  EXPECT_EQ(ff->from.hex(), before);
  EXPECT_EQ(ff->to.hex(), target);
  // The check fetched (the tracking ref moved) and touched nothing else.
  EXPECT_EQ(t.local.head(), before);
  EXPECT_EQ(trimmed(t.local.git({"rev-parse", "origin/main"})), target);
  EXPECT_EQ(t.local.read("a.txt"), "one\n");
  EXPECT_TRUE(t.local.porcelain().empty());

  auto pulled = pull_from_upstream(t.local.path());
  ASSERT_TRUE(pulled) << pulled.error().full_message();
  EXPECT_TRUE(pulled->is_fast_forward());
  EXPECT_EQ(t.local.head(), target);
  EXPECT_EQ(trimmed(t.local.git({"symbolic-ref", "HEAD"})), "refs/heads/main");
  EXPECT_EQ(t.local.read("a.txt"), "two\n");
  EXPECT_EQ(t.local.read("hosts/new.nix"), "{ new = true; }\n");
  EXPECT_TRUE(t.local.porcelain().empty());
  EXPECT_EQ(trimmed(t.local.git({"reflog", "-1", "--format=%gs", "main"})),
            "ravlin auto-update: fast-forward to " + target);

  auto again = check_auto_update(t.local.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, AutoUpdateDecision{UpToDate{"Branch main is already up to date with origin/main."}});
}

TEST(AutoUpdate, UpstreamDeletionsAreApplied) {
  TrackedRepo t;
  t.other_git({"rm", "-q", "base.nix"});
  t.other_git({"commit", "-q", "-m", "drop base"});
  t.other_git({"push", "-q", "origin", "main"});
  auto pulled = pull_from_upstream(t.local.path());
  ASSERT_TRUE(pulled) << pulled.error().full_message();
  EXPECT_TRUE(pulled->is_fast_forward());
  EXPECT_FALSE(t.local.exists("base.nix"));
  EXPECT_TRUE(t.local.porcelain().empty());
}

struct SkipCase {
  std::string name;
  std::function<void(TrackedRepo&)> arrange;
  std::string reason;
};

TEST(AutoUpdate, SkipsWithTheirReasons) {
  const std::vector<SkipCase> cases = {
      {"ahead",
       [](TrackedRepo& t) {
         t.local.write("local.txt", "mine\n");
         t.local.commit_all("local only");
       },
       "Local branch main is ahead of origin/main. Skipping automatic update."},
      {"diverged",
       [](TrackedRepo& t) {
         t.push_from_other("theirs.txt", "theirs\n", "theirs");
         t.local.write("local.txt", "mine\n");
         t.local.commit_all("local only");
       },
       "Local branch main has diverged from origin/main. Skipping automatic update."},
      {"modified file",
       [](TrackedRepo& t) {
         t.push_from_other("theirs.txt", "theirs\n", "theirs");
         t.local.write("a.txt", "edited\n");
       },
       "Worktree is not clean."},
      {"untracked file", [](TrackedRepo& t) { t.local.write("new.txt", "x\n"); }, "Worktree is not clean."},
      {"staged file",
       [](TrackedRepo& t) {
         t.local.write("new.txt", "x\n");
         t.local.git({"add", "new.txt"});
       },
       "Worktree is not clean."},
      {"detached HEAD",
       [](TrackedRepo& t) {
         t.local.git({"checkout", "-q", "--detach"});
       },
       "Repository is in detached HEAD state."},
      {"no upstream",
       [](TrackedRepo& t) {
         t.local.git({"branch", "-q", "--unset-upstream"});
       },
       "Failed to get upstream remote: branch main has no upstream tracking branch"},
      {"local upstream",
       [](TrackedRepo& t) {
         t.local.git({"branch", "-q", "other"});
         t.local.git({"branch", "-q", "--set-upstream-to=other"});
       },
       "Failed to get upstream remote: upstream ref is not a remote-tracking ref: refs/heads/other"},
      {"unreachable remote",
       [](TrackedRepo& t) {
         t.local.git({"remote", "set-url", "origin", (t.dir.path() / "missing.git").string()});
       },
       "Failed to fetch upstream: failed to fetch remote origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackedRepo t;
    c.arrange(t);
    const std::string head_before = t.local.head();
    const auto status_before = t.local.porcelain();
    logging::LogCapture logs;
    auto r = check_auto_update(t.local.path());
    EXPECT_EQ(skip_reason(r), c.reason);
    bool warned = false;
    for (const auto& l : logs.lines()) {
      if (l.level == logging::Level::Warn && l.message.starts_with("[git::auto_update] Skipping auto-update: ")) {
        warned = true;
      }
    }
    EXPECT_TRUE(warned);
    // A skipped pull changes nothing either.
    auto pulled = pull_from_upstream(t.local.path());
    EXPECT_EQ(skip_reason(pulled), c.reason);
    EXPECT_EQ(t.local.head(), head_before);
    EXPECT_EQ(t.local.porcelain(), status_before);
  }
}

TEST(AutoUpdate, IgnoredFilesDoNotMakeTheTreeUnclean) {
  TrackedRepo t;
  t.local.write(".gitignore", "result\n");
  t.local.commit_all("ignore result");
  t.local.git({"push", "-q", "origin", "main"});
  t.local.write("result", "build output\n");
  auto clean = is_worktree_clean_for_auto_update(t.local.path());
  ASSERT_TRUE(clean);
  EXPECT_TRUE(*clean);
  auto r = check_auto_update(t.local.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, AutoUpdateDecision{UpToDate{"Branch main is already up to date with origin/main."}});
}

TEST(AutoUpdate, RepositoryWithoutCommits) {
  GitRepo empty;
  EXPECT_EQ(skip_reason(check_auto_update(empty.path())), "Repository is in detached HEAD state.");
  empty.write("flake.nix", "{ }\n");
  EXPECT_EQ(skip_reason(check_auto_update(empty.path())), "Worktree is not clean.");
}

TEST(AutoUpdate, NotARepositoryIsAnError) {
  ravlin::testing::TempDir dir;
  const std::string expected = "'" + dir.path().string() + "' is not a git repository";
  auto r = check_auto_update(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), expected);
  auto p = pull_from_upstream(dir.path());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), expected);
  auto c = is_worktree_clean_for_auto_update(dir.path());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), expected);
}

TEST(AutoUpdate, InspectGivesBranchUpstreamAndRelation) {
  TrackedRepo t;
  const std::string local = t.local.head();
  const std::string remote = t.push_from_other("x.txt", "x\n", "x");
  t.local.git({"fetch", "-q", "origin"});
  Repository repo = *discover(t.local.path());
  auto st = inspect_git_status(repo.get());
  ASSERT_TRUE(st) << st.error().full_message();
  EXPECT_EQ(st->branch, "main");
  EXPECT_EQ(st->upstream, "origin/main");
  EXPECT_EQ(st->local_oid.hex(), local);
  EXPECT_EQ(st->upstream_oid.hex(), remote);
  EXPECT_EQ(st->relation, BranchRelation::Behind);

  t.local.git({"checkout", "-q", "--detach"});
  Repository detached = *discover(t.local.path());
  auto d = inspect_git_status(detached.get());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "repository is in detached HEAD state");
}

TEST(AutoUpdate, DecisionTable) {
  AutoUpdateGitStatus st;
  st.branch = "main";
  st.upstream = "origin/main";
  st.relation = BranchRelation::UpToDate;
  EXPECT_EQ(decide_auto_update(st),
            AutoUpdateDecision{UpToDate{"Branch main is already up to date with origin/main."}});
  st.relation = BranchRelation::Behind;
  EXPECT_TRUE(decide_auto_update(st).is_fast_forward());
  st.relation = BranchRelation::Ahead;
  EXPECT_EQ(decide_auto_update(st),
            AutoUpdateDecision{Skip{"Local branch main is ahead of origin/main. Skipping automatic update."}});
  st.relation = BranchRelation::Diverged;
  EXPECT_EQ(decide_auto_update(st),
            AutoUpdateDecision{Skip{"Local branch main has diverged from origin/main. Skipping automatic update."}});
}

TEST(AutoUpdate, EditAfterTheCheckStopsTheFastForwardAndLeavesTheBranch) {
  TrackedRepo t;
  const std::string before = t.local.head();
  t.push_from_other("a.txt", "two\n", "change a");
  auto checked = check_auto_update(t.local.path());
  ASSERT_TRUE(checked);
  const auto* ff = std::get_if<FastForward>(&checked->value);
  ASSERT_NE(ff, nullptr);

  t.local.write("a.txt", "my edit\n");
  auto applied = apply_fast_forward(t.local.path(), *ff);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(),
            "failed to fast-forward branch from " + ff->from.hex() + " to " + ff->to.hex() + " (origin/main)");
  EXPECT_EQ(applied.error().root_cause(), "worktree changed while preparing the upstream update");
  EXPECT_EQ(t.local.head(), before);
  EXPECT_EQ(t.local.read("a.txt"), "my edit\n");
}

}  // namespace
}  // namespace ravlin::git::auto_update
